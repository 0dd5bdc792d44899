// MT5Gateway against scenarios of the simulated terminal: what the account, positions and deals look like
// after each operation, and each refusal's message, with a trade server's own validation behind them.
// Every case runs on the simulator directly, through the terminal link with the link peer serving the same
// simulator, through the link at 15 ms a call, as a real terminal's timer answers, through the link with
// the peer playing an Expert Advisor of protocol version 1, and through the link with the MQL5 Expert
// Advisor's own code serving it (tests/mql).
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/format.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/link_harness.h"
#include "terminal_sim/simulated_terminal.h"
#ifdef VELTRANO_WITH_EXPERT
#include "expert_harness.h"
#endif

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double kWednesdayNoon = 1767787200.0;  // 2026-01-07 12:00:00 UTC, markets open
constexpr int64_t kLogin = 5001;
constexpr const char* kServer = "Veltrano-Demo";

BrokerConfig config(const std::string& server = kServer) {
  BrokerConfigFields f;
  f.platform = "MT5";
  f.login = kLogin;
  f.server = server;
  return BrokerConfig(f);
}

// One scenario: the account 5001 / "demo" on the simulator's server, logged in, the default catalog off
// unless asked, and `body` merged into the top-level object.
class ScenarioTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  ScenarioTest() : clock(kWednesdayNoon, 3600) {}

  bool through_link() const { return GetParam() != testing::Backend::Direct; }

  void load(const std::string& body, bool default_symbols = false, const std::string& account_extra = "") {
    const std::string json = std::string(R"({"server": ")") + kServer + R"(", "default_symbols": )" +
                             (default_symbols ? "true" : "false") + R"(, "account": {"login": 5001, )" +
                             R"("password": "demo", "balance": 10000)" + account_extra + "}" +
                             (body.empty() ? "" : ", " + body) + "}";
    gateway.reset();
    link.reset();
#ifdef VELTRANO_WITH_EXPERT
    expert.reset();
#endif
    simulator = sim::SimulatedTerminal::from_scenario_json(clock, json);
    sim = simulator.get();
    if (!through_link()) {
      gateway = std::make_unique<MT5Gateway>(std::move(simulator), clock);
      return;
    }
    // The Expert Advisor runs inside a terminal that is already logged in.
    (void)sim->initialize({});
#ifdef VELTRANO_WITH_EXPERT
    if (GetParam() == testing::Backend::Expert) {
      expert = std::make_unique<testing::ExpertHarness>(*sim, clock);
      gateway = std::make_unique<MT5Gateway>(expert->terminal(), clock);
      return;
    }
#endif
    link = std::make_unique<testing::LinkHarness>(*sim, testing::latency_for(GetParam()),
                                                  testing::peer_options_for(GetParam()));
    gateway = std::make_unique<MT5Gateway>(link->terminal(), clock);
  }
  void connect() {
    const ConnectionStatus status = gateway->connect(config(), "demo");
    ASSERT_TRUE(status.connected) << status.message;
  }
  std::optional<mt5::Position> position(int64_t ticket) {
    mt5::PositionFilter f;
    f.ticket = ticket;
    const auto found = sim->positions_get(f);
    if (!found || found->empty()) return std::nullopt;
    return found->front();
  }

  ManualClock clock;
  std::unique_ptr<sim::SimulatedTerminal> simulator;  // served by the link peer; empty when the gateway owns it
  sim::SimulatedTerminal* sim = nullptr;
  std::unique_ptr<testing::LinkHarness> link;
#ifdef VELTRANO_WITH_EXPERT
  std::unique_ptr<testing::ExpertHarness> expert;
#endif
  std::unique_ptr<MT5Gateway> gateway;
};

// ---- session and symbols ----

TEST_P(ScenarioTest, RunningSessionOfTheAccountIsReusedWithoutThePassword) {
  load("");
  const ConnectionStatus status = gateway->connect(config(), "a wrong password, never sent");
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.message, "Session MT5 ouverte reutilisee");
  EXPECT_EQ(status.balance, 10000.0);
  EXPECT_EQ(status.server, kServer);
}

TEST_P(ScenarioTest, SameLoginOnAnotherServerLogsInAgainWithThePassword) {
  // The running session is on another server than the configured one: it is closed, and the log-in with
  // the password goes to the configured server.
  // Through the link the terminal cannot be logged in to another server: the log-in is refused.
  load("", false, R"(, "server": "Other-Server")");
  const ConnectionStatus status = gateway->connect(config(), "demo");
  EXPECT_EQ(status.connected, !through_link());
  EXPECT_EQ(status.message, through_link() ? "Connexion refusee: Terminal: Authorization failed" : "Connexion MT5 validee");

  // A configured server that the broker does not know is refused at the log-in.
  load("");
  const ConnectionStatus refused = gateway->connect(config("Other-Server"), "demo");
  EXPECT_FALSE(refused.connected);
  EXPECT_EQ(refused.message, "Connexion refusee: Terminal: Authorization failed");
}

