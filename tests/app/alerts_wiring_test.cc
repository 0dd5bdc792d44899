// The alerts as the program composes them: the trading API over the simulated terminal, the alert
// service with its hub on the real libcurl seam, the remote commands, and the stand-in Bot API and
// webhook receiver on 127.0.0.1. Clocks are manual; every wait is on a condition.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "alerts/http.h"
#include "api/dispatcher.h"
#include "api/remote_control.h"
#include "app/alert_service.h"
#include "common/crypto.h"
#include "common/json_bounded.h"
#include "support/alert_stand_ins.h"
#include "support/api_fixture.h"
#include "support/auto_fixture.h"
#include "support/fake_terminal_switch.h"
#include "support/sim_gateway.h"
#include "support/temp_folder.h"

namespace veltrano::testing {
namespace {

constexpr const char* kToken = "123456789:AAE-secretpartofthetoken_0123";
constexpr const char* kSecret = "receiver-secret-0123456789";
constexpr int64_t kChat = 42;
// What the trader's chat and the receiver must get an event within.
constexpr std::chrono::milliseconds kWithin{5000};

alerts::HubOptions fast_options(const std::string& bot_base) {
  alerts::HubOptions o;
  o.bot_api_base = bot_base;
  o.telegram_interval = 0;
  o.poll_seconds = 1;
  o.poll_pause = std::chrono::milliseconds(50);
  o.request_time = std::chrono::seconds(5);
  return o;
}

Json every_event() {
  Json names = Json::array();
  for (const alerts::EventKind kind : alerts::kAllEventKinds) names.push_back(std::string(alerts::event_name(kind)));
  return names;
}

Json alerts_form(const std::string& hook_url) {
  return Json{{"telegram",
               {{"enabled", true}, {"token", kToken}, {"chat_ids", {std::to_string(kChat)}}, {"commands", true},
                {"events", every_event()}}},
              {"webhooks", {{{"url", hook_url}, {"secret", kSecret}, {"events", every_event()}}}}};
}

bool signature_holds(const net::HttpRequest& request) {
  const std::string* timestamp = request.header("X-Veltrano-Timestamp");
  const std::string* signature = request.header("X-Veltrano-Signature");
  if (!timestamp || !signature) return false;
  const auto mac = crypto::hmac_sha256(kSecret, *timestamp + "." + request.body);
  return crypto::equal_constant_time(*signature, "sha256=" + crypto::to_hex(mac));
}

std::vector<std::string> texts_of(const AlertStandIn& bot) {
  std::vector<std::string> texts;
  for (const auto& seen : bot.requests("/sendMessage")) texts.push_back(parse_bounded_json(seen.request.body)["text"]);
  return texts;
}

// Whether a message sent to the chat holds `part`, waiting (kWithin at most) for each next message.
bool chat_gets(AlertStandIn& bot, const std::string& part) {
  while (true) {
    const std::vector<std::string> texts = texts_of(bot);
    for (const std::string& text : texts)
      if (text.find(part) != std::string::npos) return true;
    if (!bot.wait_for(texts.size() + 1, "/sendMessage", kWithin)) {
      ADD_FAILURE() << "no message with: " << part;
      return false;
    }
  }
}

// The webhook bodies of one event, signature checked on each.
std::vector<Json> hook_bodies(const AlertStandIn& hook, const std::string& event) {
  std::vector<Json> bodies;
  for (const auto& seen : hook.requests("/hook")) {
    EXPECT_TRUE(signature_holds(seen.request)) << seen.request.body;
    const Json body = Json::parse(seen.request.body);
    if (body["event"] == event) bodies.push_back(body);
  }
  return bodies;
}

class AlertsWiring : public ::testing::Test {
 protected:
  AlertsWiring() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    service = std::make_shared<AlertService>(clock, alerts::make_http_sender(), fast_options(bot.base()));
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    deps.gateway_factory = simulator_gateway_factory();
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.terminal_switch = link;
    deps.alerts = service;
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    remote = std::make_unique<TradingRemote>(*api);
    service->start(api->settings_folder(),
                   [this](const std::string& source, const std::string& text) { api->journal_line(source, text); },
                   remote.get());
    dispatcher = std::make_unique<Dispatcher>(*api);
  }
  ~AlertsWiring() override { service->stop(); }

