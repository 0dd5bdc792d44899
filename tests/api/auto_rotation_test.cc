// The AUTO symbol rotation through TradingApi: the watch list from the gateway's symbols, the walk
// over it cycle after cycle, cooldowns on the wall clock and the per-symbol limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/auto_fixture.h"

namespace veltrano::testing {
namespace {

using Names = std::vector<std::string>;

const std::string kAllBusy = "tous les marches sont temporairement indisponibles";

class AutoRotation : public AutoTradeFixture {
 protected:
  // Runs `n` cycles with no plan trading and answers the symbols they evaluated.
  Names walk(int n) {
    evaluated.clear();
    for (int i = 0; i < n; ++i) EXPECT_TRUE(cycle());
    return evaluated;
  }
  // One executed AUTO order on the rotation's next symbol.
  void execute_one() {
    plan = buy_plan();
    ASSERT_TRUE(cycle());
    ASSERT_EQ(state(), "ORDER_EXECUTED");
    plan = no_trade_plan(0, {"EMA 50/200 H1 non alignees"});
  }
};

TEST_F(AutoRotation, WatchListFollowsTheNewsPairAndTheFocus) {
  broker->script.symbols = {"Boom 1000 Index", "Crash 500 Index", "Volatility 75 Index", "XAUUSD", "EURUSD"};
  broker->script.default_symbol = "XAUUSD";  // the focus right after connecting
  connect();
  EXPECT_EQ(api->_eligible_auto_symbols_locked(), (Names{"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index"}));

  env = {{"VELTRANO_NEWS_API_URL", "https://news.example"}, {"VELTRANO_NEWS_API_KEY", ""}};
  EXPECT_FALSE(api->_news_ready());  // an empty key does not count
  env["VELTRANO_NEWS_API_KEY"] = "k";
  EXPECT_TRUE(api->_news_ready());
  EXPECT_EQ(api->_eligible_auto_symbols_locked(),
            (Names{"XAUUSD", "Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index", "EURUSD"}));
  EXPECT_EQ(api->toggle_auto_trade(true)["auto_status"]["watchlist_count"], 5);
  EXPECT_EQ(walk(1), Names{"XAUUSD"});
}

TEST_F(AutoRotation, UnchangedListIsWalkedInTurn) {
  broker->script.symbols = {"Boom 1000 Index", "Crash 500 Index", "Volatility 75 Index"};
  connect();
  api->toggle_auto_trade(true);
  EXPECT_EQ(walk(5), (Names{"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index", "Volatility 75 Index",
                            "Crash 500 Index"}));
}

TEST_F(AutoRotation, ChangedListStartsAgainAtItsFirstEntry) {
  broker->script.symbols = {"Boom 1000 Index", "Crash 500 Index", "Volatility 75 Index"};
  connect();
  api->toggle_auto_trade(true);
  EXPECT_EQ(walk(2), (Names{"Volatility 75 Index", "Crash 500 Index"}));

  // A symbol appears in the terminal: the new list is taken and walked from its start.
  broker->script.symbols.push_back("Step Index");
  EXPECT_EQ(walk(2), (Names{"Volatility 75 Index", "Crash 500 Index"}));

  // The dashboard shows another symbol: it becomes the focus and ranks first.
  api->snapshot("Boom 1000 Index");
  EXPECT_EQ(walk(3), (Names{"Boom 1000 Index", "Volatility 75 Index", "Crash 500 Index"}));
}

TEST_F(AutoRotation, CooldownSkipsTheSymbolForItsMinutes) {
  broker->script.symbols = {"Volatility 75 Index", "Crash 500 Index"};
  BrokerConfigFields fields;
  fields.max_auto_positions = 3;
  fields.auto_cooldown_minutes = 5;
  connect(fields);
  api->toggle_auto_trade(true);
  const double ordered_at = clock.now() + api->auto_interval_seconds();
  execute_one();  // Volatility 75 Index
  EXPECT_EQ(walk(3), (Names{"Crash 500 Index", "Crash 500 Index", "Crash 500 Index"}));

  // One more order on the other symbol: now both rest.
  execute_one();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "WAITING");
  EXPECT_EQ(message(), kAllBusy + " (cooldown)");

  // The cooldown is measured on the wall clock: 300 seconds after the order the symbol is free again.
  clock.set_wall(ordered_at + 299.99);
  EXPECT_EQ(api->_next_auto_symbol_locked().second, kAllBusy + " (cooldown)");
  clock.set_wall(ordered_at + 300.0);
  EXPECT_EQ(api->_next_auto_symbol_locked().first, "Volatility 75 Index");
}

TEST_F(AutoRotation, PerSymbolLimitSkipsAndReasonsCombine) {
  broker->script.symbols = {"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index"};
  BrokerConfigFields fields;
  fields.max_auto_positions = 5;
  connect(fields);
  api->toggle_auto_trade(true);
  broker->script.auto_counts = {{"", 1}, {"Volatility 75 Index", 1}};
  EXPECT_EQ(walk(2), (Names{"Crash 500 Index", "Boom 1000 Index"}));

  // The cursor moved past every candidate examined, skipped ones included.
  broker->script.auto_counts = {{"", 2}, {"Volatility 75 Index", 1}, {"Boom 1000 Index", 1}};
  EXPECT_EQ(walk(2), (Names{"Crash 500 Index", "Crash 500 Index"}));

  broker->script.auto_counts = {{"", 3}, {"Volatility 75 Index", 1}, {"Boom 1000 Index", 1}, {"Crash 500 Index", 1}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(message(), kAllBusy + " (limite de 1 position(s) sur l'actif)");

  broker->script.auto_counts = {{"", 2}, {"Volatility 75 Index", 1}, {"Boom 1000 Index", 1}};
  execute_one();  // Crash 500 Index, now in cooldown
  ASSERT_TRUE(cycle());
  EXPECT_EQ(state(), "WAITING");
  EXPECT_EQ(message(), kAllBusy + " (cooldown, limite de 1 position(s) sur l'actif)");
}

TEST_F(AutoRotation, GatewayWithoutPositionCountsOnlyCooldowns) {
  broker->script.symbols = {"Volatility 75 Index", "Crash 500 Index"};
  broker->script.auto_counts = {{"Volatility 75 Index", 9}};
  BrokerConfigFields fields;
  fields.platform = "MT4";
  connect(fields);
  EXPECT_EQ(api->_next_auto_symbol_locked(), (std::pair<std::string, std::string>{"Volatility 75 Index", ""}));
  EXPECT_EQ(api->_next_auto_symbol_locked(), (std::pair<std::string, std::string>{"Crash 500 Index", ""}));
  EXPECT_EQ(broker->count("auto_position_count"), 0);
}

}  // namespace
}  // namespace veltrano::testing