TEST_P(ScenarioTest, LogInWithAWrongPasswordIsRefused) {
  if (through_link()) GTEST_SKIP() << "an Expert Advisor runs in a terminal that is logged in already";
  load("", false, R"(, "logged_in": false)");
  const ConnectionStatus status = gateway->connect(config(), "wrong");
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.message, "Connexion refusee: Terminal: Authorization failed");
  gateway->shutdown();

  load("", false, R"(, "logged_in": false)");
  EXPECT_EQ(gateway->connect(config(), "demo").message, "Connexion MT5 validee");
}

TEST_P(ScenarioTest, AlgoTradingOffStillConnectsButStopsExecution) {
  load(R"("terminal": {"trade_allowed": false})");
  const ConnectionStatus status = gateway->connect(config(), "demo");
  EXPECT_TRUE(status.connected);
  EXPECT_EQ(status.message,
            "Session MT5 ouverte reutilisee - connexion valide, mais Algo Trading est desactive dans MT5");
  EXPECT_EQ(gateway->execution_status().message, "Activez le bouton Algo Trading dans MT5");
  EXPECT_FALSE(gateway->account_metadata()["trade_allowed"].get<bool>());
  sim->set_trade_allowed(true);
  const Outcome ok = gateway->execution_status();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.message, "Execution MT5 autorisee");
}

TEST_P(ScenarioTest, SymbolListSortAndResolution) {
  load(R"("symbols": [{"name": "EURUSD"}, {"name": "Volatility 75 Index"}, {"name": "XAUUSD"},
                      {"name": "Boom 500 Index"}, {"name": "AUDUSD"}, {"name": "Volatility 75 (1s) Index"},
                      {"name": "eurusd"}])");
  connect();
  EXPECT_THAT(gateway->available_symbols(),
              ElementsAre("Boom 500 Index", "Volatility 75 (1s) Index", "Volatility 75 Index", "XAUUSD", "AUDUSD",
                          "EURUSD", "eurusd"));
  for (const auto& [query, expected] : std::vector<std::pair<std::string, std::string>>{
           {"xauusd", "XAUUSD"}, {"XAU/USD", "XAUUSD"}, {"volatility 75", "Volatility 75 Index"},
           {"75", "Volatility 75 Index"}, {"ZZZ", "ZZZ"}, {"eurusd", "EURUSD"}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(gateway->resolve_symbol(query), expected);
  }
}

TEST_P(ScenarioTest, DefaultSymbolSkipsUnselectableAndInvisibleNames) {
  load(R"("symbols": [{"name": "Hidden", "visible": false}, {"name": "XAUUSD", "visible": false},
                      {"name": "Volatility 75 Index"}, {"name": "GBPUSD"}],
          "faults": [{"operation": "symbol_select", "symbol": "Volatility 75 Index", "code": -4,
                      "text": "Terminal: Not found"}])");
  connect();
  EXPECT_EQ(gateway->default_symbol(), "XAUUSD");  // preferred, hidden, but selectable

  load(R"("symbols": [{"name": "Hidden", "visible": false}, {"name": "GBPUSD"}])");
  connect();
  EXPECT_EQ(gateway->default_symbol(), "GBPUSD");
}

TEST_P(ScenarioTest, DefaultCatalogDefaultSymbol) {
  load("", true);
  connect();
  EXPECT_EQ(gateway->default_symbol(), "Volatility 75 Index");
  EXPECT_FALSE(gateway->available_symbols().empty());
}

// ---- market data ----

TEST_P(ScenarioTest, ChartTimeframesAndClosedBarsOnTheGeneratedHistory) {
  load("", true);
  connect();
  const std::string symbol = gateway->resolve_symbol("volatility 75");
  const std::vector<std::pair<std::string, double>> cases = {
      {"h4", 14400}, {"M1", 60}, {"M15", 900}, {"D1", 86400}, {"W1", 300}, {"MN", 300}, {"", 300}};
  for (const auto& [code, seconds] : cases) {
    SCOPED_TRACE(code);
    const Json chart = gateway->chart_candles(symbol, code, 120);
    ASSERT_EQ(chart.size(), 120u);
    EXPECT_EQ(chart[1]["time"].get<double>() - chart[0]["time"].get<double>(), seconds);
  }
  // The chart's last bar is the one forming now; the map's last hourly bar is the hour closed last.
  const double hour = std::floor(kWednesdayNoon / 3600) * 3600;
  EXPECT_EQ(gateway->chart_candles(symbol, "H1", 120).back()["time"].get<double>(), hour);
  const MarketMap map = gateway->analysis_candles("volatility 75", 220);
  EXPECT_EQ(map.size(), 9u);
  ASSERT_EQ(map.at("H1").size(), 220u);
  EXPECT_EQ(static_cast<double>(map.at("H1").back().timestamp()), hour - 3600);
  EXPECT_EQ(static_cast<double>(map.at("M1").back().timestamp()), kWednesdayNoon - 60);
  const MarketMap strategy = gateway->strategy_candles("volatility 75", 220);
  EXPECT_EQ(strategy.size(), 5u);
  EXPECT_FALSE(strategy.contains("W1"));
}

