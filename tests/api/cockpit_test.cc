// The order ticket, the chart's older bars, the day's budget, the account state and the event journal,
// end to end through the dispatcher against the simulated terminal behind the real MT5 gateway; the
// fake gateway forces what the simulator does not do on command (MT4, unreadable figures).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/api_fixture.h"
#include "api/dispatcher.h"
#include "common/format.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using ::testing::HasSubstr;

class CockpitOnSimulator : public ::testing::Test {
 protected:
  CockpitOnSimulator() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    deps.journal_folder = folder.path() / "journal";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      sim::SimSettings settings;
      settings.fast_password_hash = true;
      auto terminal = std::make_unique<sim::SimulatedTerminal>(c, settings);
      sim = terminal.get();
      return std::make_unique<MT5Gateway>(std::move(terminal), c);
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher = std::make_unique<Dispatcher>(*api);
  }

  Json call(const std::string& name, Json args = Json::array()) { return successful_call(*dispatcher, name, args); }

  void connect() {
    const Json result = call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                          {"login", 5001}, {"password", "demo"}}}));
    ASSERT_TRUE(result.value("connected", false)) << result.dump();
  }

  Json preview(Json request) { return call("order_preview", Json::array({std::move(request)})); }

  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC: every market open
  sim::SimulatedTerminal* sim = nullptr;  // owned by the API's gateway
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(CockpitOnSimulator, DisconnectedOperationsRefuseAndTheJournalStillAnswers) {
  const Json refused = Json{{"ok", false}, {"message", "Compte deconnecte"}};
  EXPECT_EQ(call("symbol_quote", Json::array({"EURUSD"})), refused);
  EXPECT_EQ(call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}}})),
            refused);
  EXPECT_EQ(call("chart_history", Json::array({"EURUSD"})), refused);
  EXPECT_EQ(call("day_budget"), refused);
  EXPECT_EQ(call("trade_history"), refused);
  EXPECT_EQ(call("account_state"), refused);
  const Json journal = call("journal");
  EXPECT_TRUE(journal["ok"]);
  EXPECT_EQ(journal["lines"], Json::array());
  EXPECT_EQ(journal["file_error"], "");
}

TEST_F(CockpitOnSimulator, QuoteShowsTheTicketsPricesAndRules) {
  connect();
  const Json q = call("symbol_quote", Json::array({"eurusd"}));
  ASSERT_TRUE(q["ok"]) << q.dump();
  EXPECT_EQ(q["symbol"], "EURUSD");
  const double bid = q["bid"], ask = q["ask"], point = q["point"];
  EXPECT_GT(ask, bid);
  EXPECT_EQ(q["digits"], 5);
  EXPECT_DOUBLE_EQ(point, 0.00001);
  EXPECT_NEAR(q["spread"].get<double>(), ask - bid, 1e-9);
  EXPECT_EQ(q["spread_points"].get<double>(), std::round((ask - bid) / point));
  EXPECT_DOUBLE_EQ(q["volume_min"].get<double>(), 0.01);
  EXPECT_DOUBLE_EQ(q["volume_step"].get<double>(), 0.01);
  EXPECT_EQ(q["emergency_stop_points"], 12.5);  // 1.25 x the 10-point floor
  EXPECT_TRUE(q["algo_trading"]);
  EXPECT_EQ(call("symbol_quote", Json::array({"NOPE"})),
            (Json{{"ok", false}, {"message", "Symbole introuvable dans MT5"}}));
}

