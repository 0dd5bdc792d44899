// Scenarios: exact bars and prices, account figures, positions and deals, switches, the clock, and faults.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

using testing::WEDNESDAY_NOON;

const char* SCENARIO = R"({
  "default_symbols": false,
  "clock": {"start": 1767787200, "frozen": true},
  "server": "Broker-Test",
  "symbols": [
    {"name": "GOLD", "like": "XAUUSD", "bid": 2000.00, "ask": 2000.50, "visible": false,
     "bars": {"H1": [[1767776400, 1990, 1995, 1985, 1992, 10], [1767780000, 1992, 2001, 1991, 2000, 12],
                     [1767783600, 2000, 2002, 1999, 2000.5, 3]],
              "W1": []}},
    {"name": "Volatility 75 Index", "bid": 500000.00, "ask": 500050.00}
  ],
  "account": {"login": 31, "password": "pw", "server": "Broker-Test", "balance": 1234.5, "leverage": 500,
              "trade_expert": false},
  "connected": true,
  "terminal": {"trade_allowed": false},
  "positions": [{"ticket": 900, "symbol": "Volatility 75 Index", "type": "sell", "volume": 0.01,
                 "price_open": 500100.00, "sl": 501000.00, "magic": 750025, "time": 1767780000}],
  "deals": [{"ticket": 77, "order": 900, "time": 1767780000, "type": 1, "entry": 0, "magic": 750025,
             "position_id": 900, "volume": 0.01, "price": 500100.00},
            {"ticket": 78, "order": 899, "time": 1767700000, "type": 0, "entry": 1, "profit": -12.5,
             "commission": -0.5, "swap": -0.25, "position_id": 898}],
  "faults": [{"operation": "copy_rates_from_pos", "symbol": "GOLD", "timeframe": "D1", "code": -1,
              "text": "Terminal: Call failed"},
             {"operation": "symbol_info_tick", "count": 1, "error": [-10005, "IPC timeout"]}],
  "retcodes": [{"operation": "order_send", "retcode": 10006}]
})";

TEST(SimScenario, FixesBarsPricesAccountPositionsAndDeals) {
  ManualClock clock(1000.0);
  auto t = testing::scenario(clock, SCENARIO);
  const auto symbols = *t->symbols_get();
  ASSERT_EQ(symbols.size(), 2u);
  EXPECT_EQ(symbols[0].name, "GOLD");
  EXPECT_FALSE(symbols[0].visible);
  EXPECT_EQ(symbols[0].trade_contract_size, 100.0);
  ASSERT_TRUE(t->symbol_select("GOLD", true));

  const auto all = *t->copy_rates_from_pos("GOLD", mt5::TIMEFRAME_H1, 0, 10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].close, 2000.5);
  const auto closed = *t->copy_rates_from_pos("GOLD", mt5::TIMEFRAME_H1, 1, 10);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].time, 1767780000);
  EXPECT_EQ(closed[1].tick_volume, 12);
  const auto weekly = t->copy_rates_from_pos("GOLD", mt5::TIMEFRAME_W1, 0, 10);
  ASSERT_TRUE(weekly) << "an empty series answers an empty set, not nothing";
  EXPECT_TRUE(weekly->empty());
  EXPECT_FALSE(t->copy_rates_from_pos("GOLD", mt5::TIMEFRAME_D1, 1, 10));
  EXPECT_EQ(t->last_error().code, -1);
  EXPECT_TRUE(t->copy_rates_from_pos("Volatility 75 Index", mt5::TIMEFRAME_D1, 1, 10));

  EXPECT_FALSE(t->symbol_info_tick("GOLD"));
  EXPECT_EQ(t->last_error().code, -10005);
  EXPECT_EQ(t->last_error().text, "IPC timeout");
  const auto tick = *t->symbol_info_tick("GOLD");
  EXPECT_EQ(tick.bid, 2000.0);
  EXPECT_EQ(tick.ask, 2000.5);
  EXPECT_EQ(tick.time, 1767787200);

  const auto a = *t->account_info();
  EXPECT_EQ(a.login, 31);
  EXPECT_EQ(a.server, "Broker-Test");
  EXPECT_EQ(a.leverage, 500);
  EXPECT_EQ(a.balance, 1234.5);
  EXPECT_FALSE(a.trade_expert);
  EXPECT_EQ(a.margin, 10.0);  // 0.01 x 500100.00 / 500
  EXPECT_EQ(a.profit, 0.5);   // sold at 500100.00, bought back at 500050.00
  EXPECT_FALSE(t->terminal_info()->trade_allowed);

  const auto p = t->positions_get()->at(0);
  EXPECT_EQ(p.ticket, 900);
  EXPECT_EQ(p.type, mt5::POSITION_TYPE_SELL);
  EXPECT_EQ(p.price_current, 500050.0);
  const auto deals = *t->history_deals_get(1767700000, 1767780000);
  ASSERT_EQ(deals.size(), 2u);
  EXPECT_EQ(deals[1].commission, -0.5);
  EXPECT_EQ(deals[1].swap, -0.25);
  EXPECT_EQ(t->history_deals_get(1767700001, 1767780000)->size(), 1u);

  // The clock is frozen at the scenario's start whatever the injected clock does.
  clock.advance(3600);
  EXPECT_EQ(t->symbol_info_tick("GOLD")->time, 1767787200);
}

