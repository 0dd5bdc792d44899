// The account guard through the dispatcher, against the simulated terminal behind the real MT5 gateway:
// rules saved beside the settings, halts made by the floating loss and by gaps, manual orders refused,
// everything closed with one ticket refused, a restart during a halt, and a failed read that decides
// nothing. Prices move by ticks pushed into the simulator, as a market would move them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "api/dispatcher.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/api_fixture.h"
#include "support/moving_terminal.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using ::testing::HasSubstr;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A daily loss of 100 USD acted on at 80 % (80 USD), measured from the day's starting balance.
Json daily_money_rules(Json actions = Json::object()) {
  return Json{{"daily_loss", {{"value", 100.0}, {"unit", "money"}}}, {"buffer_percent", 80.0}, {"actions", actions}};
}

class GuardApi : public ::testing::Test {
 protected:
  GuardApi() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    build();
    connect();
  }

  void build() {
    dispatcher.reset();
    api.reset();
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    deps.journal_folder = folder.path() / "journal";
    deps.guard_folder = folder.path() / "guard";
    deps.guard_presets_file = VELTRANO_PRESETS_FILE;
    deps.environment = [](const std::string&) { return std::nullopt; };
    // One terminal for the whole test, as a running MT5 is: a restart of the program meets the same
    // account with its positions and deals.
    deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      if (!terminal) {
        sim::SimSettings settings;
        settings.fast_password_hash = true;
        terminal = std::make_shared<sim::SimulatedTerminal>(c, settings);
      }
      return std::make_unique<MT5Gateway>(
          std::make_unique<MovingTerminal>(std::shared_ptr<mt5::MT5Terminal>(terminal)), c);
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher = std::make_unique<Dispatcher>(*api);
  }

  void connect() {
    const Json result = call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                          {"login", 5001}, {"password", "demo"}}}));
    ASSERT_TRUE(result.value("connected", false)) << result.dump();
  }

  Json call(const std::string& name, Json args = Json::array()) { return successful_call(*dispatcher, name, args); }
  Json set_rules(Json rules, Json confirmed = nullptr) {
    return call("set_guard_rules", Json::array({std::move(rules), std::move(confirmed)}));
  }
  Json guard() { return call("guard"); }
  Json snapshot() { return call("snapshot", Json::array({"EURUSD"})); }
  Json quote() { return call("symbol_quote", Json::array({"EURUSD"})); }

  // A buy with its stop 2000 points away, so that the protection pass adds no stop of its own and the
  // price can move (or gap) far before the stop closes anything.
  int64_t buy(double volume) {
    const Json q = quote();
    const double stop = q["bid"].get<double>() - 2000 * q["point"].get<double>();
    const Json sent = call("place_order", Json::array({"BUY", "EURUSD", volume, stop}));
    EXPECT_TRUE(sent["ok"]) << sent.dump();
    const Json positions = snapshot()["positions"];
    return positions.empty() ? 0 : positions.back()["ticket"].get<int64_t>();
  }
  // Moves EURUSD by `points` (the spread kept).
  void move(double points) {
    const Json q = quote();
    const double shift = points * q["point"].get<double>();
    terminal->push_tick("EURUSD", q["bid"].get<double>() + shift, q["ask"].get<double>() + shift);
  }
  // The guard's figure for the day's loss, read without a pass (the last good read).
  double daily_used() {
    const Json status = call("guard");
    for (const Json& r : status["evaluation"]["rules"]) {
      if (r["rule"] == "daily_loss") return r["used"].get<double>();
    }
    ADD_FAILURE() << status.dump();
    return 0.0;
  }
  // Moves the price of the open EURUSD buys (`lots` in all) until the day's loss is `loss` USD.
  void loss_to(double loss, double lots = 1.0) {
    for (int i = 0; i < 3; ++i) {
      const double gap = loss - daily_used();
      if (std::fabs(gap) < 0.5) return;
      move(-gap / lots);
    }
  }
  // The guard's journal lines holding `part`.
  std::vector<std::string> guard_lines(const std::string& part) {
    std::vector<std::string> out;
    const Json journal = call("journal");
    for (const Json& line : journal["lines"]) {
      const std::string text = line["text"].get<std::string>();
      if (line["source"] == "GARDE" && text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  const Json* rule(const Json& status, const std::string& name) {
    for (const Json& r : status["evaluation"]["rules"]) {
      if (r["rule"] == name) return &r;
    }
    ADD_FAILURE() << "no figures for " << name << ": " << status.dump();
    return nullptr;
  }

  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC: every market open
  std::shared_ptr<sim::SimulatedTerminal> terminal;
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};


TEST_F(GuardApi, RulesAreSavedBesideTheSettingsAndTheOptInActionsAskForConfirmation) {
  const std::filesystem::path broker = folder.path() / "settings" / "broker.json";
  const std::string broker_before = file_text(broker);
  EXPECT_FALSE(guard()["enabled"]);

  // Each opt-in action is named until it is confirmed; nothing is saved meanwhile.
  const Json both{{"refuse_manual", true}, {"close_all", true}};
  Json refused = set_rules(daily_money_rules(both));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["needs_confirmation"], Json::array({"refuse_manual", "close_all"}));
  refused = set_rules(daily_money_rules(both), Json::array({"close_all"}));
  EXPECT_EQ(refused["needs_confirmation"], Json::array({"refuse_manual"}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "settings" / "guard.json"));
  EXPECT_TRUE(set_rules(daily_money_rules(both), Json::array({"refuse_manual", "close_all"}))["ok"]);

  // Faults are named and change nothing.
  const struct {
    Json rules;
    const char* part;
  } faults[] = {
      {Json{{"daily_los", {{"value", 3}}}}, "daily_los"},
      {Json{{"daily_loss", {{"value", -1}}}}, "daily_loss.value"},
      {Json{{"reset", {{"time", "17:00"}, {"zone", "Mars/Olympus"}}}}, "reset.zone"},
      {Json("3%"), "objet de regles"},
  };
  for (const auto& f : faults) {
    const Json answer = set_rules(f.rules);
    EXPECT_FALSE(answer["ok"]) << f.rules.dump();
    EXPECT_THAT(answer["message"].get<std::string>(), HasSubstr(f.part)) << answer.dump();
  }

  EXPECT_EQ(file_text(broker), broker_before);
  build();
  connect();
  const Json status = guard();
  EXPECT_TRUE(status["enabled"]);
  EXPECT_EQ(status["rules"]["daily_loss"]["value"], 100.0);
  EXPECT_EQ(status["rules"]["actions"]["close_all"], true);
  EXPECT_EQ(status["presets"].size(), 3u);

  // Saved again with the actions already on: no second confirmation.
  EXPECT_TRUE(set_rules(daily_money_rules(both))["ok"]);
  EXPECT_TRUE(call("disable_guard")["ok"]);
  EXPECT_FALSE(guard()["enabled"]);
  EXPECT_FALSE(snapshot().contains("guard"));
}

TEST_F(GuardApi, ADamagedRulesFileIsReportedStopsAutoAndIsNeverSavedOver) {
  const std::filesystem::path file = folder.path() / "settings" / "guard.json";
  { std::ofstream(file) << "{\"format\": 1, \"rules\": {\"daily_loss\": {\"value\": \"x\"}}"; }
  const std::string damaged = file_text(file);
  build();
  connect();
  const Json status = guard();
  EXPECT_THAT(status["settings_error"].get<std::string>(), HasSubstr("Reglages du garde illisibles"));
  EXPECT_FALSE(set_rules(daily_money_rules())["ok"]);
  EXPECT_FALSE(call("choose_guard_preset", Json::array({"trailing 6 %"}))["ok"]);
  EXPECT_EQ(file_text(file), damaged);
  EXPECT_THAT(call("toggle_auto_trade", Json::array({true}))["message"].get<std::string>(),
              HasSubstr("Garde du compte"));
}

TEST_F(GuardApi, PresetsArePickedByName) {
  for (const char* name : {"one-step 5 %/10 % static", "two-step 5 %/10 % static", "trailing 6 %"}) {
    EXPECT_TRUE(call("choose_guard_preset", Json::array({name}))["ok"]) << name;
    EXPECT_EQ(guard()["preset"], name);
  }
  const Json unknown = call("choose_guard_preset", Json::array({"three-step"}));
  EXPECT_FALSE(unknown["ok"]);
  EXPECT_THAT(unknown["message"].get<std::string>(), HasSubstr("\"trailing 6 %\""));
}

// A floating loss reaching the buffer halts AUTO once, with one journal line; a gap past the limit says
// the limit was passed; the halt holds until the resume, and fires again while the loss stays.
TEST_F(GuardApi, TheFloatingLossAndAGapHaltAutoOnceUntilResumed) {
  ASSERT_TRUE(set_rules(daily_money_rules())["ok"]);
  buy(1.0);  // 1 USD a point
  snapshot();
  EXPECT_FALSE(guard()["in_force"]["stop_auto"]);
  EXPECT_EQ(guard()["evaluation"]["rules"][0]["limit"], 100.0);
  loss_to(85.0);  // the loss at 85 of 100: past the 80 of the buffer
  Json status = guard();
  const Json* daily = rule(status, "daily_loss");
  ASSERT_NE(daily, nullptr);
  EXPECT_TRUE((*daily)["fired"]);
  EXPECT_FALSE((*daily)["breached"]);
  EXPECT_TRUE(status["in_force"]["stop_auto"]);
  EXPECT_FALSE(status["in_force"]["refuse_manual"]);
  snapshot();
  snapshot();
  EXPECT_EQ(guard_lines("Limite de perte du jour").size(), 1u);
  const Json banner = snapshot()["guard"];
  EXPECT_TRUE(banner["fired"]);
  EXPECT_THAT(banner["banner"].get<std::string>(), HasSubstr("Limite de perte du jour"));

  const Json toggled = call("toggle_auto_trade", Json::array({true}));
  EXPECT_THAT(toggled["message"].get<std::string>(), HasSubstr("Garde du compte: Limite de perte du jour"));
  EXPECT_EQ(toggled["auto_status"]["state"], "RISK_PAUSED");
  // The manual order is not refused without that choice.
  EXPECT_TRUE(call("place_order", Json::array({"BUY", "EURUSD", 0.01}))["ok"]);

  move(-200);  // a gap: past the limit itself
  status = guard();
  EXPECT_TRUE((*rule(status, "daily_loss"))["breached"]);
  EXPECT_THAT(status["reasons"][0].get<std::string>(), HasSubstr("Limite de perte du jour"));

  EXPECT_TRUE(call("resume_guard")["ok"]);
  EXPECT_EQ(guard_lines("reprise demandee").size(), 1u);
  EXPECT_TRUE(guard()["in_force"]["stop_auto"]);  // still past the line: fired again at the next read
  EXPECT_EQ(guard_lines("Limite de perte du jour depassee").size(), 1u);
}

TEST_F(GuardApi, ManualOrdersAreRefusedWithTheReasonAndThePreviewSaysWhy) {
  buy(1.0);  // before the rules: its far stop risks more than the guard's room
  ASSERT_TRUE(set_rules(daily_money_rules(Json{{"refuse_manual", true}}), Json::array({"refuse_manual"}))["ok"]);
  loss_to(50.0);  // 50 lost: 30 left before the guard acts at 80

  // The preview names the room left and the verdict; the order is refused before it leaves.
  const Json q = quote();
  const double point = q["point"].get<double>();
  const Json request{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 1.0},
                     {"stop_loss", q["ask"].get<double>() - 100 * point}};
  Json preview = call("order_preview", Json::array({request}));
  EXPECT_FALSE(preview["allowed"]);
  EXPECT_THAT(preview["message"].get<std::string>(), HasSubstr("marge restante avant la limite du jour"));
  EXPECT_THAT(preview["message"].get<std::string>(), HasSubstr(": refuse"));
  EXPECT_EQ(preview["guard"]["figures"]["base"], "solde de debut de journee");
  EXPECT_NEAR(preview["guard"]["figures"]["room"].get<double>(), 30.0, 3.0);
  // A small risk fits in the room.
  Json small = request;
  small["volume"] = 0.1;
  EXPECT_TRUE(call("order_preview", Json::array({small}))["allowed"]);
  EXPECT_THAT(call("order_preview", Json::array({small}))["guard"]["message"].get<std::string>(),
              HasSubstr(": accepte"));

  move(-40);  // the buffer reached: a halt that refuses manual orders
  snapshot();
  const Json sent = call("place_order", Json::array({"BUY", "EURUSD", 0.01}));
  EXPECT_FALSE(sent["ok"]);
  EXPECT_THAT(sent["message"].get<std::string>(), HasSubstr("Limite de perte du jour"));
  EXPECT_FALSE(call("execute_signal", Json::array({"EURUSD"}))["ok"]);
  EXPECT_EQ(snapshot()["positions"].size(), 1u);
}