TEST_F(CockpitOnSimulator, PreviewPreparesLevelsInEveryUnitAndTheOrderItPassesIsAccepted) {
  connect();
  const Json p = preview(Json{{"side", "buy"},         {"symbol", "EURUSD"},     {"volume", "0.105"},
                              {"stop_loss", 200},      {"stop_unit", "points"},  {"take_profit", 40},
                              {"target_unit", "money"}});
  ASSERT_TRUE(p["ok"]) << p.dump();
  ASSERT_TRUE(p["allowed"]) << p.dump();
  EXPECT_EQ(p["message"], "Ordre accepte au precontrole MT5");
  EXPECT_EQ(p["side"], "BUY");
  EXPECT_DOUBLE_EQ(p["volume"].get<double>(), 0.1);
  EXPECT_EQ(p["warnings"], Json::array({"Volume ajuste au pas du broker: 0.1 lot"}));
  const double entry = p["entry"], point = p["quote"]["point"], tick_value = p["quote"]["tick_value"];
  EXPECT_EQ(entry, p["quote"]["ask"].get<double>());
  EXPECT_NEAR(p["stop_loss"].get<double>(), entry - 200 * point, 1e-9);
  EXPECT_EQ(p["stop_points"], 200.0);
  // 40 of money at 0.1 lot: whole ticks of tick_value x 0.1, never more than typed.
  const double reward = p["reward_money"];
  EXPECT_LE(reward, 40.0 + 1e-9);
  EXPECT_GT(reward, 40.0 - tick_value * 0.1 - 1e-9);
  EXPECT_NEAR(p["risk_money"].get<double>(), 200 * tick_value * 0.1, 1e-6);
  EXPECT_NEAR(p["risk_percent"].get<double>(), p["risk_money"].get<double>() / p["equity"].get<double>() * 100, 1e-3);
  EXPECT_NEAR(p["reward_risk"].get<double>(), p["target_points"].get<double>() / 200.0, 0.01);
  EXPECT_GT(p["margin"].get<double>(), 0.0);
  EXPECT_LT(p["margin_free_after"].get<double>(), p["equity"].get<double>());
  EXPECT_EQ(p["check_code"], 0);
  EXPECT_EQ(p["currency"], "USD");

  const Json sent = call("place_order", Json::array({"BUY", "EURUSD", p["volume"], p["stop_loss"], p["take_profit"]}));
  EXPECT_TRUE(sent["ok"]) << sent.dump();
  const Json journal = call("journal");
  ASSERT_FALSE(journal["lines"].empty());
  const Json& last = journal["lines"].back();
  EXPECT_EQ(last["source"], "ORDRE");
  EXPECT_EQ(last["text"], "Ordre manuel: " + sent["message"].get<std::string>());
}

TEST_F(CockpitOnSimulator, PreviewNamesTheRefusingRule) {
  connect();
  const Json base = Json{{"side", "SELL"}, {"symbol", "EURUSD"}, {"volume", 0.1}};
  struct Row {
    const char* name;
    Json change;
    std::function<void(sim::SimulatedTerminal&)> arrange;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"below the minimum volume", Json{{"volume", 0.004}}, nullptr, "Volume inferieur au minimum du broker: 0.01 lot"},
      {"stop on the wrong side", Json{{"stop_loss", 1.0}}, nullptr, "SL et TP incoherents avec le prix actuel"},
      {"negative distance", Json{{"stop_loss", -5}, {"stop_unit", "points"}}, nullptr, "Parametres d'ordre invalides"},
      {"Algo Trading off", Json::object(), [](sim::SimulatedTerminal& t) { t.set_trade_allowed(false); },
       "Activez le bouton Algo Trading dans MT5 avant tout ordre"},
      {"no money", Json::object(),
       [](sim::SimulatedTerminal& t) { t.queue_retcode("order_check", 10019, "No money"); },
       "Marge libre insuffisante pour ce volume"},
      {"stops too close", Json::object(),
       [](sim::SimulatedTerminal& t) { t.queue_retcode("order_check", 10016, "Invalid stops"); },
       "Stop ou objectif trop proche du prix: distance minimale 0 points"},
      {"an unnamed code", Json::object(),
       [](sim::SimulatedTerminal& t) { t.queue_retcode("order_check", 10006, "Rejected"); },
       "Ordre refuse au precontrole: code 10006 - Rejected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.arrange) row.arrange(*sim);
    Json request = base;
    request.update(row.change);
    const Json p = preview(request);
    EXPECT_TRUE(p["ok"]) << p.dump();
    EXPECT_FALSE(p["allowed"]);
    EXPECT_EQ(p["message"], row.message);
    EXPECT_EQ(p["margin"], nullptr);
    sim->set_trade_allowed(true);
  }
  const Json no_stop = preview(base);
  EXPECT_TRUE(no_stop["allowed"]) << no_stop.dump();
  EXPECT_EQ(no_stop["risk_money"], nullptr);
  // 12.5 points from the bid, on the tick grid: the 12 or 13 points the protection pass places it at.
  const double points = no_stop["emergency_stop"]["points"];
  EXPECT_TRUE(points == 12.0 || points == 13.0) << no_stop.dump();
  EXPECT_EQ(no_stop["warnings"], Json::array({"Aucun stop: un stop d'urgence sera place a " + format_g(points) + " points"}));
}

