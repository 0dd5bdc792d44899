// Logging in to the demo broker, reusing the session, and what a closed session answers.
#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

using testing::WEDNESDAY_NOON;

mt5::InitializeOptions login(int64_t number, std::string password, std::string server = "Veltrano-Demo") {
  mt5::InitializeOptions o;
  o.login = number;
  o.password = std::move(password);
  o.server = std::move(server);
  return o;
}

SimSettings fast_settings() {
  SimSettings s;
  s.fast_password_hash = true;
  s.starting_balance = 2500.0;
  s.currency = "EUR";
  s.leverage = 200;
  return s;
}

TEST(SimSession, FirstLoginOpensAnAccountThatLaterLoginsMustMatch) {
  ManualClock clock(WEDNESDAY_NOON);
  SimulatedTerminal t(clock, fast_settings());
  EXPECT_FALSE(t.initialize({})) << "nothing to reuse before a first login";
  EXPECT_EQ(t.last_error().code, mt5::RES_E_AUTH_FAILED);

  ASSERT_TRUE(t.initialize(login(123456, "secret")));
  EXPECT_EQ(t.last_error().code, mt5::RES_S_OK);
  EXPECT_EQ(t.last_error().text, "Success");
  const auto a = *t.account_info();
  EXPECT_EQ(a.login, 123456);
  EXPECT_EQ(a.server, "Veltrano-Demo");
  EXPECT_EQ(a.company, "Veltrano Demo Broker");
  EXPECT_EQ(a.currency, "EUR");
  EXPECT_EQ(a.leverage, 200);
  EXPECT_EQ(a.balance, 2500.0);
  EXPECT_EQ(a.equity, 2500.0);
  EXPECT_EQ(a.margin_free, 2500.0);
  EXPECT_EQ(a.margin_level, 0.0);
  EXPECT_EQ(a.trade_mode, 0);
  EXPECT_EQ(a.margin_mode, mt5::ACCOUNT_MARGIN_MODE_RETAIL_HEDGING);
  // The opening deposit is a balance deal.
  const auto deals = *t.history_deals_get(0, 4e9);
  ASSERT_EQ(deals.size(), 1u);
  EXPECT_EQ(deals[0].type, mt5::DEAL_TYPE_BALANCE);
  EXPECT_EQ(deals[0].profit, 2500.0);
  EXPECT_EQ(deals[0].order, 0);
  EXPECT_EQ(deals[0].position_id, 0);

  struct Case {
    const char* what;
    mt5::InitializeOptions options;
  };
  const Case refused[] = {
      {"wrong password", login(123456, "other")},
      {"unknown server", login(123456, "secret", "Other-Server")},
      {"new account without password", login(777, "")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(t.initialize(c.options));
    EXPECT_EQ(t.last_error().code, -6);
    EXPECT_EQ(t.last_error().text, "Terminal: Authorization failed");
  }
  EXPECT_TRUE(t.initialize(login(123456, "secret")));
}

TEST(SimSession, InitializeWithoutCredentialsReusesTheLoggedInAccount) {
  ManualClock clock(WEDNESDAY_NOON);
  SimulatedTerminal t(clock, fast_settings());
  ASSERT_TRUE(t.initialize(login(1001, "a")));
  ASSERT_TRUE(t.initialize(login(1002, "b")));
  t.shutdown();
  EXPECT_FALSE(t.account_info());
  EXPECT_EQ(t.last_error().code, mt5::RES_E_INTERNAL_FAIL_CONNECT);
  EXPECT_EQ(t.last_error().text, "No IPC connection");
  EXPECT_FALSE(t.symbols_get());
  EXPECT_FALSE(t.order_send(testing::market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.01)));

  mt5::InitializeOptions reuse;
  reuse.timeout = 8000;
  ASSERT_TRUE(t.initialize(reuse));
  EXPECT_EQ(t.account_info()->login, 1002);
  EXPECT_TRUE(t.terminal_info()->connected);
  // The earlier account keeps its own password.
  EXPECT_FALSE(t.initialize(login(1001, "b")));
  EXPECT_TRUE(t.initialize(login(1001, "a")));
  EXPECT_EQ(t.account_info()->login, 1001);
}

TEST(SimSession, SymbolsOutsideTheMarketWatchAnswerOnlyOnceSelected) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = testing::connected(clock);
  const auto symbols = *t->symbols_get();
  const std::vector<std::string> required = {
      "Volatility 75 Index", "Volatility 75 (1s) Index", "Volatility 25 Index", "Volatility 25 (1s) Index",
      "Crash 500 Index",     "Boom 500 Index",           "Crash 1000 Index",    "Boom 1000 Index",
      "Step Index",          "Jump 50 Index",            "Volatility 10 Index", "Volatility 10 (1s) Index",
      "Volatility 50 Index", "Volatility 50 (1s) Index", "Volatility 100 Index", "Volatility 100 (1s) Index",
      "Boom 300 Index",      "Crash 300 Index",          "Jump 25 Index",       "Jump 75 Index",
      "Jump 100 Index",      "XAUUSD",                   "EURUSD",              "GBPUSD",
      "USDJPY",              "BTCUSD",                   "USTEC"};
  for (const auto& name : required) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(), [&](const auto& s) { return s.name == name; }));
  }
  const auto hidden = std::find_if(symbols.begin(), symbols.end(), [](const auto& s) { return !s.visible; });
  ASSERT_NE(hidden, symbols.end());
  EXPECT_FALSE(t->symbol_info(hidden->name));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_NOT_FOUND);
  EXPECT_FALSE(t->symbol_info_tick(hidden->name));
  EXPECT_EQ(t->last_error().text, "Terminal: Not found");
  ASSERT_TRUE(t->symbol_select(hidden->name, true));
  EXPECT_TRUE(t->symbol_info(hidden->name)->visible);
  EXPECT_TRUE(t->symbol_info_tick(hidden->name));
  EXPECT_FALSE(t->symbol_select("NOPE", true));
  EXPECT_FALSE(t->symbol_info("NOPE"));
  EXPECT_EQ(t->last_error().code, mt5::RES_E_FAIL);

  const auto gold = *t->symbol_info("XAUUSD");
  EXPECT_EQ(gold.digits, 2);
  EXPECT_EQ(gold.point, 0.01);
  EXPECT_EQ(gold.trade_contract_size, 100.0);
  EXPECT_EQ(gold.trade_tick_value, 1.0);
  const auto tick = *t->symbol_info_tick("XAUUSD");
  EXPECT_EQ(gold.spread, std::lround((tick.ask - tick.bid) / gold.point));
  const auto v75 = *t->symbol_info("Volatility 75 Index");
  EXPECT_EQ(v75.volume_min, 0.001);
  EXPECT_EQ(v75.volume_limit, 2.0);
}

}  // namespace
}  // namespace veltrano::sim