TEST(SimScenario, QueuedRetcodesAnswerTheNextSendsThenOrdersExecute) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock, R"("retcodes": [{"retcode": 10006}, {"operation": "order_check",
      "retcode": 10019, "comment": "No money"}])");
  const auto buy = testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01);
  const auto check = *t->order_check(buy);
  EXPECT_EQ(check.retcode, 10019);
  EXPECT_EQ(check.comment, "No money");
  EXPECT_EQ(t->order_check(buy)->retcode, 0);
  const auto refused = *t->order_send(buy);
  EXPECT_EQ(refused.retcode, 10006);
  EXPECT_EQ(refused.comment, "Request rejected");
  EXPECT_TRUE(t->positions_get()->empty());
  EXPECT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);

  t->inject_fault({"order_send", {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"}, 1, std::nullopt, std::nullopt});
  EXPECT_FALSE(t->order_send(buy));
  EXPECT_EQ(t->last_error().text, "IPC timeout");
  EXPECT_TRUE(t->order_send(buy));
}

TEST(SimScenario, MalformedScenariosAreRefusedWithAClearText) {
  ManualClock clock(WEDNESDAY_NOON);
  const std::vector<std::string> bad = {
      "{not json",
      "[1, 2]",
      R"({"symbols": [{"name": "X", "model": "chaos"}]})",
      R"({"symbols": [{"name": "X", "bars": {"H2": []}}]})",
      R"({"positions": [{"ticket": 1, "symbol": "EURUSD", "type": 0, "volume": 1, "price_open": 1}]})",
      R"({"account": {"login": 1}, "positions": [{"ticket": 1, "symbol": "NOPE", "type": 0, "volume": 1,
          "price_open": 1}]})",
      R"({"account": {"login": "one"}})",
      // Instants and tickets whose arithmetic would overflow.
      R"({"clock": {"start": 1e18}})",
      R"({"clock": {"start": -5}})",
      R"({"symbols": [{"name": "X", "ticks": [[1000000000000000000, 1, 1.1]]}]})",
      R"({"account": {"login": 1}, "positions": [{"ticket": 9223372036854775807, "symbol": "EURUSD", "type": 0,
          "volume": 1, "price_open": 1}]})",
      R"({"account": {"login": 1}, "deals": [{"ticket": 9223372036854775807, "time": 1}]})",
      R"({"account": {"login": 1}, "deals": [{"ticket": 5, "order": -3, "time": 1}]})",
      // Trading sessions.
      R"({"symbols": [{"name": "X", "session": "sometimes"}]})",
      R"({"symbols": [{"name": "X", "sessions": []}]})",
      R"({"symbols": [{"name": "X", "sessions": [["Mon 10:00", "Mon 09:00"]]}]})",
      R"({"symbols": [{"name": "X", "sessions": [["Mon 08:00", "Mon 12:00"], ["Mon 11:00", "Mon 13:00"]]}]})",
      R"({"symbols": [{"name": "X", "sessions": [["Lun 08:00", "Lun 12:00"]]}]})",
      R"({"symbols": [{"name": "X", "sessions": [["Mon 25:00", "Tue 01:00"]]}]})",
      R"({"symbols": [{"name": "X", "sessions": [["Mon 08:00"]]}]})",
      // Calendar events.
      R"({"calendar": [{"time": 1, "name": "CPI", "currency": "USD", "importance": "urgent"}]})",
      R"({"calendar": [{"time": 1, "name": "CPI", "currency": "USD", "importance": 4}]})",
      R"({"calendar": [{"time": 1, "name": "", "currency": "USD"}]})",
      R"({"calendar": [{"time": -1, "name": "CPI", "currency": "USD"}]})",
      R"({"calendar": [["CPI", "USD", 1]]})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    try {
      testing::scenario(clock, text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Scenario du simulateur", 0), 0u) << e.what();
    }
  }
}

