// Trade management through the dispatcher, against a simulated trade server with exact prices: pending
// orders (refusals, the grid, a drag, a fill through a gap, expiry), partial closes fitted to the step,
// basket closes with one refused ticket, rules that move a stop and survive a restart, price alerts
// and the rule set for new manual orders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/recording_alerts.h"
#include "support/temp_folder.h"
#include "terminal_sim/simulated_terminal.h"
#include "tester/forwarding_terminal.h"

namespace veltrano {
namespace {

constexpr double kWednesdayNoon = 1767787200.0;  // 2026-01-07 12:00 UTC: forex open

// EURUSD holds still at 1.10000 / 1.10010 until a tick moves it (stops level 10 points); MINLOT has a
// minimum of 0.1 lot on a step of 0.01.
const char* const kScenario = R"({"server": "Veltrano-Demo", "default_symbols": false,
 "account": {"login": 5001, "password": "demo", "balance": 100000},
 "symbols": [
  {"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "trade_stops_level": 10, "filling_mode": 2},
  {"name": "MINLOT", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "volume_min": 0.1, "volume_step": 0.01,
   "filling_mode": 2},
  {"name": "Volatility 75 Index", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "filling_mode": 2}
 ]})";

class TradeManagementApi : public ::testing::Test {
 protected:
  TradeManagementApi() : clock(kWednesdayNoon) {
    sim = sim::SimulatedTerminal::from_scenario_json(clock, kScenario);
    start();
  }
  ~TradeManagementApi() override { stop(); }

  // A program start on the same folders and the same simulated account.
  void start() {
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    deps.management_folder = folder.path() / "state";
    if (recording) deps.alerts = recording;
    deps.engines.strategy = [this](const std::string&, const MarketMap&) { return plan; };
    deps.engines.engine = [](const std::string&, const MarketMap&) { return EngineView{}; };
    deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      return std::make_unique<MT5Gateway>(std::make_unique<tester::ForwardingTerminal>(*sim), c);
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), false);
    dispatcher = std::make_unique<Dispatcher>(*api);
    const Json connected = call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                               {"login", 5001}, {"password", "demo"}}}));
    ASSERT_TRUE(connected.value("connected", false)) << connected.dump();
  }
  void stop() {
    dispatcher.reset();
    if (api) api->shutdown();
    api.reset();
  }

  // Set before a start() to record what the API tells the alerts.
  std::shared_ptr<testing::RecordingAlerts> recording;

  Json call(const std::string& name, const Json& args = Json::array()) {
    const Json envelope = dispatcher->call(name, args);
    EXPECT_TRUE(envelope["ok"]) << name << ": " << envelope.dump();
    return envelope.value("result", Json());
  }

  int64_t open(const std::string& symbol, const std::string& side, double volume, double sl = 0.0) {
    const Json placed = call("place_order", Json::array({side, symbol, volume, sl, 0.0}));
    EXPECT_TRUE(placed["ok"]) << placed.dump();
    const auto positions = *sim->positions_get({});
    return positions.back().ticket;
  }

  mt5::Position position(int64_t ticket) {
    const auto found = *sim->positions_get(mt5::PositionFilter{std::nullopt, ticket});
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? mt5::Position{} : found.front();
  }

  static std::string logs_of(const Json& snapshot) {
    std::string out;
    for (const Json& line : snapshot["logs"]) out += line.get<std::string>() + "\n";
    return out;
  }

  veltrano::testing::TempFolder folder;
  ManualClock clock;
  PlanView plan;  // what the strategy answers AUTO: no trade unless a test says otherwise
  std::unique_ptr<sim::SimulatedTerminal> sim;
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};

Json pending(const std::string& type, double price, double sl = 0.0, double tp = 0.0, double volume = 0.1) {
  return Json{{"type", type}, {"symbol", "EURUSD"}, {"volume", volume}, {"price", price},
              {"stop_loss", sl},  {"take_profit", tp}};
}