TEST_F(CockpitOnSimulator, PreviewRefusalsAndFailedCalls) {
  connect();
  EXPECT_EQ(preview(Json{{"side", "HOLD"}, {"symbol", "EURUSD"}, {"volume", 0.1}}),
            (Json{{"ok", false}, {"message", "Sens d'ordre invalide: BUY ou SELL attendu"}}));
  EXPECT_EQ(preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"stop_unit", "pips"}}),
            (Json{{"ok", false}, {"message", "Unite de niveau invalide: price, points ou money attendu"}}));
  EXPECT_EQ(preview(Json{{"side", "BUY"}, {"symbol", "NOPE"}, {"volume", 0.1}}),
            (Json{{"ok", false}, {"message", "Symbole introuvable dans MT5"}}));
  // " 5 " would resolve to Jump 25 Index; neither the ticket nor the preview shows a symbol not named.
  const Json ambiguous = Json{{"ok", false}, {"message", "Symbole ambigu: precisez le nom exact"}};
  EXPECT_EQ(preview(Json{{"side", "BUY"}, {"symbol", " 5 "}, {"volume", 0.1}}), ambiguous);
  EXPECT_EQ(call("symbol_quote", Json::array({" 5 "})), ambiguous);
  const Json failed = dispatcher->call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}}}));
  EXPECT_FALSE(failed["ok"]);
  EXPECT_EQ(failed["error"], "Argument 'volume' de order_preview manquant");
  const Json mistyped =
      dispatcher->call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", "x"}}}));
  EXPECT_THAT(mistyped["error"].get<std::string>(), HasSubstr("Argument 'volume' de order_preview invalide"));
}

TEST_F(CockpitOnSimulator, ChartHistoryPagesBackwardsWithoutGapsOrOverlap) {
  connect();
  const Json latest = call("chart_history", Json::array({"EURUSD", "M5", 0, 120}));
  const Json snap = call("snapshot", Json::array({"EURUSD", "M5"}));
  ASSERT_TRUE(latest["ok"]) << latest.dump();
  EXPECT_EQ(latest["candles"], snap["candles"]);
  const double oldest = latest["candles"].front()["time"];
  const Json page = call("chart_history", Json::array({"EURUSD", "m5", static_cast<int64_t>(oldest), 1000}));
  ASSERT_TRUE(page["ok"]) << page.dump();
  EXPECT_EQ(page["timeframe"], "M5");
  ASSERT_EQ(page["candles"].size(), 1000u);
  EXPECT_EQ(page["candles"].back()["time"].get<double>(), oldest - 300);
  for (size_t i = 1; i < page["candles"].size(); ++i) {
    ASSERT_GT(page["candles"][i]["time"].get<double>(), page["candles"][i - 1]["time"].get<double>());
  }
  EXPECT_FALSE(page["complete"]);

  const auto refused = [&](Json args) { return call("chart_history", std::move(args))["message"]; };
  EXPECT_EQ(refused(Json::array({"EURUSD", "M5", 0, 1001})), "Nombre de bougies invalide: entre 1 et 1000");
  EXPECT_EQ(refused(Json::array({"EURUSD", "M5", 0, 0})), "Nombre de bougies invalide: entre 1 et 1000");
  EXPECT_EQ(refused(Json::array({"EURUSD", "W1", 0, 10})),
            "Unite de temps invalide: M1, M5, M15, M30, H1, H4 ou D1 attendu");
  EXPECT_EQ(refused(Json::array({"EURUSD", "M5", -1, 10})), "Date de depart invalide");
  const Json unknown = call("chart_history", Json::array({"NOPE", "M5", 0, 10}));
  EXPECT_TRUE(unknown["ok"]);
  EXPECT_EQ(unknown["candles"], Json::array());
}