// Every position is closed one by one; the ticket the server refuses is said once, retried at the next
// pass, and never stops the others; the pending order is deleted.
TEST_F(GuardApi, CloseAllClosesEveryPositionDespiteOneRefusedTicketAndRetries) {
  ASSERT_TRUE(set_rules(daily_money_rules(Json{{"close_all", true}}), Json::array({"close_all"}))["ok"]);
  buy(0.5);
  buy(0.5);
  buy(0.5);
  const Json q = quote();
  mt5::TradeRequest pending;
  pending.action = mt5::TRADE_ACTION_PENDING;
  pending.symbol = "EURUSD";
  pending.volume = 0.1;
  pending.type = mt5::ORDER_TYPE_BUY_LIMIT;
  pending.price = q["ask"].get<double>() - 500 * q["point"].get<double>();
  pending.type_filling = mt5::ORDER_FILLING_RETURN;
  ASSERT_EQ(terminal->order_send(pending)->retcode, mt5::TRADE_RETCODE_DONE);
  ASSERT_EQ(terminal->orders_get()->size(), 1u);

  terminal->queue_retcode("order_send", mt5::TRADE_RETCODE_REQUOTE, "Requote");
  loss_to(90.0, 1.5);
  EXPECT_EQ(guard_lines("refusee").size(), 1u);
  EXPECT_EQ(guard_lines("fermee (").size(), 2u);
  EXPECT_EQ(guard_lines("supprime").size(), 1u);
  EXPECT_TRUE(terminal->orders_get()->empty());
  // The refused one, closed at the worker's next pass: no page open, AUTO off.
  clock.advance(TradingApi::kGuardPassPeriod);
  api->tick_worker_once();
  EXPECT_TRUE(terminal->positions_get()->empty());
  EXPECT_EQ(guard_lines("fermee (").size(), 3u);
  EXPECT_EQ(guard_lines("refusee").size(), 1u);
}