  // The API's operations through the dispatcher; the alerts' through the bodies the program registers.
  Json call(const std::string& name, Json args = Json::array()) {
    for (const ExtraOperation& op : service->operations()) {
      if (op.name == name) return op.body(args.get<std::vector<Json>>());
    }
    return successful_call(*dispatcher, name, args);
  }

  // A chat message as the trader sends it, dated now.
  void say(const std::string& text) { bot.add_message(kChat, text, static_cast<int64_t>(clock.now())); }

  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC: every market open
  AlertStandIn bot{clock};
  AlertStandIn hook{clock};
  std::shared_ptr<FakeTerminalSwitch> link = std::make_shared<FakeTerminalSwitch>();
  std::shared_ptr<AlertService> service;
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<TradingRemote> remote;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(AlertsWiring, TheChatGetsFillClosePauseAndLostLinkCommandsActAndTheReceiverGetsSignedJson) {
  const Json saved = call("save_alerts_settings", Json::array({alerts_form(hook.base() + "/hook")}));
  ASSERT_TRUE(saved["ok"]) << saved.dump();
  EXPECT_EQ(saved.dump().find("secretpartofthetoken"), std::string::npos);
  EXPECT_EQ(saved.dump().find(kSecret), std::string::npos);
  EXPECT_TRUE(saved["settings"]["telegram"]["token_set"]);

  ASSERT_TRUE(call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001},
                                                 {"password", "demo"}}}))["connected"]);
  api->watch_for_alerts();  // the link is seen paired, the day begins
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({true}))["ok"]);
  const Json order = call("place_order", Json::array({"BUY", "EURUSD", 0.1}));
  ASSERT_TRUE(order["ok"]) << order.dump();

  ASSERT_TRUE(chat_gets(bot, "Ordre execute (manuel): achat 0,10 lot EURUSD a "));
  const Json positions = call("snapshot")["positions"];
  ASSERT_EQ(positions.size(), 1u);
  const int64_t ticket = positions[0]["ticket"];
  // The refresh's protection pass gave the position without a stop its emergency stop.
  ASSERT_NE(positions[0]["stop_loss"], 0.0);
  ASSERT_TRUE(chat_gets(bot, "Stop deplace (protection): EURUSD #" + std::to_string(ticket) + " de aucun a "));

  // The chat pauses AUTO TRADE: it stays on, runs no cycle, and the pause is told everywhere.
  say("/pause");
  ASSERT_TRUE(chat_gets(bot, "AUTO TRADE en pause: aucun nouvel ordre"));
  ASSERT_TRUE(chat_gets(bot, "AUTO TRADE en pause: AUTO TRADE en pause (commande /pause)"));
  EXPECT_TRUE(api->remotely_paused());
  EXPECT_TRUE(api->_auto_status_record().enabled);
  EXPECT_EQ(api->_auto_status_record().state, "PAUSED");
  clock.advance(5);
  EXPECT_TRUE(api->tick_worker_once());
  EXPECT_EQ(api->_auto_status_record().state, "PAUSED");
  say("/etat");
  ASSERT_TRUE(chat_gets(bot, "1 position(s) ouverte(s)"));
  ASSERT_TRUE(chat_gets(bot, "AUTO TRADE en pause (/pause): AUTO TRADE en pause (commande /pause)"));
  say("/positions");
  ASSERT_TRUE(chat_gets(bot, "#" + std::to_string(ticket) + " EURUSD achat 0,10 lot a "));

  // The chat closes the position, once confirmed; the close carries the closing deal's result.
  say("/fermer " + std::to_string(ticket));
  ASSERT_TRUE(chat_gets(bot, "OUI"));
  say("OUI");
  ASSERT_TRUE(chat_gets(bot, "Position #" + std::to_string(ticket) + " fermee"));
  ASSERT_TRUE(chat_gets(bot, "Position fermee: EURUSD #" + std::to_string(ticket) + " achat 0,10 lot, resultat "));
  ASSERT_TRUE(chat_gets(bot, "(Fermeture a distance)"));
  EXPECT_TRUE(call("snapshot")["positions"].empty());
  const std::string journal = call("journal", Json::array({0})).dump();
  EXPECT_NE(journal.find("Commande Telegram confirmee: /fermer " + std::to_string(ticket)), std::string::npos);

  // The Expert Advisor goes silent.
  link->paired = false;
  api->watch_for_alerts();
  ASSERT_TRUE(chat_gets(bot, "Liaison avec le terminal perdue"));
  link->paired = true;
  api->watch_for_alerts();
  ASSERT_TRUE(chat_gets(bot, "Liaison avec le terminal retablie"));

  for (const auto& seen : bot.requests("/sendMessage")) {
    EXPECT_EQ(parse_bounded_json(seen.request.body)["chat_id"], kChat);
    EXPECT_NE(seen.request.path.find(kToken), std::string::npos);  // the token travels in the path only
  }

  // The receiver got the same events, signed, with the fields of their kind.
  ASSERT_TRUE(hook.wait_for(1, "/hook"));
  for (const char* event : {"order_filled", "stop_moved", "auto_paused", "position_closed", "link_lost", "link_back"}) {
    for (std::size_t n = 1; hook_bodies(hook, event).empty() && n < 32; ++n) {
      if (!hook.wait_for(hook.requests("/hook").size() + 1, "/hook", kWithin)) break;
    }
    EXPECT_FALSE(hook_bodies(hook, event).empty()) << event;
  }
  const Json fill = hook_bodies(hook, "order_filled").at(0);
  EXPECT_EQ(fill["ticket"], ticket);
  EXPECT_EQ(fill["side"], "buy");
  EXPECT_EQ(fill["auto"], false);
  EXPECT_EQ(hook_bodies(hook, "stop_moved").at(0)["by"], "protection");
  const Json closed = hook_bodies(hook, "position_closed").at(0);
  EXPECT_EQ(closed["exit_reason"], "remote");  // closed from the chat
  EXPECT_EQ(closed["currency"], "USD");
  EXPECT_TRUE(closed["result"].is_number());

  // Nothing the page or the journal reads holds the token or the secret.
  for (const char* op : {"alerts_settings", "alerts_status", "journal"}) {
    const std::string answer = call(op).dump();
    EXPECT_EQ(answer.find("secretpartofthetoken"), std::string::npos) << op;
    EXPECT_EQ(answer.find(kSecret), std::string::npos) << op;
  }
}