TEST_F(CockpitOnSimulator, BudgetReactsToALosingTradeAndAccountStateShowsDemo) {
  connect();
  Json budget = call("day_budget");
  ASSERT_TRUE(budget["ok"]) << budget.dump();
  EXPECT_TRUE(budget["allowed"]);
  EXPECT_EQ(budget["guard_message"], "Risque autorise");
  const std::vector<std::string> order = {"daily_loss", "auto_trades", "positions", "losses_in_row", "cooldown",
                                          "margin_level"};
  std::vector<std::string> keys;
  for (auto it = budget["meters"].begin(); it != budget["meters"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);
  EXPECT_EQ(budget["meters"]["daily_loss"]["used"], 0.0);
  EXPECT_DOUBLE_EQ(budget["meters"]["daily_loss"]["limit"].get<double>(), 10000.0 * 3.0 / 100.0);
  EXPECT_EQ(budget["meters"]["losses_in_row"]["left"], 3.0);
  EXPECT_EQ(budget["meters"]["auto_trades"]["left"], 5.0);
  EXPECT_EQ(budget["meters"]["positions"]["left"], 1.0);
  EXPECT_EQ(budget["meters"]["margin_level"]["left"], nullptr);  // no margin in use

  // A buy stopped out: the price falls through its stop.
  const Json p = preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 1}, {"stop_loss", 100},
                              {"stop_unit", "points"}});
  ASSERT_TRUE(p["allowed"]) << p.dump();
  ASSERT_TRUE(call("place_order", Json::array({"BUY", "EURUSD", 1, p["stop_loss"], 0}))["ok"]);
  const double stop = p["stop_loss"];
  clock.advance(5);
  sim->push_tick("EURUSD", stop - 0.0005, stop - 0.0004);
  clock.advance(5);
  budget = call("day_budget");
  EXPECT_EQ(call("snapshot")["positions"], Json::array());
  const Json& loss = budget["meters"]["daily_loss"];
  EXPECT_GT(loss["used"].get<double>(), 90.0) << budget.dump();
  EXPECT_NEAR(loss["left"].get<double>(), loss["limit"].get<double>() - loss["used"].get<double>(), 0.011);
  EXPECT_FALSE(loss["fired"]);
  EXPECT_EQ(budget["meters"]["losses_in_row"]["used"], 1.0);
  EXPECT_EQ(budget["meters"]["losses_in_row"]["left"], 2.0);

  const Json state = call("account_state");
  EXPECT_EQ(state["trade_mode"], "DEMO");
  EXPECT_EQ(state["trade_mode_source"], "terminal");
  EXPECT_EQ(state["algo_trading"], true);
  ASSERT_EQ(state["auto_states"].size(), 12u);
  EXPECT_EQ(state["auto_states"][1], (Json{{"state", "MONITORING"}, {"operational", true}, {"paused", false},
                                          {"stops_auto", false}}));
}