TEST_F(GuardApi, AHaltOutlivesARestartAndBindsBeforeTheFirstRead) {
  buy(1.0);  // before the rules: its far stop risks more than the guard's room
  ASSERT_TRUE(set_rules(daily_money_rules(Json{{"refuse_manual", true}}), Json::array({"refuse_manual"}))["ok"]);
  loss_to(90.0);
  snapshot();
  ASSERT_TRUE(guard()["in_force"]["refuse_manual"]);
  move(300);  // back in profit while the program is off: the halt still waits for the user

  build();
  connect();
  // No pass yet: the state file alone holds the halt.
  EXPECT_THAT(call("toggle_auto_trade", Json::array({true}))["message"].get<std::string>(),
              HasSubstr("Limite de perte du jour"));
  EXPECT_FALSE(call("place_order", Json::array({"BUY", "EURUSD", 0.01}))["ok"]);
  clock.advance(600);
  const Json status = guard();
  EXPECT_EQ(status["state"]["halts"].size(), 1u);
  EXPECT_FALSE((*rule(status, "daily_loss"))["fired"]);
  EXPECT_EQ(status["state"]["unseen"], 1);
  EXPECT_TRUE(call("resume_guard")["ok"]);
  EXPECT_FALSE(guard()["in_force"]["stop_auto"]);
}