TEST_F(TradeManagementApi, PendingOrdersAreRefusedBeforeSendingWithTheRuleTheyBreak) {
  struct Case {
    const char* what;
    Json request;
    const char* says;
  };
  Json past = pending("BUY_LIMIT", 1.099);
  past["expiry"] = "DATE";
  past["expiration"] = static_cast<int64_t>(kWednesdayNoon) - 60;
  const std::vector<Case> cases = {
      {"a buy limit above the ask", pending("BUY_LIMIT", 1.1005), "Prix limite du mauvais cote du prix actuel"},
      {"a sell stop above the bid", pending("SELL_STOP", 1.1005), "Prix stop du mauvais cote du prix actuel"},
      {"a buy stop within the stops level", pending("BUY_STOP", 1.10015), "trop proche du prix actuel: distance minimale 10"},
      {"a buy limit with its stop above it", pending("BUY_LIMIT", 1.099, 1.0995), "SL et TP incoherents"},
      {"a sell limit with its target too close", pending("SELL_LIMIT", 1.101, 0, 1.10095), "Stop ou objectif trop proche"},
      {"a volume below the minimum", pending("BUY_LIMIT", 1.099, 0, 0, 0.004), "Volume inferieur au minimum du broker: 0.01"},
      {"an expiry already past", past, "Date d'expiration absente ou deja passee"},
      {"a market type", pending("BUY", 1.099), "Type d'ordre en attente invalide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json placed = call("place_pending", Json::array({c.request}));
    EXPECT_FALSE(placed["ok"]);
    EXPECT_NE(placed["message"].get<std::string>().find(c.says), std::string::npos) << placed.dump();
    const Json preview = call("pending_preview", Json::array({c.request}));
    EXPECT_FALSE(preview["allowed"]) << preview.dump();
  }
  EXPECT_TRUE(sim->orders_get({})->empty());
}

TEST_F(TradeManagementApi, ALimitOrderIsPreviewedPlacedDraggedAndFilledThroughAGap) {
  // Off the grid by a fraction of a point: sent on it.
  const Json request = pending("BUY_LIMIT", 1.0990004, 1.0980, 1.1010);
  const Json preview = call("pending_preview", Json::array({request}));
  ASSERT_TRUE(preview["allowed"]) << preview.dump();
  EXPECT_DOUBLE_EQ(preview["request"]["price"].get<double>(), 1.099);
  EXPECT_GT(preview["margin"].get<double>(), 0.0);
  // 100 points of 0.00001 at 1 USD a point for 0.1 lot (the tick value of 1 per lot and tick).
  EXPECT_GT(preview["risk_money"].get<double>(), 0.0);

  const Json placed = call("place_pending", Json::array({request}));
  ASSERT_TRUE(placed["ok"]) << placed.dump();
  Json snap = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(snap["pending_orders"].size(), 1u);
  const int64_t ticket = snap["pending_orders"][0]["ticket"].get<int64_t>();
  EXPECT_EQ(snap["pending_orders"][0]["type"], "BUY_LIMIT");

  // The chart's drag: a new trigger, the levels kept.
  const Json moved = call("modify_pending", Json::array({Json{{"ticket", ticket}, {"price", 1.0995}}}));
  ASSERT_TRUE(moved["ok"]) << moved.dump();
  const auto held = *sim->orders_get(mt5::OrderFilter{std::nullopt, ticket});
  ASSERT_EQ(held.size(), 1u);
  EXPECT_DOUBLE_EQ(held[0].price_open, 1.0995);
  EXPECT_DOUBLE_EQ(held[0].sl, 1.098);

  // A manual pending order counts for AUTO as a manual position on its symbol.
  MT5Gateway watcher(std::make_unique<tester::ForwardingTerminal>(*sim), clock);
  EXPECT_EQ(watcher.manual_position_count("EURUSD"), 1);

  // The price gaps through the trigger: the order fills at the next price.
  sim->push_tick("EURUSD", 1.0990, 1.0991);
  snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_TRUE(snap["pending_orders"].empty());
  const std::string logs = logs_of(snap);
  EXPECT_NE(logs.find("Ordre en attente " + std::to_string(ticket) + " BUY_LIMIT EURUSD 0.1 lot execute: "
                      "declenchement 1.0995, execution 1.0991"),
            std::string::npos)
      << logs;
  ASSERT_EQ(sim->positions_get({})->size(), 1u);
}

TEST_F(TradeManagementApi, AnOrderFilledBeforeTheNextRefreshIsStillJournalled) {
  (void)call("snapshot", Json::array({"EURUSD"}));
  ASSERT_TRUE(call("place_pending", Json::array({pending("BUY_STOP", 1.1010)}))["ok"]);
  sim->push_tick("EURUSD", 1.1012, 1.1013);  // through the trigger before any refresh saw the order
  const Json snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_NE(logs_of(snap).find("BUY_STOP EURUSD 0.1 lot execute: declenchement 1.101, execution 1.1013"),
            std::string::npos)
      << logs_of(snap);
}

TEST_F(TradeManagementApi, ADayOrderExpiresAndIsJournalled) {
  Json request = pending("SELL_LIMIT", 1.1050);
  request["expiry"] = "TODAY";
  ASSERT_TRUE(call("place_pending", Json::array({request}))["ok"]);
  (void)call("snapshot", Json::array({"EURUSD"}));
  clock.advance(13 * 3600.0);
  sim->push_tick("EURUSD", 1.1001, 1.1002);
  const Json snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_TRUE(snap["pending_orders"].empty());
  EXPECT_NE(logs_of(snap).find("SELL_LIMIT EURUSD 0.1 lot expire"), std::string::npos) << logs_of(snap);
}

TEST_F(TradeManagementApi, PartialClosesAreFittedToTheStepAndNeverLeaveLessThanTheMinimum) {
  struct Case {
    const char* what;
    const char* symbol;
    double volume;
    double close_volume;
    double close_percent;
    double left;  // 0: the position is closed
    const char* says;
  };
  const std::vector<Case> cases = {
      {"half by percent", "EURUSD", 0.2, 0, 50, 0.1, "0.1 lot sur 0.2"},
      {"a volume off the step goes down to it", "EURUSD", 0.1, 0.033, 0, 0.07, "0.03 lot sur 0.1"},
      {"a rest below the minimum closes all", "MINLOT", 0.15, 0, 50, 0,
       "le reste de 0.05 lot serait sous le minimum de 0.1 lot"},
      {"a share below the minimum is raised to it", "MINLOT", 0.2, 0.05, 0, 0.1, "porte au minimum de 0.1 lot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t ticket = open(c.symbol, "BUY", c.volume);
    const Json closed = call("close_partial", Json::array({ticket, c.close_volume, c.close_percent}));
    EXPECT_TRUE(closed["ok"]) << closed.dump();
    EXPECT_NE(closed["message"].get<std::string>().find(c.says), std::string::npos) << closed.dump();
    const auto left = *sim->positions_get(mt5::PositionFilter{std::nullopt, ticket});
    if (c.left == 0) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_NEAR(left[0].volume, c.left, 1e-9);
      (void)call("close_position", Json::array({ticket}));
    }
  }
  const Json refused = call("close_partial", Json::array({open("EURUSD", "BUY", 0.1), 0, 150}));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["message"], "Fermeture partielle: un volume ou une part entre 0 et 100 % est attendu");
}