TEST_F(AlertsWiring, ResumeLiftsOnlyTheRemotePauseAndCloseAllClosesEveryPosition) {
  ASSERT_TRUE(call("save_alerts_settings", Json::array({alerts_form(hook.base() + "/hook")}))["ok"]);
  ASSERT_TRUE(call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001},
                                                 {"password", "demo"}}}))["connected"]);
  // AUTO TRADE off: /reprendre after /pause never switches it on.
  EXPECT_EQ(remote->pause(), "AUTO TRADE n'est pas actif: rien a mettre en pause");
  EXPECT_EQ(remote->lift_pause(), "Aucune pause demandee par /pause a lever");
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({true}))["ok"]);
  remote->pause();
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({false}))["ok"]);
  EXPECT_EQ(remote->lift_pause(), "Aucune pause demandee par /pause a lever");
  EXPECT_FALSE(api->_auto_status_record().enabled);

  for (const char* symbol : {"EURUSD", "GBPUSD", "EURUSD"}) {
    ASSERT_TRUE(call("place_order", Json::array({"BUY", symbol, 0.1}))["ok"]) << symbol;
  }
  EXPECT_EQ(remote->close_all(), "3 position(s) fermee(s) sur 3");
  EXPECT_TRUE(call("snapshot")["positions"].empty());
  EXPECT_EQ(remote->close_all(), "Aucune position ouverte");
}