TEST_P(ScenarioTest, AbsentWeeklyAnswerAgainstAnEmptyOne) {
  load(R"("symbols": [{"name": "Volatility 75 Index", "like": "Volatility 75 Index"}],
          "faults": [{"operation": "copy_rates_from_pos", "timeframe": "W1", "code": -1}])",
       false);
  connect();
  MarketMap map = gateway->analysis_candles("Volatility 75 Index", 220);
  EXPECT_EQ(map.size(), 8u);
  EXPECT_FALSE(map.contains("W1"));

  load(R"("symbols": [{"name": "Volatility 75 Index", "bars": {"W1": []}}])");
  connect();
  map = gateway->analysis_candles("Volatility 75 Index", 220);
  ASSERT_TRUE(map.contains("W1"));
  EXPECT_TRUE(map.at("W1").empty());
  EXPECT_EQ(map.size(), 9u);
}

TEST_P(ScenarioTest, AnIncoherentBarFailsTheWholeMap) {
  load(R"("symbols": [{"name": "Volatility 75 Index", "bars": {"M5": [
             [1767786600, 100, 101, 99, 100.5, 10], [1767786900, 100, 99, 101, 100.5, 10],
             [1767787200, 100, 101, 99, 100.5, 10]]}}])");
  connect();
  EXPECT_THROW(gateway->analysis_candles("Volatility 75 Index", 220), InvalidValue);
  // The chart passes the same bars through.
  EXPECT_EQ(gateway->chart_candles("Volatility 75 Index", "M5", 3).size(), 3u);
}

// ---- risk guard and sizing ----

TEST_P(ScenarioTest, DailyLossAtTheLimitStopsAndOneCentShortPasses) {
  // Local day (UTC+1) began at 2026-01-06 23:00 UTC. Day-start balance 970 + 30 = 1000, 3 % = 30.
  const std::string today = "1767783600";  // 11:00 UTC
  load(R"("deals": [{"ticket": 1, "time": )" + today + R"(, "entry": 1, "profit": -30}])", false,
       R"(, "balance": 970)");
  connect();
  Outcome out = gateway->risk_guard(3.0, 3, 0);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Limite de perte journaliere atteinte");

  load(R"("deals": [{"ticket": 1, "time": )" + today + R"(, "entry": 1, "profit": -29.99}])", false,
       R"(, "balance": 970.01)");
  connect();
  out = gateway->risk_guard(3.0, 3, 0);
  EXPECT_TRUE(out.ok) << out.message;
}

TEST_P(ScenarioTest, ConsecutiveLossesOfTodayAndDailyAutoEntries) {
  // Yesterday's loss (before local midnight) does not start today's run; commission and swap count.
  load(R"("deals": [
      {"ticket": 1, "time": 1767740000, "entry": 1, "profit": -10},
      {"ticket": 2, "time": 1767780000, "entry": 1, "profit": -5},
      {"ticket": 3, "time": 1767781000, "entry": 1, "profit": 2, "commission": -2.5},
      {"ticket": 4, "time": 1767782000, "entry": 0, "magic": 750025, "position_id": 40, "order": 40},
      {"ticket": 5, "time": 1767782001, "entry": 0, "magic": 750025, "position_id": 40, "order": 41},
      {"ticket": 6, "time": 1767783000, "entry": 1, "profit": 0, "commission": -1}])");
  connect();
  EXPECT_EQ(gateway->risk_guard(3.0, 3, 0).message, "3 pertes consecutives: AUTO TRADE suspendu");
  EXPECT_TRUE(gateway->risk_guard(3.0, 4, 0).ok);
  // The partial fills of position 40 are one AUTO entry.
  EXPECT_TRUE(gateway->risk_guard(3.0, 4, 2).ok);
  EXPECT_EQ(gateway->risk_guard(3.0, 4, 1).message, "Limite de 1 trades AUTO atteinte aujourd'hui");

  load(R"("deals": [
      {"ticket": 1, "time": 1767780000, "entry": 1, "profit": -10},
      {"ticket": 2, "time": 1767781000, "entry": 1, "profit": 0},
      {"ticket": 3, "time": 1767782000, "entry": 1, "profit": -1}])");
  connect();
  EXPECT_TRUE(gateway->risk_guard(3.0, 3, 0).ok);
}

