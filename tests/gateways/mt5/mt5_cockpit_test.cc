// MT5Gateway's order-ticket reads against the fake terminal: older bars paged from the newest, the
// pre-check that sends nothing, the quote's fallbacks.
#include <gtest/gtest.h>

#include "common/error.h"
#include "gateway_fixture.h"

namespace veltrano {
namespace {

class CockpitGatewayTest : public GatewayTest {
 protected:
  CockpitGatewayTest() {
    term->add_symbol(fakes::FakeTerminal::symbol("EURUSD"), 1.1, 1.1002);
    // Fifty one-minute bars opening at 1000, 1060 and so on up to 1000 + 60 * 49 = 3940, the times
    // the history rows are worked from.
    std::vector<mt5::Rate> bars;
    for (int i = 0; i < 50; ++i) {
      mt5::Rate r;
      r.time = 1000 + 60 * i;
      r.open = r.high = r.low = r.close = 1.0 + i;
      bars.push_back(r);
    }
    term->rates[mt5::TIMEFRAME_M1] = bars;
  }
  std::vector<double> times(const ChartHistory& h) {
    std::vector<double> out;
    for (const Json& bar : h.candles) out.push_back(bar["time"]);
    return out;
  }
};

TEST_F(CockpitGatewayTest, HistoryPagesEndAtTheOldestBarAndSayWhenComplete) {
  struct Row {
    // An exclusive bound on the opening time: 1000 + 60 * 10 = 1600 ends the page at 1540, and
    // 1121 still takes in the bar opened at 1120.
    int64_t before;
    int count;
    std::vector<double> expected;
    bool complete;
  };
  const std::vector<Row> rows = {
      {1000 + 60 * 10, 3, {1420, 1480, 1540}, false},  // three bars before the 11th
      {1000 + 60 * 3, 10, {1000, 1060, 1120}, true},   // fewer than asked: the history starts there
      {1000, 5, {}, true},                              // nothing opened before the first bar
      {0, 2, {3880, 3940}, false},                      // 0: the newest bars, the forming one last
      {1000 + 60 * 2 + 1, 2, {1060, 1120}, false},      // a time inside a bar keeps that bar
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.before);
    const ChartHistory h = gateway->chart_history("EURUSD", "M1", row.before, row.count);
    EXPECT_EQ(times(h), row.expected);
    EXPECT_EQ(h.complete, row.complete);
  }
  // A timeframe the history does not accept raises an error, while a read the terminal refuses,
  // just below, gives an empty page without throwing.
  EXPECT_THROW(gateway->chart_history("EURUSD", "W1", 0, 5), Error);
  term->refuse("copy_rates_from_pos");
  EXPECT_TRUE(gateway->chart_history("EURUSD", "M1", 0, 5).candles.empty());
}

TEST_F(CockpitGatewayTest, CheckMarketPreChecksPlaceMarketsRequestAndSendsNothing) {
  term->check_result.margin = 22.0;
  term->check_result.margin_free = 978.0;
  // For a sell the stop, 1.2, lies above the price and the target, 1.0, below it. The request must
  // carry the bid of 1.1, not the ask of 1.1002.
  const MarketCheck check = gateway->check_market("SELL", "EURUSD", 0.2, 1.2, 1.0);
  EXPECT_EQ(check.refusal, "");
  EXPECT_TRUE(check.answered);
  EXPECT_EQ(check.margin, 22.0);
  // Fatal on purpose: the next line indexes the first request, which must exist.
  ASSERT_EQ(term->checked.size(), 1u);
  const mt5::TradeRequest& r = term->checked[0];
  EXPECT_EQ(r.type, mt5::ORDER_TYPE_SELL);
  EXPECT_EQ(r.price, 1.1);
  EXPECT_EQ(r.magic, MANUAL_MAGIC);
  EXPECT_EQ(r.sl, 1.2);
  EXPECT_EQ(r.tp, 1.0);
  EXPECT_TRUE(term->sent.empty());

  // The terminal's own error text has to reach the refusal, after the fixed prefix.
  term->refuse("order_check", {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"});
  EXPECT_EQ(gateway->check_market("SELL", "EURUSD", 0.2, 0, 0).refusal, "Verification MT5 impossible: IPC timeout");
  // With trading switched off, the refusal names the button to press instead of a failed
  // pre-check.
  term->terminal->trade_allowed = false;
  EXPECT_EQ(gateway->check_market("SELL", "EURUSD", 0.2, 0, 0).refusal,
            "Activez le bouton Algo Trading dans MT5 avant tout ordre");
}

TEST_F(CockpitGatewayTest, QuoteFallsBackToThePointForTheTickAndRefusesUnknownSymbols) {
  mt5::SymbolInfo info = fakes::FakeTerminal::symbol("STEP", 1);
  // A tick size of zero stands for a symbol that reports none; the quote then gives the point, 0.1
  // for this symbol.
  info.trade_tick_size = 0.0;
  term->add_symbol(info, 100.0, 100.1);
  const SymbolQuote q = gateway->symbol_quote("STEP");
  EXPECT_EQ(q.tick_size, 0.1);
  EXPECT_EQ(q.bid, 100.0);
  EXPECT_TRUE(q.algo_trading);
  // Caught by hand because the message matters as well as the type; FAIL covers the case where
  // nothing is thrown.
  try {
    gateway->symbol_quote("NOPE");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Symbole introuvable dans MT5");
  }
}

}  // namespace
}  // namespace veltrano