TEST_F(TradeManagementApi, ABasketCloseGoesOnPastARefusedTicketAndListsEachOutcome) {
  const int64_t first = open("EURUSD", "BUY", 0.1);
  const int64_t second = open("EURUSD", "SELL", 0.1);
  const int64_t third = open("MINLOT", "BUY", 0.1);
  sim->push_tick("EURUSD", 1.1010, 1.1011);  // the buy wins, the sell loses
  sim->push_tick("MINLOT", 1.1010, 1.1011);

  const Json winning = call("basket_preview", Json::array({"winning"}));
  EXPECT_EQ(winning["count"], 2);
  EXPECT_EQ(winning["tickets"], Json::array({first, third}));
  EXPECT_GT(winning["profit"].get<double>(), 0.0);
  const Json losing = call("basket_preview", Json::array({"losing"}));
  EXPECT_EQ(losing["tickets"], Json::array({second}));
  const Json of_symbol = call("basket_preview", Json::array({"symbol", "eurusd"}));
  EXPECT_EQ(of_symbol["count"], 2);
  EXPECT_NEAR(of_symbol["volume"].get<double>(), 0.2, 1e-9);
  const Json all = call("basket_preview", Json::array({"all"}));
  ASSERT_EQ(all["count"], 3);

  // The first close is refused by the server; the two others go through all the same.
  sim->queue_retcode("order_send", mt5::TRADE_RETCODE_REJECT, "Request rejected");
  const Json closed = call("close_basket", Json::array({"all", "", all["tickets"]}));
  EXPECT_FALSE(closed["ok"]);
  EXPECT_EQ(closed["closed"], 2);
  EXPECT_EQ(closed["failed"], 1);
  ASSERT_EQ(closed["results"].size(), 3u);
  EXPECT_EQ(closed["results"][0]["ticket"], first);
  EXPECT_FALSE(closed["results"][0]["ok"]);
  EXPECT_TRUE(closed["results"][1]["ok"]);
  EXPECT_TRUE(closed["results"][2]["ok"]);
  const auto left = *sim->positions_get({});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ticket, first);
  const Json journal = call("journal");
  std::string text;
  for (const Json& line : journal["lines"]) text += line["text"].get<std::string>() + "\n";
  EXPECT_NE(text.find("Cloture groupee #" + std::to_string(first) + " EURUSD refusee"), std::string::npos) << text;
  EXPECT_NE(text.find("Cloture groupee #" + std::to_string(third) + " MINLOT: "), std::string::npos) << text;
}