// A read the terminal failed decides nothing and is said once; the next good read acts.
TEST_F(GuardApi, AFailedReadDecidesNothingUntilTheNextGoodOne) {
  ASSERT_TRUE(set_rules(daily_money_rules())["ok"]);
  buy(1.0);
  loss_to(70.0);
  // The guard's pass alone reads the deals here: two failed reads in a row while the loss passes 80.
  terminal->inject_fault({"history_deals_get", {-10005, "IPC timeout"}, 2, std::nullopt, std::nullopt});
  move(-20);
  for (int i = 0; i < 2; ++i) {
    const Json status = guard();
    EXPECT_FALSE(status["in_force"]["stop_auto"]);
    EXPECT_TRUE(status["state"]["halts"].empty());
  }
  EXPECT_EQ(guard_lines("lecture incomplete").size(), 1u);
  EXPECT_TRUE(guard()["in_force"]["stop_auto"]);
}

// Each shipped preset, on prices walking down 40 USD at a time: the guard halts AUTO before the limit of
// the rule that fires is reached.
TEST_F(GuardApi, EveryPresetStopsTradingBeforeItsLimitOnPricesMadeToBreakIt) {
  const struct {
    const char* preset;
    const char* rule;
    double limit;
  } cases[] = {
      {"one-step 5 %/10 % static", "daily_loss", 500.0},
      {"two-step 5 %/10 % static", "daily_loss", 500.0},
      {"trailing 6 %", "total_loss", 600.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    ASSERT_TRUE(call("choose_guard_preset", Json::array({c.preset}))["ok"]);
    buy(1.0);
    snapshot();
    const double start = guard()["evaluation"]["rules"][0]["used"].get<double>();
    bool halted = false;
    for (int step = 0; step < 40 && !halted; ++step) {
      move(-40);
      snapshot();
      const Json status = guard();
      halted = status["in_force"]["stop_auto"].get<bool>();
      if (!halted) continue;
      const Json* fired = rule(status, c.rule);
      ASSERT_NE(fired, nullptr);
      EXPECT_TRUE((*fired)["fired"]);
      EXPECT_FALSE((*fired)["breached"]);
      EXPECT_LT((*fired)["used"].get<double>(), c.limit);
      EXPECT_EQ((*fired)["limit"], c.limit);
      EXPECT_THAT(call("toggle_auto_trade", Json::array({true}))["auto_status"]["state"], "RISK_PAUSED");
      call("toggle_auto_trade", Json::array({false}));
    }
    EXPECT_TRUE(halted) << "from " << start;
    // The next preset starts on a fresh account.
    dispatcher.reset();
    api.reset();
    terminal.reset();
    std::filesystem::remove_all(folder.path() / "guard");
    build();
    connect();
  }
}
}  // namespace
}  // namespace veltrano::testing