TEST_F(CockpitOnSimulator, HistoryNamesEachExitAndTheCurveEndsOnTheAccount) {
  connect();
  // A stopped-out buy, an emergency stop hit, and a position closed by hand.
  const Json p = preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.5}, {"stop_loss", 150},
                              {"stop_unit", "points"}});
  ASSERT_TRUE(call("place_order", Json::array({"BUY", "EURUSD", 0.5, p["stop_loss"], 0}))["ok"]);
  clock.advance(5);
  const double stop = p["stop_loss"];
  sim->push_tick("EURUSD", stop - 0.0003, stop - 0.0001);
  clock.advance(60);

  ASSERT_TRUE(call("place_order", Json::array({"SELL", "EURUSD", 0.2}))["ok"]);
  const Json protected_snapshot = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(protected_snapshot["positions"].size(), 1u);
  const double emergency = protected_snapshot["positions"][0]["stop_loss"];
  ASSERT_GT(emergency, 0.0) << protected_snapshot.dump();
  clock.advance(5);
  sim->push_tick("EURUSD", emergency + 0.0001, emergency + 0.0003);
  clock.advance(60);

  ASSERT_TRUE(call("place_order", Json::array({"BUY", "EURUSD", 0.1, 0, 0}))["ok"]);
  const int64_t ticket = call("snapshot", Json::array({"EURUSD"}))["positions"][0]["ticket"];
  ASSERT_TRUE(call("close_position", Json::array({ticket}))["ok"]);
  clock.advance(5);

  const Json history = call("trade_history", Json::array({30}));
  ASSERT_TRUE(history["ok"]) << history.dump();
  ASSERT_EQ(history["trades"].size(), 3u) << history.dump();
  std::vector<std::string> reasons;
  for (const Json& t : history["trades"]) reasons.push_back(t["exit_reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"manual", "emergency_stop", "stop"}));  // newest first
  const Json& stopped = history["trades"][2];
  EXPECT_EQ(stopped["side"], "BUY");
  EXPECT_DOUBLE_EQ(stopped["volume"].get<double>(), 0.5);
  EXPECT_LT(stopped["profit"].get<double>(), 0.0);
  EXPECT_FALSE(stopped["auto"]);
  EXPECT_EQ(history["trades"][1]["side"], "SELL");

  const Json& curve = history["curve"];
  const Json snap = call("snapshot");
  // The simulator's account was funded within the period: the curve starts at its deposit, not at 0,
  // and only its last point, now, has an equity.
  ASSERT_EQ(curve.size(), 5u);  // the deposit, three closes, now
  EXPECT_EQ(curve[0]["balance"], 10000.0);
  EXPECT_EQ(curve[0]["equity"], nullptr);
  EXPECT_TRUE(curve.back()["equity"].is_number());
  EXPECT_NEAR(curve.back()["balance"].get<double>(), snap["balance"].get<double>(), 0.005);
  double total = 0.0;
  for (const Json& t : history["trades"]) total += t["profit"].get<double>();
  EXPECT_NEAR(curve.back()["balance"].get<double>() - 10000.0, total, 0.02);
  EXPECT_EQ(call("trade_history", Json::array({91}))["message"], "Periode invalide: entre 1 et 90 jours");
}

// ---- forced cases on the fake gateway ----

class CockpitOnFake : public ApiFixture {
 protected:
  Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_ = std::make_unique<Dispatcher>(api());
    return *dispatcher_;
  }
  Json call(const std::string& name, Json args = Json::array()) { return successful_call(dispatcher(), name, args); }
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(CockpitOnFake, Mt4AnswersMt5OnlyExceptTheJournalAndAccountState) {
  connect_mt5(Json{{"platform", "MT4"}, {"login", 1}, {"password", "x"}, {"account_mode", "real"}});
  const Json only = Json{{"ok", false}, {"message", "Disponible sur MT5 uniquement"}};
  EXPECT_EQ(call("symbol_quote", Json::array({"EURUSD"})), only);
  EXPECT_EQ(call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}}})), only);
  EXPECT_EQ(call("chart_history", Json::array({"EURUSD", "M5", 0, 10})), only);
  EXPECT_EQ(call("day_budget"), only);
  EXPECT_EQ(call("trade_history"), only);
  const Json state = call("account_state");
  EXPECT_EQ(state["platform"], "MT4");
  EXPECT_EQ(state["trade_mode"], "REEL");
  EXPECT_EQ(state["trade_mode_source"], "configuration");
  EXPECT_EQ(state["algo_trading"], nullptr);
  EXPECT_TRUE(call("journal")["ok"]);
  EXPECT_TRUE(call("close_position", Json::array({1}))["ok"]);
}