// The calendar answers the events of [from, to] (both included) of the currencies asked (all when none)
// and of at least the importance asked, oldest first whatever the scenario's order.
TEST(SimScenario, TheCalendarAnswersItsEventsByTimeCurrencyAndImportance) {
  ManualClock clock(WEDNESDAY_NOON);
  auto sim = testing::scenario(clock, R"({"connected": true, "calendar": [
      {"time": 2000, "name": "Nonfarm Payrolls", "currency": "USD", "importance": "high"},
      {"time": 1000, "name": "ECB Speech", "currency": "EUR", "importance": "moderate"},
      {"time": 3000, "name": "Tankan", "currency": "JPY", "importance": 1}]})");
  struct Row {
    int64_t from, to;
    std::vector<std::string> currencies;
    int importance;
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {0, 5000, {}, 0, {"ECB Speech", "Nonfarm Payrolls", "Tankan"}},
      {1000, 2000, {}, 0, {"ECB Speech", "Nonfarm Payrolls"}},
      {1001, 1999, {}, 0, {}},
      {0, 5000, {"USD", "JPY"}, 0, {"Nonfarm Payrolls", "Tankan"}},
      {0, 5000, {}, mt5::CALENDAR_IMPORTANCE_MODERATE, {"ECB Speech", "Nonfarm Payrolls"}},
      {0, 5000, {"EUR"}, mt5::CALENDAR_IMPORTANCE_HIGH, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.from << ".." << row.to << " importance " << row.importance);
    const auto events = sim->calendar_events({row.from, row.to, row.currencies, row.importance});
    ASSERT_TRUE(events.has_value());
    std::vector<std::string> names;
    for (const auto& e : *events) names.push_back(e.name);
    EXPECT_EQ(names, row.names);
  }
  EXPECT_EQ(sim->calendar_events({0, 5000, {"JPY"}, 0})->front().importance, mt5::CALENDAR_IMPORTANCE_LOW);
  Fault timeout;
  timeout.operation = "calendar_events";
  timeout.error = {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
  timeout.count = 1;
  sim->inject_fault(timeout);
  EXPECT_FALSE(sim->calendar_events({0, 5000, {}, 0}).has_value());
  EXPECT_EQ(sim->last_error().code, mt5::RES_E_INTERNAL_FAIL_TIMEOUT);
  EXPECT_TRUE(sim->calendar_events({0, 5000, {}, 0}).has_value());
}