TEST_P(ScenarioTest, TheTwoVolumeRoundingsAndTheBrokerMaximum) {
  load(R"("symbols": [{"name": "LOTS", "bid": 110, "ask": 110, "trade_tick_size": 1, "trade_tick_value": 1,
                       "volume_min": 0.1, "volume_step": 0.1, "volume_max": 5}])",
       false, R"(, "balance": 300)");
  connect();
  EXPECT_EQ(gateway->normalize_volume("lots", 0.3), 0.3);
  EXPECT_EQ(gateway->risk_volume("lots", 110, 100, 1.0), 0.2);  // 3 at risk / 10 per lot = 0.3 raw
  EXPECT_EQ(gateway->normalize_volume("lots", 12.0), 5.0);
  // Sent above the maximum, the trade server refuses it in the pre-check.
  const Outcome out = gateway->place_market("BUY", "LOTS", 12.0, 0, 0);
  EXPECT_FALSE(out.ok);
  EXPECT_THAT(out.message, ::testing::StartsWith("Ordre refuse au precontrole: code 10014"));
}

// ---- orders ----

TEST_P(ScenarioTest, WorkedPreparationExampleThenTheOrderAndItsClose) {
  load(R"("symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "trade_stops_level": 0,
                       "filling_mode": 3}])");
  connect();
  const TradePreparation far = gateway->prepare_market_levels("buy", "xau/usd", 99.50, 2.0);
  EXPECT_EQ(far.symbol, "XAUUSD");
  EXPECT_EQ(far.side, "BUY");
  EXPECT_EQ(far.entry, 100.0);
  EXPECT_EQ(far.stop_loss, 99.5);
  EXPECT_EQ(far.take_profit, 101.0);
  // Two points under the bid of 99.98, the price the server checks a buy's stop against.
  const TradePreparation near = gateway->prepare_market_levels("BUY", "XAUUSD", 99.99, 2.0);
  EXPECT_EQ(near.stop_loss, 99.96);
  EXPECT_EQ(gateway->_filling_mode("XAUUSD"), mt5::ORDER_FILLING_IOC);  // IOC over FOK

  const Outcome placed = gateway->place_market(far.side, far.symbol, 0.10, far.stop_loss, far.take_profit);
  ASSERT_TRUE(placed.ok) << placed.message;
  EXPECT_THAT(placed.message, ::testing::MatchesRegex("BUY XAUUSD 0\\.1 lot - ticket [0-9]+ - code MT5 10009: .*"));
  const LiveSnapshot snap = gateway->snapshot();
  ASSERT_EQ(snap.positions.size(), 1u);
  const PositionView& p = snap.positions[0];
  EXPECT_EQ(p.side, "BUY");
  EXPECT_EQ(p.entry, 100.0);
  EXPECT_EQ(p.stop_loss, 99.5);
  EXPECT_EQ(p.take_profit, 101.0);
  EXPECT_EQ(position(p.ticket)->magic, MANUAL_MAGIC);

  const Outcome modified = gateway->modify_position(p.ticket, 0, 102.0);
  EXPECT_TRUE(modified.ok) << modified.message;
  EXPECT_EQ(position(p.ticket)->sl, 99.5);
  EXPECT_EQ(position(p.ticket)->tp, 102.0);

  const Outcome closed = gateway->close_position(p.ticket);
  EXPECT_TRUE(closed.ok) << closed.message;
  EXPECT_THAT(closed.message, ::testing::StartsWith("Code MT5: 10009 - "));
  EXPECT_FALSE(position(p.ticket).has_value());
  const auto history = sim->history_deals_get(kWednesdayNoon - 60, kWednesdayNoon + 60);
  ASSERT_TRUE(history.has_value());
  std::vector<mt5::Deal> deals;  // the position's own, without the opening deposit
  for (const mt5::Deal& d : *history) {
    if (d.position_id == p.ticket) deals.push_back(d);
  }
  ASSERT_EQ(deals.size(), 2u);
  EXPECT_EQ(deals[0].entry, mt5::DEAL_ENTRY_IN);
  EXPECT_EQ(deals[0].magic, MANUAL_MAGIC);
  EXPECT_EQ(deals[0].comment, "Veltrano manual trade");
  EXPECT_EQ(deals[1].entry, mt5::DEAL_ENTRY_OUT);
  EXPECT_EQ(deals[1].magic, AUTO_MAGIC);
  EXPECT_EQ(deals[1].comment, "Veltrano manual close");
}