TEST_F(CockpitOnFake, BudgetFiresEachStopWithTheGuardsReason) {
  connect_mt5();
  broker->edit([](FakeScript& s) {
    s.facts.balance = 1000.0;
    s.facts.equity = 1000.0;
    s.facts.margin_level = 150.0;
    s.auto_counts[""] = 1;
    s.guard = Outcome{false, "Limite de perte journaliere atteinte"};
    auto loss = [](int64_t ticket, double profit) {
      DealRecord d;
      d.ticket = ticket;
      d.position_id = ticket;
      d.entry = 1;
      d.profit = profit;
      return d;
    };
    auto auto_entry = [](int64_t position) {
      DealRecord d;
      d.ticket = position + 100;
      d.position_id = position;
      d.entry = 0;
      d.magic = AUTO_MAGIC;
      return d;
    };
    s.deals = {auto_entry(1), auto_entry(2), auto_entry(2), loss(1, -10), loss(2, -10), loss(3, -10)};
  });
  api()._set_auto_status("OFF", "x");
  Json budget = call("day_budget");
  const Json& m = budget["meters"];
  EXPECT_EQ(budget["day_start_balance"], 1030.0);
  EXPECT_EQ(budget["allowed"], false);
  EXPECT_EQ(budget["guard_message"], "Limite de perte journaliere atteinte");
  EXPECT_EQ(m["losses_in_row"]["fired"], true);
  EXPECT_EQ(m["losses_in_row"]["reason"], "3 pertes consecutives: AUTO TRADE suspendu");
  EXPECT_EQ(m["positions"]["reason"], "limite globale de 1 positions AUTO atteinte");
  EXPECT_EQ(m["auto_trades"]["used"], 2.0);  // two positions, one of them filled twice
  EXPECT_EQ(m["auto_trades"]["fired"], false);
  EXPECT_EQ(m["margin_level"]["fired"], true);
  EXPECT_EQ(m["margin_level"]["reason"], "Niveau de marge inferieur a 200%");
  EXPECT_EQ(m["margin_level"]["left"], -50.0);
  EXPECT_EQ(m["daily_loss"]["used"], 30.0);
  EXPECT_EQ(m["daily_loss"]["fired"], false);
  EXPECT_EQ(m["cooldown"]["fired"], false);
  EXPECT_EQ(m["cooldown"]["symbols"], Json::array());

  broker->edit([](FakeScript& s) { s.facts.equity = 970.0; });  // a floating loss of 30 on top: 60 of 30.9
  budget = call("day_budget");
  EXPECT_EQ(budget["meters"]["daily_loss"]["fired"], true);
  EXPECT_EQ(budget["meters"]["daily_loss"]["reason"], "Limite de perte journaliere atteinte");
}

TEST_F(CockpitOnFake, PreviewMarginComesFromThePreCheckAndFailuresOfTheAccountEndTheCall) {
  connect_mt5();
  broker->edit([](FakeScript& s) { s.facts.margin = 10.0; });
  const Json p = call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1},
                                                         {"stop_loss", 1.0999}}}));
  EXPECT_EQ(p["margin"], 100.0);  // 110 after the order, 10 in use before
  EXPECT_EQ(p["margin_free_after"], 890.0);
  const Json checked = broker->calls_of("check_market").back().args;
  EXPECT_EQ(checked, (Json::array({"BUY", "EURUSD", 0.1, 1.0999, 0.0})));
  broker->edit([](FakeScript& s) {
    s.market_check = MarketCheck{};
    s.market_check.refusal = "Verification MT5 impossible: IPC timeout";
  });
  const Json unchecked = call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}}}));
  EXPECT_FALSE(unchecked["allowed"]);
  EXPECT_EQ(unchecked["message"], "Verification MT5 impossible: IPC timeout");
  EXPECT_EQ(unchecked["check_code"], nullptr);
  EXPECT_EQ(unchecked["margin"], nullptr);
  broker->fail("account_facts", "Compte MT5 deconnecte");
  const Json failed =
      dispatcher().call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}}}));
  EXPECT_EQ(failed, (Json{{"ok", false}, {"error", "Compte MT5 deconnecte"}}));
}