// Whole numbers beyond any integer (1e108, 1e300), beyond their field's range, or with a fraction are
// refused with the field's name, before any conversion.
TEST(SimScenario, EveryWholeNumberIsCheckedWithItsFieldNamed) {
  ManualClock clock(WEDNESDAY_NOON);
  const std::string pos = R"("symbol": "EURUSD", "type": 0, "volume": 0.1, "price_open": 1.1)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"symbols": [{"name": "X", "bars": {"H1": [[1e300, 1, 1, 1, 1, 5]]}}]})", "instant de la barre"},
      {R"({"symbols": [{"name": "X", "bars": {"H1": [{"time": 1e108, "open": 1, "high": 1, "low": 1, "close": 1}]}}]})",
       "instant de la barre"},
      {R"({"symbols": [{"name": "X", "bars": {"H1": [[1767780000, 1, 1, 1, 1, 1e300]]}}]})", "tick_volume"},
      {R"({"symbols": [{"name": "X", "bars": {"H1": [{"time": 1767780000, "open": 1, "high": 1, "low": 1,
           "close": 1, "tick_volume": -1e108}]}}]})", "tick_volume"},
      {R"({"symbols": [{"name": "X", "ticks": [[1e300, 1, 1.1]]}]})", "instant du tick"},
      {R"({"symbols": [{"name": "X", "digits": 1e300}]})", "digits"},
      {R"({"symbols": [{"name": "X", "digits": 400}]})", "digits"},
      {R"({"symbols": [{"name": "X", "spread": 1e108}]})", "spread"},
      {R"({"symbols": [{"name": "X", "tick_seconds": 1e300}]})", "tick_seconds"},
      {R"({"symbols": [{"name": "X", "spike_period": -1e300}]})", "spike_period"},
      {R"({"symbols": [{"name": "X", "trade_stops_level": 2.5}]})", "trade_stops_level"},
      {R"({"seed": 1e300})", "seed"},
      {R"({"account": {"login": 1e108}})", "login"},
      {R"({"account": {"login": 1, "leverage": 1e300}})", "leverage"},
      {R"({"account": {"login": 1, "leverage": 0}})", "leverage"},
      {R"({"account": {"login": 1}, "positions": [{"ticket": 1e300, )" + pos + "}]}", "ticket"},
      {R"({"account": {"login": 1}, "positions": [{"ticket": 1, "magic": 1e300, )" + pos + "}]}", "magic"},
      {R"({"account": {"login": 1}, "positions": [{"ticket": 1, "time": 1e108, )" + pos + "}]}", "time"},
      {R"({"account": {"login": 1}, "positions": [{"ticket": 1, "swap_day": 1e300, )" + pos + "}]}", "swap_day"},
      {R"({"account": {"login": 1}, "positions": [{"ticket": 1, "symbol": "EURUSD", "type": 1e300,
           "volume": 0.1, "price_open": 1.1}]})", "type"},
      {R"({"account": {"login": 1}, "deals": [{"ticket": 1, "time": 1e300}]})", "time"},
      {R"({"account": {"login": 1}, "deals": [{"ticket": 1e300, "time": 1}]})", "ticket"},
      {R"({"account": {"login": 1}, "deals": [{"ticket": 1, "time": 1, "magic": -1e300}]})", "magic"},
      {R"({"account": {"login": 1}, "deals": [{"ticket": 1, "time": 1, "entry": 1e108}]})", "entry"},
      {R"({"retcodes": [{"retcode": 1e300}]})", "retcode"},
      {R"({"faults": [{"operation": "order_send", "code": -1, "count": 1e300}]})", "count"},
      {R"({"faults": [{"operation": "order_send", "code": 1e300}]})", "code d'erreur"},
      {R"({"faults": [{"operation": "order_send", "error": [-1e108, "x"]}]})", "code d'erreur"},
  };
  for (const auto& [text, field] : cases) {
    SCOPED_TRACE(text);
    try {
      testing::scenario(clock, text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Scenario du simulateur invalide: " + field, 0), 0u) << message;
    }
  }
  // In range, a whole number written as a decimal still reads.
  auto t = testing::scenario(clock, R"({"seed": 7.0, "account": {"login": 5001.0, "leverage": 500}})");
  EXPECT_TRUE(t);
}

TEST(SimScenario, DeepNestingIsRefusedBeforeAnyValueIsBuilt) {
  ManualClock clock(WEDNESDAY_NOON);
  const std::string deep = R"({"symbols": )" + std::string(400000, '[') + std::string(400000, ']') + "}";
  try {
    testing::scenario(clock, deep);
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Scenario du simulateur illisible: JSON trop imbrique: plus de 64 niveaux de tableaux ou d'objets");
  }
}

// A scenario file is read only when it is a regular file of at most 64 Mio: a FIFO is refused at once.
TEST(SimScenario, ScenarioFilesAreRegularAndCapped) {
  ManualClock clock(WEDNESDAY_NOON);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("veltrano-scenario-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path fifo = folder / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path huge = folder / "huge.json";
  std::ofstream(huge) << "{}";
  std::filesystem::resize_file(huge, SimulatedTerminal::kMaxScenarioBytes + 1);  // sparse: nothing written
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {fifo, "ce n'est pas un fichier ordinaire"},
      {huge, "fichier trop gros (plus de 64 Mio)"},
  };
  for (const auto& [file, reason] : cases) {
    SCOPED_TRACE(file.string());
    try {
      SimulatedTerminal::from_scenario_file(clock, file);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "Impossible de lire le scenario " + file.string() + ": " + reason);
    }
  }
  std::filesystem::remove_all(folder);
}