TEST_F(AlertsWiring, BadSettingsAreRefusedNamingTheFieldAndTheStoredOnesStay) {
  ASSERT_TRUE(call("save_alerts_settings", Json::array({alerts_form(hook.base() + "/hook")}))["ok"]);
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"token", [](Json& f) { f["telegram"]["token"] = "pas-un-jeton"; }, "telegram.token"},
      {"chat", [](Json& f) { f["telegram"]["chat_ids"] = {"douze"}; }, "telegram.chat_ids[0]"},
      {"scheme", [](Json& f) { f["webhooks"][0]["url"] = "ftp://127.0.0.1/hook"; }, "webhooks[0].url"},
      {"credentials", [](Json& f) { f["webhooks"][0]["url"] = "https://moi:motdepasse@exemple.fr/h"; },
       "webhooks[0].url"},
  };
  for (const Case& c : cases) {
    Json form = alerts_form(hook.base() + "/hook");
    c.spoil(form);
    const Json answer = call("save_alerts_settings", Json::array({form}));
    EXPECT_FALSE(answer["ok"]) << c.what;
    EXPECT_NE(answer.value("message", "").find(c.field), std::string::npos) << c.what << ": " << answer.dump();
  }
  const Json stored = call("alerts_settings");
  EXPECT_EQ(stored["settings"]["telegram"]["chat_ids"], Json::array({std::to_string(kChat)}));
  EXPECT_EQ(stored["settings"]["webhooks"][0]["url"], hook.base() + "/hook");
  // A form without the token and secret keeps them: the test button still reaches both.
  Json again = alerts_form(hook.base() + "/hook");
  again["telegram"].erase("token");
  again["webhooks"][0].erase("secret");
  ASSERT_TRUE(call("save_alerts_settings", Json::array({again}))["ok"]);
  EXPECT_TRUE(call("alerts_test", Json::array({0}))["ok"]);
  EXPECT_TRUE(call("alerts_test", Json::array({1}))["ok"]);
  EXPECT_FALSE(call("alerts_test", Json::array({2}))["ok"]);
  ASSERT_TRUE(chat_gets(bot, "Test des alertes Veltrano"));
  ASSERT_TRUE(hook.wait_for(1, "/hook", kWithin));
  EXPECT_TRUE(signature_holds(hook.requests("/hook")[0].request));
}

class AlertsWhileTrading : public AutoTradeFixture {};

// Both far ends take every request and never answer: each hub's sender hangs in its first send.
TEST_F(AlertsWhileTrading, ASenderThatNeverReturnsDelaysNoCycleOrderOrSnapshot) {
  setenv("VELTRANO_KEY_FILE", (folder / "protection.key").c_str(), 1);
  AlertStandIn bot(clock);
  AlertStandIn hook(clock);
  bot.hold();
  hook.hold();
  alerts::HubOptions options = fast_options(bot.base());
  options.request_time = std::chrono::seconds(120);
  const auto service = std::make_shared<AlertService>(clock, alerts::make_http_sender(), options);
  alerts = service;
  make_api();
  service->start(folder / "alerts", {}, nullptr);
  Json form = alerts_form(hook.base() + "/hook");
  form["telegram"]["commands"] = false;
  ASSERT_TRUE(service->save_page_settings(form)["ok"]);
  connect();
  broker->script.preparation = FakePreparation{"EURUSD", "BUY", 100.5, 99.4, 102.92};
  plan = buy_plan();
  api->toggle_auto_trade(true);
  ASSERT_TRUE(hook.wait_for(1, "/hook", kWithin));
  ASSERT_TRUE(bot.wait_for(1, "/sendMessage", kWithin));

  constexpr int kCycles = 20;
  // On a thread of its own, so that a cycle stuck behind the network fails the test instead of hanging it.
  auto trading = std::async(std::launch::async, [&] {
    int ran = 0;
    for (int i = 0; i < kCycles; ++i) {
      FakePosition opened;
      opened.ticket = 100 + i;
      broker->script.positions.push_back(opened);  // each cycle's order shows as a new position
      ran += cycle() ? 1 : 0;
      if (api->snapshot().value("connected", false)) ++ran;
    }
    return ran;
  });
  ASSERT_EQ(trading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(trading.get(), 2 * kCycles);
  EXPECT_GE(broker->count("place_market"), 1);
  // The fills wait in the queues; one request still hangs at each end.
  const Json status = service->status();
  EXPECT_GE(status["queue"].get<int>(), kCycles);
  EXPECT_EQ(hook.requests("/hook").size(), 1u);
  service->stop();
}

}  // namespace
}  // namespace veltrano::testing