// The terminal executes the order and its answer is lost on the way back (a timeout): the order is found
// in the terminal and reported done, never "not sent"; a refused one would have said so.
TEST_P(ScenarioTest, AnOrderWhoseAnswerIsLostIsFoundInTheTerminal) {
  // The fault is the simulator's own lost answer; behind the Expert Advisor it becomes OrderSend's failure
  // inside the terminal, answered on the link like any refusal, so there is no lost answer to look for.
  if (GetParam() == testing::Backend::Expert) GTEST_SKIP() << "no lost answer on the link";
  load(R"("symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
          "faults": [{"operation": "order_send", "after_execution": true, "count": 1,
                      "error": [-10005, "IPC timeout"]}])");
  connect();
  const Outcome placed = gateway->place_market("BUY", "XAUUSD", 1.0, 99.5, 101.0);
  ASSERT_TRUE(placed.ok) << placed.message;
  const auto open = sim->positions_get();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(placed.message, "BUY XAUUSD 1 lot - ticket " + std::to_string(open->front().ticket) +
                                " - code MT5 10009: Request executed");
  EXPECT_THAT(gateway->settle_outcomes(), ElementsAre("Ordre confirme apres la perte de sa reponse: " + placed.message));
  EXPECT_TRUE(gateway->unknown_outcomes().empty());
}

TEST_P(ScenarioTest, AStopLossHitReachesTheFiguresAndTheGuard) {
  load(R"("symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}])");
  connect();
  ASSERT_TRUE(gateway->place_market("BUY", "XAUUSD", 1.0, 99.5, 101.0).ok);
  clock.advance(1);
  sim->push_tick("XAUUSD", 99.40, 99.42);
  const LiveSnapshot snap = gateway->snapshot();
  EXPECT_TRUE(snap.positions.empty());
  const Json figures = gateway->performance_metrics(30);
  EXPECT_EQ(figures["trades"].get<double>(), 1.0);
  const double net = figures["net_profit"].get<double>();
  EXPECT_LT(net, 0.0);
  EXPECT_DOUBLE_EQ(snap.balance, 10000.0 + net);
  EXPECT_DOUBLE_EQ(figures["drawdown"].get<double>(), -net / 10000.0 * 100.0);
  // One losing deal today: a limit of one loss stops new risk.
  EXPECT_EQ(gateway->risk_guard(3.0, 1, 0).message, "1 pertes consecutives: AUTO TRADE suspendu");
}

TEST_P(ScenarioTest, FillingModeFollowsTheSymbolFlags) {
  load(R"("symbols": [{"name": "FOKONLY", "bid": 99.98, "ask": 100.0, "filling_mode": 1},
                      {"name": "NOFLAGS", "bid": 99.98, "ask": 100.0, "filling_mode": 0}])");
  connect();
  EXPECT_EQ(gateway->_filling_mode("FOKONLY"), mt5::ORDER_FILLING_FOK);
  EXPECT_TRUE(gateway->place_market("BUY", "FOKONLY", 0.1, 0, 0).ok);
  // RETURN under market execution is refused by the trade server.
  EXPECT_EQ(gateway->_filling_mode("NOFLAGS"), mt5::ORDER_FILLING_RETURN);
  EXPECT_THAT(gateway->place_market("BUY", "NOFLAGS", 0.1, 0, 0).message,
              ::testing::StartsWith("Ordre refuse au precontrole: code 10030"));
}

TEST_P(ScenarioTest, AutomaticOrdersAndTheLimitOfThreePerSymbol) {
  load(R"("symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
          "positions": [{"ticket": 11, "symbol": "XAUUSD", "type": 0, "volume": 0.1, "price_open": 99, "magic": 750024},
                        {"ticket": 12, "symbol": "XAUUSD", "type": 1, "volume": 0.1, "price_open": 99, "magic": 0}])");
  connect();
  const Outcome placed = gateway->place_market("SELL", "XAUUSD", 0.2, 0, 0, true);
  ASSERT_TRUE(placed.ok) << placed.message;
  EXPECT_EQ(gateway->auto_position_count(""), 1);
  EXPECT_TRUE(gateway->has_auto_position("xauusd"));
  const Outcome fourth = gateway->place_market("SELL", "XAUUSD", 0.2, 0, 0, true);
  EXPECT_FALSE(fourth.ok);
  EXPECT_EQ(fourth.message, "Limite de 3 positions simultanees atteinte sur cet actif");
}