TEST_F(TradeManagementApi, ATrailingStopMovesAtEachPassAndResumesAfterARestart) {
  const int64_t ticket = open("EURUSD", "BUY", 0.1, 1.0990);
  const Json rules = Json{{"trailing", {{"mode", "points"}, {"distance_points", 30}, {"step_points", 5}}},
                          {"break_even", {{"trigger", {{"unit", "R"}, {"at", 1}}}, {"offset_points", 5}}}};
  const Json set = call("set_management", Json::array({ticket, rules}));
  ASSERT_TRUE(set["ok"]) << set.dump();
  EXPECT_DOUBLE_EQ(set["rules"]["initial_sl"].get<double>(), 1.099);

  sim->push_tick("EURUSD", 1.1005, 1.1006);
  Json snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_NEAR(position(ticket).sl, 1.1002, 1e-9) << logs_of(snap);
  EXPECT_NE(logs_of(snap).find("Stop suiveur"), std::string::npos) << logs_of(snap);
  ASSERT_EQ(snap["managed"].size(), 1u);
  EXPECT_EQ(snap["managed"][0]["ticket"], ticket);

  // A restart in the middle of the move: the rules come back from the state folder.
  stop();
  start();
  sim->push_tick("EURUSD", 1.1020, 1.1021);
  snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_NEAR(position(ticket).sl, 1.1017, 1e-9) << logs_of(snap);
  // A move of less than the step is not sent; a stop never loosens.
  sim->push_tick("EURUSD", 1.10203, 1.10213);
  (void)call("snapshot", Json::array({"EURUSD"}));
  EXPECT_NEAR(position(ticket).sl, 1.1017, 1e-9);
  sim->push_tick("EURUSD", 1.1018, 1.1019);
  (void)call("snapshot", Json::array({"EURUSD"}));
  EXPECT_NEAR(position(ticket).sl, 1.1017, 1e-9);

  ASSERT_TRUE(call("clear_management", Json::array({ticket}))["ok"]);
  EXPECT_TRUE(call("management_rules")["rules"].empty());
}

TEST_F(TradeManagementApi, AStopTheRulesMoveIsToldToTheAlertsAsTheTrailingStops) {
  stop();
  recording = std::make_shared<testing::RecordingAlerts>();
  start();
  const int64_t ticket = open("EURUSD", "BUY", 0.1, 1.0990);
  const Json rules = Json{{"trailing", {{"mode", "points"}, {"distance_points", 30}, {"step_points", 5}}}};
  ASSERT_TRUE(call("set_management", Json::array({ticket, rules}))["ok"]);
  (void)call("snapshot", Json::array({"EURUSD"}));
  recording->take();
  sim->push_tick("EURUSD", 1.1005, 1.1006);
  (void)call("snapshot", Json::array({"EURUSD"}));
  std::vector<alerts::Event> moves;
  for (const auto& e : recording->take()) {
    if (e.kind == alerts::EventKind::stop_moved) moves.push_back(e);
  }
  // Once, as the trailing stop's, not a second time as a stop the watch saw change.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].mover, "trailing");
  EXPECT_EQ(moves[0].ticket, ticket);
  EXPECT_EQ(moves[0].symbol, "EURUSD");
  EXPECT_NEAR(moves[0].old_stop, 1.0997, 1e-9);  // where the first pass put it, 30 points under 1.1000
  EXPECT_NEAR(moves[0].stop, 1.1002, 1e-9);
}