// The ticket numbering continues after the highest given one, up to the largest the page reads exactly.
TEST(SimScenario, TicketsUpToTheLargestExactNumberContinueWithoutWrapping) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::scenario(clock, R"({"account": {"login": 1, "password": "p"}, "connected": true,
      "positions": [{"ticket": 9007199254740990, "symbol": "Volatility 75 Index", "type": 0, "volume": 0.01,
                     "price_open": 400000}]})");
  const auto sent = *t->order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01));
  ASSERT_EQ(sent.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(sent.order, 9007199254740991);
}

// USDJPY's profit is in yen: its tick value in dollars is the tick's yen at the current price, not the start's.
TEST(SimScenario, AQuoteCurrencyTickValueFollowsThePrice) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::scenario(clock, R"({"account": {"login": 1, "password": "p"}, "connected": true,
      "symbols": [{"name": "USDJPY", "visible": true, "bid": 150.000, "ask": 150.010}]})");
  // One tick (0.001) of one lot (100000) is 100 yen.
  EXPECT_NEAR(t->symbol_info("USDJPY")->trade_tick_value, 100.0 / 150.0, 1e-12);
  const auto opened = *t->order_send(testing::market_order("USDJPY", mt5::ORDER_TYPE_SELL, 1.0));
  ASSERT_EQ(opened.retcode, mt5::TRADE_RETCODE_DONE);
  t->push_tick("USDJPY", 119.990, 120.000);
  EXPECT_NEAR(t->symbol_info("USDJPY")->trade_tick_value, 100.0 / 119.99, 1e-12);
  // Sold at 150.000 and bought back at 120.000: 30 yen a dollar on 100000 dollars, in dollars at 120.
  EXPECT_NEAR(t->positions_get()->at(0).profit, 3000000.0 / 120.0, 0.006);
}

// Deals are searched by time where they are in time order and scanned where they are not: every range
// answers the deals a scan of all of them would, in the account's order.
TEST(SimScenario, DealsInAndOutOfTimeOrderAnswerEveryRangeAsAScan) {
  ManualClock clock(WEDNESDAY_NOON);
  const double noon = WEDNESDAY_NOON;
  auto t = testing::connected(clock, R"("deals": [
      {"ticket": 11, "time": 1767700000}, {"ticket": 12, "time": 1767700600}, {"ticket": 13, "time": 1767700600},
      {"ticket": 14, "time": 1767700300}, {"ticket": 15, "time": 1767700900}])");
  const auto buy = testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01);
  ASSERT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);
  clock.advance(60);
  ASSERT_EQ(t->order_send(buy)->retcode, mt5::TRADE_RETCODE_DONE);
  const auto all = *t->history_deals_get(-1e300, 1e300);
  ASSERT_EQ(all.size(), 7u);
  const std::vector<int64_t> heads = {11, 12, 13, 14, 15};
  for (size_t i = 0; i < heads.size(); ++i) EXPECT_EQ(all[i].ticket, heads[i]);
  const double nan = std::nan("");
  const std::vector<std::pair<double, double>> ranges = {
      {1767700000, 1767700000}, {1767700001, 1767700600}, {1767700300, 1767700600}, {1767700600, 1767700600},
      {1767700300.5, 1767700899.5}, {1767700901, noon - 1}, {noon, noon}, {noon, noon + 60}, {noon + 1, 4e9},
      {0, 1767700299}, {1767700600, 1767700000}, {nan, 4e9}, {0, nan}};
  for (const auto& [from, to] : ranges) {
    std::vector<int64_t> expected;
    for (const auto& d : all)
      if (static_cast<double>(d.time) >= from && static_cast<double>(d.time) <= to) expected.push_back(d.ticket);
    const auto answer = t->history_deals_get(from, to);
    ASSERT_TRUE(answer);
    std::vector<int64_t> got;
    for (const auto& d : *answer) got.push_back(d.ticket);
    EXPECT_EQ(got, expected) << "from " << from << " to " << to;
  }
}

}  // namespace
}  // namespace veltrano::sim