TEST_F(CockpitOnFake, UserActionsAreJournalledAcceptedOrRefused) {
  connect_mt5();
  broker->edit([](FakeScript& s) {
    s.order = Outcome{false, "SL et TP incoherents avec le prix actuel"};
    s.close = Outcome{true, "Code MT5: 10009 - Request executed"};
    s.modify = Outcome{false, "Position introuvable ou deja fermee"};
  });
  call("place_order", Json::array({"sell", "EURUSD", 0.10, 1.2, 0}));
  call("close_position", Json::array({7}));
  call("modify_position", Json::array({8, 1.5, 0}));
  const Json lines = call("journal")["lines"];
  std::vector<std::string> texts;
  for (const Json& line : lines) {
    if (line["source"] == "ORDRE") texts.push_back(line["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Ordre manuel SELL EURUSD 0.1 lot refuse: SL et TP incoherents avec le prix actuel",
                       "Cloture #7: Code MT5: 10009 - Request executed",
                       "Modification #8 refusee: Position introuvable ou deja fermee"}));
}

// An emergency stop that the user then moves by hand is the user's stop when it is hit: the exit is a
// plain stop. The journal's lines keep each level's rule beside their unchanged texts.
TEST_F(CockpitOnSimulator, AStopMovedByHandAfterTheEmergencyStopExitsAsAStop) {
  connect();
  ASSERT_TRUE(call("place_order", Json::array({"SELL", "EURUSD", 0.2}))["ok"]);
  const Json protected_snapshot = call("snapshot", Json::array({"EURUSD"}));
  ASSERT_EQ(protected_snapshot["positions"].size(), 1u);
  const int64_t ticket = protected_snapshot["positions"][0]["ticket"];
  const double emergency = protected_snapshot["positions"][0]["stop_loss"];
  ASSERT_GT(emergency, 0.0) << protected_snapshot.dump();
  EXPECT_EQ(api->stop_origin(ticket), LevelOrigin::Emergency);
  const double by_hand = round_half_even(emergency + 0.0005, 5);
  ASSERT_TRUE(call("modify_position", Json::array({ticket, by_hand, 0}))["ok"]);
  EXPECT_EQ(api->stop_origin(ticket), LevelOrigin::User);
  clock.advance(5);
  sim->push_tick("EURUSD", by_hand + 0.0001, by_hand + 0.0003);
  clock.advance(60);
  const Json history = call("trade_history", Json::array({1}));
  ASSERT_EQ(history["trades"].size(), 1u) << history.dump();
  EXPECT_EQ(history["trades"][0]["exit_reason"], "stop");

  std::vector<Json> kept;
  const Json day = call("journal");
  std::ifstream file(day["file"].get<std::string>());
  for (std::string line; std::getline(file, line);) {
    const Json record = Json::parse(line);
    if (record.contains("ticket")) kept.push_back(record);
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["text"], "SL urgence place a " + format_repr(emergency) + " sur EURUSD #" + std::to_string(ticket));
  EXPECT_EQ(kept[0]["sl_origin"], "emergency_stop");
  EXPECT_EQ(kept[0]["sl"], emergency);
  EXPECT_EQ(kept[1]["source"], "ORDRE");
  EXPECT_EQ(kept[1]["sl_origin"], "user");
  EXPECT_EQ(kept[1]["sl"], by_hand);
  // What the page reads of the journal keeps its keys.
  EXPECT_FALSE(day["lines"].back().contains("sl_origin"));
}