TEST_P(ScenarioTest, RefusingRetcodeAndAbsentSendReachTheMessages) {
  load(R"("symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
          "retcodes": [{"operation": "order_send", "retcode": 10006, "comment": "Request rejected"}])");
  connect();
  Outcome out = gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "BUY XAUUSD 0.1 lot - code MT5 10006: Request rejected");
  EXPECT_TRUE(gateway->snapshot().positions.empty());
  sim->inject_fault({"order_send", {mt5::RES_E_INVALID_PARAMS, "Invalid \"comment\" argument"}, 1, {}, {}});
  out = gateway->place_market("BUY", "XAUUSD", 0.1, 0, 0);
  // The Expert Advisor can only answer OrderSend's MQL5 error, ERR_TRADE_SEND_FAILED, which the link maps.
  EXPECT_EQ(out.message, GetParam() == testing::Backend::Expert ? "Ordre non envoye: Invalid arguments"
                                                                : "Ordre non envoye: Invalid \"comment\" argument");
}

// The server checks a buy's stop and target against the bid and a sell's against the ask, on the tick grid:
// at the prices read while preparing, every prepared level passes its check.
TEST_P(ScenarioTest, PreparedLevelsPassTheServersStopCheckAtThePricesRead) {
  struct Row {
    const char* what;
    const char* symbol;  // the scenario's symbol entry
    const char* side;
    double invalidation;
    std::optional<double> stop;  // the prepared stop, where the row pins it
  };
  const char* v75 = R"({"name": "Volatility 75 Index", "bid": 412345.67, "ask": 412395.67})";
  const char* fx = R"({"name": "FX", "like": "EURUSD", "bid": 1.10000, "ask": 1.10016, "trade_stops_level": 10})";
  const char* quarter =
      R"({"name": "QUARTER", "digits": 2, "trade_tick_size": 0.25, "trade_stops_level": 30, "bid": 100.00, "ask": 100.25})";
  const char* half = R"({"name": "HALF", "digits": 1, "trade_tick_size": 0.5, "bid": 8123.5, "ask": 8124.0})";
  const char* eighth =
      R"({"name": "EIGHTH", "digits": 3, "trade_tick_size": 0.125, "trade_stops_level": 100, "bid": 50.000, "ask": 50.375})";
  const std::vector<Row> rows = {
      {"an invalidation 95.67 under the bid, spread 50.0 under a stops level of 100.0", v75, "BUY", 412250.00,
       412245.67},
      {"the same above the ask for a sell", v75, "SELL", 412491.34, 412495.67},
      {"a spread of 16 points over a stops level of 10", fx, "BUY", 1.09995, 1.09990},
      {"a sell's stop measured from the ask", fx, "SELL", 1.10020, 1.10026},
      {"a tick of 0.25 pulls the stop inside the minimum: one tick farther", quarter, "BUY", 99.65, 99.50},
      {"the same for a sell", quarter, "SELL", 100.60, 100.75},
      {"a tick of 0.5 on one digit", half, "BUY", 8123.4, 8123.0},
      {"a tick of 0.125 on three digits", eighth, "SELL", 50.45, 50.5},
      {"a far invalidation is kept", eighth, "BUY", 48.0, 48.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    load(std::string(R"("symbols": [)") + row.symbol + "]");
    connect();
    const std::string name = nlohmann::json::parse(row.symbol)["name"];
    const TradePreparation p = gateway->prepare_market_levels(row.side, name, row.invalidation, 2.0);
    if (row.stop) {
      EXPECT_EQ(p.stop_loss, *row.stop);
    }
    mt5::TradeRequest r;
    r.action = mt5::TRADE_ACTION_DEAL;
    r.symbol = name;
    r.volume = sim->symbol_info(name)->volume_min;
    r.type = p.side == "BUY" ? mt5::ORDER_TYPE_BUY : mt5::ORDER_TYPE_SELL;
    r.type_filling = gateway->_filling_mode(name);
    r.sl = p.stop_loss;
    r.tp = p.take_profit;
    const auto check = sim->order_check(r);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->retcode, 0) << check->comment << ": stop " << p.stop_loss << ", target " << p.take_profit;
  }
}