TEST_F(TradeManagementApi, RulesThatCannotApplyAreRefusedWithTheirReason) {
  const int64_t without_stop = open("EURUSD", "BUY", 0.1);
  // The emergency stop of the protection pass would be set by a snapshot; the rule is set before it.
  const Json refused = call("set_management", Json::array({without_stop, Json{{"break_even", {{"trigger", {{"unit", "R"}, {"at", 1}}}}}}}));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_NE(refused["message"].get<std::string>().find("Regle de gestion invalide: un break-even en R demande le stop "
                                                       "initial"),
            std::string::npos)
      << refused.dump();
  const Json unknown = call("set_management", Json::array({987654321, Json{{"trailing", {{"distance_points", 30}}}}}));
  EXPECT_EQ(unknown["message"], "Position introuvable ou deja fermee");
}

TEST_F(TradeManagementApi, DamagedFilesAreReportedAndLeftAsTheyAre) {
  stop();
  const auto state = folder.path() / "state";
  std::filesystem::create_directories(state);
  const std::string broken = "{\"format\": 1, \"positions\": [";
  for (const char* name : {"trade-management.json", "price-alerts.json"}) {
    std::ofstream(state / name) << broken;
  }
  start();
  const Json listed = call("management_rules");
  EXPECT_NE(listed["message"].get<std::string>().find("est endommage"), std::string::npos) << listed.dump();
  const int64_t ticket = open("EURUSD", "BUY", 0.1, 1.0990);
  const Json refused = call("set_management", Json::array({ticket, Json{{"trailing", {{"distance_points", 30}}}}}));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_NE(refused["message"].get<std::string>().find("il est laisse tel quel"), std::string::npos);
  EXPECT_FALSE(call("add_price_alert", Json::array({"EURUSD", "above", 1.2}))["ok"]);
  const std::string logs = logs_of(call("snapshot", Json::array({"EURUSD"})));
  EXPECT_NE(logs.find("Le fichier des regles de gestion"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Le fichier des alertes de prix"), std::string::npos) << logs;
  for (const char* name : {"trade-management.json", "price-alerts.json"}) {
    std::ifstream in(state / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken) << name;
  }
}

TEST_F(TradeManagementApi, AnAlertWhoseFileCannotBeWrittenEndsNoRefresh) {
  ASSERT_TRUE(call("add_price_alert", Json::array({"EURUSD", "above", 1.1010}))["ok"]);
  // The temporary file of the atomic write cannot be made: a folder holds its name.
  std::filesystem::create_directories(folder.path() / "state" / "price-alerts.json.tmp" / "x");
  sim->push_tick("EURUSD", 1.1012, 1.1013);
  for (int pass = 0; pass < 2; ++pass) {
    const Json envelope = dispatcher->call("snapshot", Json::array({"EURUSD"}));
    ASSERT_TRUE(envelope["ok"]) << envelope.dump();
    const std::string logs = logs_of(envelope["result"]);
    // Told at the first pass only, while the failure lasts.
    EXPECT_EQ(logs.find("Alertes de prix en attente") != std::string::npos, pass == 0) << logs;
  }
  std::filesystem::remove_all(folder.path() / "state" / "price-alerts.json.tmp");
  const Json snap = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(snap["alert_events"].size(), 1u);
}

TEST_F(TradeManagementApi, APriceAlertFiresOnceThenAgainAfterMovingBackAndSurvivesARestart) {
  const Json added = call("add_price_alert", Json::array({"EURUSD", "above", 1.1010, 50}));
  ASSERT_TRUE(added["ok"]) << added.dump();
  Json snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_TRUE(snap["alert_events"].empty());

  sim->push_tick("EURUSD", 1.1012, 1.1013);
  snap = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(snap["alert_events"].size(), 1u);
  EXPECT_EQ(snap["alert_events"][0]["message"], "Alerte de prix 1: EURUSD au-dessus de 1.10100 (prix 1.10120)");
  EXPECT_NE(logs_of(snap).find("Alerte de prix 1: EURUSD"), std::string::npos);
  // Still above: no second firing; back by less than 50 points: not re-armed yet.
  sim->push_tick("EURUSD", 1.1013, 1.1014);
  sim->push_tick("EURUSD", 1.1008, 1.1009);
  (void)call("snapshot", Json::array({"EURUSD"}));
  sim->push_tick("EURUSD", 1.1011, 1.1012);
  snap = call("snapshot", Json::array({"EURUSD"}));
  EXPECT_EQ(snap["alert_events"].size(), 1u);

  stop();
  start();
  ASSERT_EQ(call("price_alerts")["alerts"].size(), 1u);
  sim->push_tick("EURUSD", 1.1004, 1.1005);  // 60 points back: armed again
  (void)call("snapshot", Json::array({"EURUSD"}));
  sim->push_tick("EURUSD", 1.1015, 1.1016);
  snap = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(snap["alert_events"].size(), 1u);
  EXPECT_EQ(snap["price_alerts"][0]["fired_count"], 2);
  EXPECT_TRUE(call("remove_price_alert", Json::array({1}))["ok"]);
  EXPECT_TRUE(call("price_alerts")["alerts"].empty());
}

TEST_F(TradeManagementApi, TheDefaultRuleSetGoesOnNewManualOrdersOnly) {
  const int64_t before = open("EURUSD", "BUY", 0.1, 1.0990);
  const Json defaults = Json{{"break_even", {{"trigger", {{"unit", "points"}, {"at", 50}}}, {"offset_points", 5}}}};
  ASSERT_TRUE(call("set_default_management", Json::array({defaults}))["ok"]);
  const int64_t after = open("EURUSD", "BUY", 0.1, 1.0990);
  const Json listed = call("management_rules");
  ASSERT_EQ(listed["rules"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["rules"][0]["ticket"], after);
  EXPECT_NE(after, before);
  EXPECT_DOUBLE_EQ(listed["rules"][0]["rules"]["initial_sl"].get<double>(), 1.099);
  // Kept across a restart, and switched off with null.
  stop();
  start();
  EXPECT_FALSE(call("management_rules")["defaults"].is_null());
  ASSERT_TRUE(call("set_default_management", Json::array({nullptr}))["ok"]);
  EXPECT_TRUE(call("management_rules")["defaults"].is_null());
}

TEST_F(TradeManagementApi, AutoTakesAShareAtTheFirstTargetAndLeavesTheRestToTheSecondAtBreakEven) {
  // Off by default: the money management names the share.
  EXPECT_EQ(call("risk_settings")["settings"]["auto_tp1_percent"], 0.0);
  const Json saved = call("update_risk_settings", Json::array({Json{{"max_auto_volume", 0.2}, {"auto_tp1_percent", 50}}}));
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  EXPECT_FALSE(call("update_risk_settings", Json::array({Json{{"auto_tp1_percent", 100}}}))["ok"]);
  plan.signal = "BUY";
  plan.confidence = 100;
  plan.entry = 1.1001;
  plan.invalidation = 1.0990;
  plan.take_profits = {1.1012, 1.1023};
  plan.reasons = {"BUY"};
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({true}))["ok"]);
  ASSERT_TRUE(api->tick_worker_once());
  const auto opened = *sim->positions_get({});
  ASSERT_EQ(opened.size(), 1u) << call("journal").dump();
  const mt5::Position auto_position = opened[0];
  EXPECT_NEAR(auto_position.volume, 0.2, 1e-9);
  EXPECT_NEAR(auto_position.tp, 1.1023, 1e-9);
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({false}))["ok"]);

  // The first target (rescaled to the prepared levels, here the same) is reached: half goes, the rest
  // waits for the second with its stop at the entry.
  sim->push_tick("Volatility 75 Index", 1.1013, 1.1014);
  const Json snap = call("snapshot", Json::array({"EURUSD"}));
  const mt5::Position rest = position(auto_position.ticket);
  EXPECT_NEAR(rest.volume, 0.1, 1e-9) << logs_of(snap);
  // At break-even or beyond (AUTO's own protection may already have put it just past the entry).
  EXPECT_GE(rest.sl, auto_position.price_open - 1e-9) << logs_of(snap);
  EXPECT_NE(logs_of(snap).find("Prise partielle 1 au TP1 1.10120: 0.1 lot sur 0.2"), std::string::npos);
  EXPECT_NEAR(rest.tp, 1.1023, 1e-9);
  // Kept in broker.json beside the other settings.
  EXPECT_EQ(call("saved_account")["settings"]["auto_tp1_percent"], 50.0);
}

}  // namespace
}  // namespace veltrano