// The day's journal tells who set each stop before a restart: by the levels a line keeps as data, whatever
// its text says, and by the protection text of a line written before lines kept them.
TEST_F(CockpitOnFake, ExitReasonsComeFromTheDealAndTheProtectionJournalledBeforeARestart) {
  journal_folder = folder.path() / "journal";
  std::filesystem::create_directories(*journal_folder);
  std::ofstream(*journal_folder / "journal-2026-01-01.jsonl")
      << R"({"seq":1,"at":"2026-01-01T00:00:00Z","source":"PROTECTION","text":"SL urgence place a 1.0995 sur EURUSD #41"})"
      << "\n"
      << R"({"seq":2,"at":"2026-01-01T00:00:01Z","source":"PROTECTION","text":"Stop d'urgence pose sur EURUSD, position 47","ticket":47,"sl":1.0995,"sl_origin":"emergency_stop"})"
      << "\n"
      << R"({"seq":3,"at":"2026-01-01T00:00:02Z","source":"PROTECTION","text":"SL urgence place a 1.0995 sur EURUSD #48"})"
      << "\n"
      << R"({"seq":4,"at":"2026-01-01T00:00:03Z","source":"ORDRE","text":"Modification #48 SL 1.099 TP 0: ok","ticket":48,"sl":1.099,"sl_origin":"user"})"
      << "\n"
      << R"({"seq":5,"at":"2026-01-01T00:00:04Z","source":"PROTECTION","text":"?","ticket":49,"sl":1.0995,"sl_origin":"autre"})"
      << "\n";
  clock.advance(3600);
  const auto deal = [this](int64_t position, int entry, int type, int reason, double price, double profit,
                           const std::string& comment, int64_t magic = MANUAL_MAGIC) {
    DealRecord d;
    d.ticket = position * 10 + entry;
    d.position_id = position;
    d.time = static_cast<int64_t>(clock.now()) - 600 + position;
    d.entry = entry;
    d.type = type;
    d.reason = reason;
    d.price = price;
    d.profit = profit;
    d.volume = 0.1;
    d.symbol = "EURUSD";
    d.comment = comment;
    d.magic = magic;
    return d;
  };
  struct Row {
    int64_t position;
    int reason;
    double close_price;
    const char* comment;
    const char* expected;
  };
  const std::vector<Row> rows = {
      {41, 4, 1.0995, "[sl 1.0995]", "emergency_stop"},  // the journal of the day says who set it
      {42, 4, 1.0990, "[sl 1.0990]", "stop"},
      {43, 4, 1.1001, "[sl 1.1001]", "break_even"},      // a buy's stop above its entry
      {44, 6, 1.0900, "[so 45.00%]", "stop_out"},
      {45, 5, 1.1050, "[tp 1.1050]", "target"},
      {46, 3, 1.1010, "Veltrano manual close", "manual"},
      {47, 4, 1.0995, "[sl 1.0995]", "emergency_stop"},  // the line's levels, not its reworded text
      {48, 4, 1.0990, "[sl 1.0990]", "stop"},            // moved by hand after the emergency stop
      {49, 4, 1.0995, "[sl 1.0995]", "stop"},            // an unknown rule is no record: judged by the level
  };
  std::vector<DealRecord> deals;
  for (const Row& row : rows) {
    deals.push_back(deal(row.position, 0, 0, 3, 1.1000, 0.0, "Veltrano manual trade", row.position == 46 ? AUTO_MAGIC : MANUAL_MAGIC));
    deals.push_back(deal(row.position, 1, 1, row.reason, row.close_price, (row.close_price - 1.1) * 10000, row.comment, AUTO_MAGIC));
  }
  DealRecord deposit;
  deposit.type = 2;
  deposit.profit = 500.0;
  deposit.time = static_cast<int64_t>(clock.now()) - 3000;
  deals.insert(deals.begin(), deposit);
  broker->edit([&](FakeScript& s) {
    s.deals = deals;
    s.facts.balance = 1000.0;
    s.facts.equity = 1010.0;
  });
  connect_mt5();
  const Json history = call("trade_history", Json::array({1}));
  ASSERT_TRUE(history["ok"]) << history.dump();
  ASSERT_EQ(history["trades"].size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& trade = history["trades"][rows.size() - 1 - i];  // newest first
    SCOPED_TRACE(rows[i].position);
    EXPECT_EQ(trade["ticket"], rows[i].position);
    EXPECT_EQ(trade["exit_reason"], rows[i].expected);
    EXPECT_EQ(trade["side"], "BUY");
    EXPECT_EQ(trade["auto"], rows[i].position == 46);
  }
  const Json& curve = history["curve"];
  double closed = 0.0;
  for (const Row& row : rows) closed += round_half_even((row.close_price - 1.1) * 10000, 2);
  EXPECT_NEAR(curve[0]["balance"].get<double>(), 1000.0 - 500.0 - closed, 1e-6);
  EXPECT_EQ(curve[1]["balance"], curve[0]["balance"].get<double>() + 500.0);
  EXPECT_EQ(curve.back(), (Json{{"time", static_cast<int64_t>(clock.now())}, {"balance", 1000.0}, {"equity", 1010.0}}));
}

}  // namespace
}  // namespace veltrano::testing