// An order names its symbol: a query that several names contain, or digits alone or fewer than three
// letters and digits, never picks a symbol by containment, while the analysis keeps resolving them.
TEST_P(ScenarioTest, OrdersRefuseAnAmbiguousSymbolThatTheAnalysisResolves) {
  load("", /*default_symbols=*/true);
  connect();
  EXPECT_EQ(gateway->resolve_symbol(" 5 "), "Jump 25 Index");
  EXPECT_EQ(gateway->resolve_symbol("75 Index"), "Jump 75 Index");
  EXPECT_EQ(gateway->resolve_symbol("USD"), "XAUUSD");
  for (const char* query : {" 5 ", "75", "EU", "75 Index", "jump", "USD", "Volatility", "Index"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(gateway->place_market("BUY", query, 0.01, 0, 0).message, "Symbole ambigu: precisez le nom exact");
    try {
      gateway->prepare_market_levels("BUY", query, 1.0, 2.0);
      ADD_FAILURE() << "prepared";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Symbole ambigu: precisez le nom exact");
    }
    EXPECT_EQ(gateway->order_symbol_refusal(query), "Symbole ambigu: precisez le nom exact");
  }
  EXPECT_TRUE(sim->positions_get()->empty());
  // An exact name in any spelling, or a query that one name alone contains, still trades.
  for (const auto& [query, name] : std::vector<std::pair<const char*, const char*>>{
           {"xau/usd", "XAUUSD"}, {"jump 25", "Jump 25 Index"}, {"step", "Step Index"}, {"btc", "BTCUSD"}}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(gateway->order_symbol_refusal(query), std::nullopt);
    const Outcome sent = gateway->place_market("BUY", query, sim->symbol_info(name)->volume_min, 0, 0);
    EXPECT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(sim->positions_get()->back().symbol, name);
  }
}

// ---- protection ----

constexpr const char* kProtectionSymbols =
    R"("symbols": [{"name": "EURUSD", "bid": 1.09984, "ask": 1.10000, "digits": 5, "trade_stops_level": 20},
                   {"name": "GBPUSD", "bid": 1.10250, "ask": 1.10266, "digits": 5, "trade_stops_level": 20}])";

TEST_P(ScenarioTest, WorkedProtectionExamples) {
  load(std::string(kProtectionSymbols) + R"(, "positions": [
      {"ticket": 7, "symbol": "EURUSD", "type": 1, "volume": 0.1, "price_open": 1.0999, "magic": 750024},
      {"ticket": 8, "symbol": "GBPUSD", "type": 0, "volume": 0.1, "price_open": 1.10000, "sl": 1.09800,
       "tp": 1.11000, "magic": 750025}])");
  connect();
  EXPECT_THAT(gateway->protect_profitable_positions(1.0),
              ElementsAre("SL urgence place a 1.10025 sur EURUSD #7", "break-even 1R place a 1.10004 sur GBPUSD #8"));
  EXPECT_EQ(position(7)->sl, 1.10025);
  EXPECT_EQ(position(7)->tp, 0.0);
  EXPECT_EQ(position(8)->sl, 1.10004);
  EXPECT_EQ(position(8)->tp, 1.11);  // the take profit is sent unchanged
  // Nothing more to do: the emergency stop is set and break-even is reached.
  clock.advance(120);
  EXPECT_THAT(gateway->protect_profitable_positions(1.0), IsEmpty());
}

// The gateway records which rule placed each level as the terminal accepts it: the order's own, an
// AUTO order's plan, a modification by hand, a protection pass's emergency or break-even stop. Only the
// levels an action sets change origin, and a refused action changes none.
TEST_P(ScenarioTest, EachLevelKeepsTheRuleThatPlacedIt) {
  load(std::string(kProtectionSymbols) + R"(, "positions": [
      {"ticket": 7, "symbol": "EURUSD", "type": 1, "volume": 0.1, "price_open": 1.0999, "magic": 750024},
      {"ticket": 8, "symbol": "GBPUSD", "type": 0, "volume": 0.1, "price_open": 1.10000, "sl": 1.09800,
       "tp": 1.11000, "magic": 750025}])");
  connect();
  const auto origins = [&](int64_t ticket) {
    const auto levels = gateway->level_origins(ticket);
    const auto code = [](const std::optional<LevelMark>& mark) {
      return mark ? std::string(level_origin_code(mark->origin)) + " " + format_repr(mark->price) : std::string("-");
    };
    return levels ? code(levels->stop_loss) + " / " + code(levels->take_profit) : std::string("none");
  };
  EXPECT_EQ(origins(8), "none");  // opened elsewhere, never touched here

  const std::vector<ProtectionStep> steps = gateway->protect_positions(1.0);
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].message, "SL urgence place a 1.10025 sur EURUSD #7");
  ASSERT_TRUE(steps[0].placed);
  EXPECT_EQ(steps[0].placed->ticket, 7);
  EXPECT_EQ(steps[0].placed->stop_loss->origin, LevelOrigin::Emergency);
  EXPECT_FALSE(steps[0].placed->take_profit);
  EXPECT_EQ(origins(7), "emergency_stop 1.10025 / -");
  EXPECT_EQ(origins(8), "break_even 1.10004 / -");

  ASSERT_TRUE(gateway->place_market("BUY", "EURUSD", 0.1, 1.0990, 1.1020, false).ok);
  const int64_t manual = sim->positions_get()->back().ticket;
  EXPECT_EQ(origins(manual), "order 1.099 / order 1.102");
  ASSERT_TRUE(gateway->place_market("SELL", "GBPUSD", 0.1, 1.1040, 0, true).ok);
  EXPECT_EQ(origins(sim->positions_get()->back().ticket), "auto_plan 1.104 / -");
  ASSERT_TRUE(gateway->place_market("BUY", "EURUSD", 0.1, 0, 0, false).ok);
  EXPECT_EQ(origins(sim->positions_get()->back().ticket), "none");

  // A new stop by hand; the target keeps its origin (0 keeps the level).
  ASSERT_TRUE(gateway->modify_position(manual, 1.0985, 0).ok);
  EXPECT_EQ(origins(manual), "user 1.0985 / order 1.102");
  ASSERT_TRUE(gateway->modify_position(7, 0, 1.0950).ok);
  EXPECT_EQ(origins(7), "emergency_stop 1.10025 / user 1.095");
  // A stop above a buy's price is refused, and the record stays.
  EXPECT_FALSE(gateway->modify_position(manual, 1.2000, 0).ok);
  EXPECT_EQ(origins(manual), "user 1.0985 / order 1.102");
}

TEST_P(ScenarioTest, WaitingMessageOnceAndAgainAfterReEnabling) {
  load(std::string(kProtectionSymbols) + R"(, "terminal": {"trade_allowed": false}, "positions": [
      {"ticket": 7, "symbol": "EURUSD", "type": 1, "volume": 0.1, "price_open": 1.0999}])");
  connect();
  const char* waiting = "Protection en attente: activez Algo Trading dans MT5";
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(waiting));
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  sim->set_trade_allowed(true);
  sim->queue_retcode("order_send", mt5::TRADE_RETCODE_INVALID_STOPS, "Invalid stops");
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("Protection 7 refusee: code 10016 - Invalid stops"));
  sim->set_trade_allowed(false);
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre(waiting));
  sim->set_trade_allowed(true);
  // The refused ticket is held back 60 seconds from its request, then protected.
  clock.advance(59);
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  EXPECT_EQ(position(7)->sl, 0.0);
  clock.advance(1);
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("SL urgence place a 1.10025 sur EURUSD #7"));
  EXPECT_EQ(position(7)->sl, 1.10025);
}

// A stops level so large that the emergency stop would lie at or below zero: nothing is sent, the position
// stays unprotected and the journal says why once, until the price makes room for the stop.
TEST_P(ScenarioTest, AnEmergencyStopAtOrBelowZeroIsNeverSentAndSaidOnce) {
  load(R"("symbols": [{"name": "LOW", "digits": 2, "trade_stops_level": 2400, "bid": 5.00, "ask": 5.02}],
          "positions": [{"ticket": 7, "symbol": "LOW", "type": 0, "volume": 0.1, "price_open": 5.0}])");
  connect();
  EXPECT_THAT(gateway->protect_profitable_positions(),
              ElementsAre("SL urgence impossible sur LOW #7: niveau -25.0 nul ou negatif, position sans stop"));
  EXPECT_EQ(position(7)->sl, 0.0);
  clock.advance(120);
  EXPECT_THAT(gateway->protect_profitable_positions(), IsEmpty());
  sim->push_tick("LOW", 100.00, 100.02);
  EXPECT_THAT(gateway->protect_profitable_positions(), ElementsAre("SL urgence place a 70.0 sur LOW #7"));
  EXPECT_EQ(position(7)->sl, 70.0);
}

// Protection levels go on the tick grid as prepared orders do: with a tick of 0.25 the emergency stop
// 1.25 minimum distances away (99.875) would be a tie to 100.00, at the price, and moves one tick farther.
TEST_P(ScenarioTest, EmergencyStopsOnATickGridOfAQuarter) {
  load(R"("symbols": [{"name": "QUARTER", "digits": 2, "trade_tick_size": 0.25, "bid": 100.00, "ask": 100.25}],
          "positions": [{"ticket": 7, "symbol": "QUARTER", "type": 0, "volume": 0.1, "price_open": 100.0},
                        {"ticket": 8, "symbol": "QUARTER", "type": 1, "volume": 0.1, "price_open": 100.0}])");
  connect();
  EXPECT_THAT(gateway->protect_profitable_positions(),
              ElementsAre("SL urgence place a 99.75 sur QUARTER #7", "SL urgence place a 100.5 sur QUARTER #8"));
  EXPECT_EQ(position(7)->sl, 99.75);
  EXPECT_EQ(position(8)->sl, 100.5);
}

const testing::Backend kBackends[] = {testing::Backend::Direct, testing::Backend::Link,
                                     testing::Backend::LinkLatency15, testing::Backend::LinkVersion1
#ifdef VELTRANO_WITH_EXPERT
                                     , testing::Backend::Expert
#endif
};
INSTANTIATE_TEST_SUITE_P(Backends, ScenarioTest,
                         ::testing::ValuesIn(kBackends),
                         testing::backend_name);

}  // namespace
}  // namespace veltrano
