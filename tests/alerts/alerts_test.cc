// The alerts' texts, webhook bodies, settings and the command desk, without a network.
#include <gtest/gtest.h>


#include "alerts/events.h"
#include "alerts/settings.h"
#include "alerts/telegram.h"
#include "common/error.h"
#include "common/file_io.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace veltrano::alerts {
namespace {

TEST(AlertTexts, NumbersFollowThePage) {
  const struct {
    double value;
    int decimals;
    const char* text;
  } cases[] = {{1234.56, 2, "1 234,56"}, {-1234.5, 2, "-1 234,50"}, {0.1, 2, "0,10"}, {1234567.0, 0, "1 234 567"},
               {-0.001, 2, "0,00"},      {999.999, 2, "1 000,00"},  {2345.6, 3, "2 345,600"}};
  for (const auto& c : cases) EXPECT_EQ(french_number(c.value, c.decimals), c.text) << c.value;
  EXPECT_EQ(french_money(-12.345, "EUR"), "-12,35 EUR");
  EXPECT_EQ(french_money(5, ""), "5,00 USD");
}

TEST(AlertTexts, EachEventKindHasItsMessage) {
  Event fill;
  fill.kind = EventKind::order_filled;
  fill.ticket = 123;
  fill.symbol = "XAUUSD";
  fill.side = "buy";
  fill.volume = 0.1;
  fill.price = 2345.6;
  fill.stop = 2330;
  fill.digits = 2;
  fill.by_auto = true;
  Event closed = fill;
  closed.kind = EventKind::position_closed;
  closed.result = -1234.5;
  closed.exit_reason = "stop";
  Event moved = fill;
  moved.kind = EventKind::stop_moved;
  moved.old_stop = 2330;
  moved.stop = 2340.5;
  moved.mover = "trailing";
  Event summary;
  summary.kind = EventKind::daily_summary;
  summary.day = "2026-01-02";
  summary.result = 45;
  summary.currency = "EUR";
  summary.trades = 3;
  summary.wins = 2;
  summary.budget_left = 155;
  auto with = [](EventKind kind, std::string reason, std::string rule = "") {
    Event e;
    e.kind = kind;
    e.reason = std::move(reason);
    e.rule = std::move(rule);
    return e;
  };
  Event unknown = fill;
  unknown.kind = EventKind::unknown_outcome;
  const std::pair<Event, std::string> cases[] = {
      {fill, "Ordre execute (AUTO): achat 0,10 lot XAUUSD a 2 345,60, SL 2 330,00, TP aucun #123"},
      {closed, "Position fermee: XAUUSD #123 achat 0,10 lot, resultat -1 234,50 USD (Stop loss)"},
      {moved, "Stop deplace (trailing): XAUUSD #123 de 2 330,00 a 2 340,50"},
      {with(EventKind::auto_paused, "pause demandee"), "AUTO TRADE en pause: pause demandee"},
      {with(EventKind::auto_blocked, "spread trop large"), "AUTO TRADE bloque: spread trop large"},
      {with(EventKind::auto_resumed, ""), "AUTO TRADE repris"},
      {with(EventKind::money_stop, "perte du jour atteinte", "perte journaliere"),
       "Stop money management (perte journaliere): perte du jour atteinte"},
      {with(EventKind::guard_fired, "3 pertes de suite", "pertes consecutives"),
       "Regle de garde declenchee (pertes consecutives): 3 pertes de suite"},
      {with(EventKind::link_lost, "plus de nouvelles depuis 10 s"),
       "Liaison avec le terminal perdue: plus de nouvelles depuis 10 s"},
      {with(EventKind::link_back, ""), "Liaison avec le terminal retablie"},
      {with(EventKind::algo_trading_off, ""),
       "Algo Trading desactive dans le terminal: AUTO TRADE ne peut plus passer d'ordres"},
      {unknown, "Issue inconnue d'un ordre: achat 0,10 lot XAUUSD #123, a verifier dans le terminal"},
      {summary, "Bilan du 2026-01-02: resultat 45,00 EUR, 3 trade(s), 66,67 % gagnants, budget du jour restant 155,00 EUR"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(french_message(event), text) << event_name(event.kind);
}

TEST(AlertTexts, WebhookBodyCarriesTheFieldsOfItsKind) {
  Event closed;
  closed.kind = EventKind::position_closed;
  closed.at = 1767225600;
  closed.ticket = 7;
  closed.symbol = "EURUSD";
  closed.side = "sell";
  closed.volume = 1;
  closed.result = 12.5;
  closed.exit_reason = "target";
  const auto body = webhook_body(closed);
  EXPECT_EQ(body["event"], "position_closed");
  EXPECT_EQ(body["at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(body["ticket"], 7);
  EXPECT_EQ(body["result"], 12.5);
  EXPECT_EQ(body["currency"], "USD");
  EXPECT_EQ(body["exit_reason"], "target");
  EXPECT_EQ(body["text"], french_message(closed));
  Event summary;
  summary.kind = EventKind::daily_summary;
  summary.trades = 0;
  EXPECT_TRUE(webhook_body(summary)["win_rate"].is_null());
  for (EventKind kind : kAllEventKinds) EXPECT_EQ(parse_event_name(event_name(kind)), kind);
}

TEST(AlertSettingsCheck, BadValuesAreRefusedNamingTheField) {
  const auto refused = [](auto call, const std::string& field) {
    try {
      call();
      ADD_FAILURE() << "accepted, expected a refusal naming " << field;
    } catch (const InvalidValue& error) {
      EXPECT_EQ(std::string(error.what()).rfind(field + ":", 0), 0u) << error.what();
    }
  };
  for (const char* token : {"", "abc:defghijklmnopqrstuvwxyz", "123456", "123456:short", "12:abcdefghijklmnopqrst uvw",
                            ":abcdefghijklmnopqrstuvwxyz"})
    refused([&] { validate_token(token, "telegram.token"); }, "telegram.token");
  EXPECT_NO_THROW(validate_token("123456789:AAE-abcdefghijklmnopqrstuvwxyz_012", "telegram.token"));
  for (const char* id : {"", "12a", "1.5", "0", "99999999999999999999", " 12"})
    refused([&] { (void)parse_chat_id(id, "telegram.chat_ids[0]"); }, "telegram.chat_ids[0]");
  EXPECT_EQ(parse_chat_id("-1001234567890", "x"), -1001234567890);
  for (const char* url : {"ftp://example.com/x", "https://user:pass@example.com/hook", "https://token@example.com",
                          "file:///etc/passwd", "https:///path", "https://exa mple.com", "javascript:alert(1)",
                          "https://example.com/a#frag", "example.com/hook"})
    refused([&] { validate_webhook_url(url, "webhooks[1].url"); }, "webhooks[1].url");
  EXPECT_NO_THROW(validate_webhook_url("https://example.com:8443/hooks/v?x=1", "u"));
  EXPECT_NO_THROW(validate_webhook_url("http://127.0.0.1:9000/a@b", "u"));  // an '@' in the path is no credential
}

TEST(AlertSettingsStoreTest, SecretsAreSealedAndADamagedFileIsReportedNotReplaced) {
  testing::TempFolder temp;
  testing::ScopedEnv key("VELTRANO_KEY_FILE", (temp.path() / "protection.key").string());
  AlertSettingsStore store(temp.path() / "settings");
  EXPECT_FALSE(store.load().telegram.enabled);  // no file yet: nothing on
  AlertSettings s;
  s.telegram.enabled = true;
  s.telegram.token = "123456789:AAE-abcdefghijklmnopqrstuvwxyz_012";
  s.telegram.chat_ids = {42, -100200};
  s.telegram.commands = true;
  s.telegram.events = {EventKind::order_filled, EventKind::link_lost};
  s.webhooks.push_back({"https://example.com/hook", "webhook-secret-0123456789", {EventKind::guard_fired}});
  store.save(s);
  const std::string text = files::read_file(store.path(), "t", 1 << 16);
  EXPECT_EQ(text.find(s.telegram.token), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(text.find("webhook-secret"), std::string::npos);
  const AlertSettings back = store.load();
  EXPECT_EQ(back.telegram.token, s.telegram.token);
  EXPECT_EQ(back.telegram.chat_ids, s.telegram.chat_ids);
  EXPECT_TRUE(back.telegram.commands);
  EXPECT_EQ(back.telegram.events, s.telegram.events);
  ASSERT_EQ(back.webhooks.size(), 1u);
  EXPECT_EQ(back.webhooks[0].secret, s.webhooks[0].secret);
  EXPECT_EQ(back.webhooks[0].events, s.webhooks[0].events);

  s.webhooks[0].url = "https://u:p@example.com/";
  EXPECT_THROW(store.save(s), InvalidValue);
  EXPECT_EQ(files::read_file(store.path(), "t", 1 << 16), text);  // a refused save leaves the file

  const std::string damaged = text.substr(0, text.size() / 2);
  files::replace_file(store.path(), store.path().string() + ".x", damaged, "t");
  try {
    (void)store.load();
    ADD_FAILURE() << "a damaged file was read";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find("endommage"), std::string::npos) << error.what();
  }
  EXPECT_EQ(files::read_file(store.path(), "t", 1 << 16), damaged);
}

TEST(AlertSettingsPage, SecretsNeverGoBackAndAreKeptWhenNotRetyped) {
  AlertSettings stored;
  stored.telegram = {true, "123456789:AAE-abcdefghijklmnopqrstuvwxyz_012", {42}, false, {EventKind::link_lost}};
  stored.webhooks.push_back({"https://example.com/hook", "webhook-secret-0123456789", {EventKind::guard_fired}});
  nlohmann::json form = settings_for_page(stored);
  const std::string shown = form.dump();
  EXPECT_EQ(shown.find("abcdefghijklmnop"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("webhook-secret"), std::string::npos) << shown;
  EXPECT_EQ(form["telegram"]["token_set"], true);

  form["telegram"]["chat_ids"] = {"-1001234567890", 43};
  const AlertSettings kept = apply_page_settings(stored, form);
  EXPECT_EQ(kept.telegram.token, stored.telegram.token);
  EXPECT_EQ(kept.webhooks[0].secret, stored.webhooks[0].secret);
  EXPECT_EQ(kept.telegram.chat_ids, (std::vector<int64_t>{-1001234567890, 43}));

  const auto refused = [&](nlohmann::json bad, const std::string& field) {
    try {
      (void)apply_page_settings(stored, bad);
      ADD_FAILURE() << "accepted: " << bad.dump();
    } catch (const InvalidValue& error) {
      EXPECT_EQ(std::string(error.what()).rfind(field + ":", 0), 0u) << error.what();
    }
  };
  nlohmann::json bad = form;
  bad["telegram"]["token"] = "not a token";
  refused(bad, "telegram.token");
  bad = form;
  bad["telegram"]["chat_ids"][1] = "12b";
  refused(bad, "telegram.chat_ids[1]");
  bad = form;
  bad["webhooks"][0]["url"] = "https://other.example.com/hook";  // a new address needs its own secret
  refused(bad, "webhooks[0].secret");
  bad["webhooks"][0]["url"] = "https://admin:pw@example.com/hook";
  refused(bad, "webhooks[0].url");
  bad = form;
  bad["webhooks"][0]["events"] = {"everything"};
  refused(bad, "webhooks[0].events");
}

TEST(BotAnswers, GarbageAndLimitsAreTold) {
  EXPECT_FALSE(parse_bot_answer("<html>502</html>").valid);
  EXPECT_FALSE(parse_bot_answer(std::string(100, '[')).valid);
  EXPECT_FALSE(parse_bot_answer(R"({"ok":"yes"})").valid);
  const auto limited = parse_bot_answer(R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7","parameters":{"retry_after":7}})");
  ASSERT_TRUE(limited.valid);
  EXPECT_EQ(limited.error_code, 429);
  EXPECT_EQ(limited.retry_after, 7);
  const auto updates = parse_bot_answer(
      R"({"ok":true,"result":[{"update_id":5,"message":{"chat":{"id":42},"date":9,"text":"/etat"}},
          {"update_id":6,"edited_message":{}},{"update_id":"x"},{"update_id":7,"message":{"chat":{"id":"42"}}}]})");
  ASSERT_TRUE(updates.valid);
  ASSERT_EQ(updates.updates.size(), 1u);
  EXPECT_EQ(updates.updates[0].chat_id, 42);
  EXPECT_EQ(updates.updates[0].text, "/etat");
  EXPECT_EQ(updates.last_update_id, 7);  // skipped updates are acknowledged too
}

TEST(BotApiBase, ComesFromTheEnvironmentOnly) {
  {
    testing::ScopedEnv unset("VELTRANO_TELEGRAM_API", std::nullopt);
    EXPECT_EQ(bot_api_base_from_environment(), "https://api.telegram.org");
  }
  testing::ScopedEnv stand_in("VELTRANO_TELEGRAM_API", "http://127.0.0.1:9/");
  EXPECT_EQ(bot_api_base_from_environment(), "http://127.0.0.1:9");
}

class RecordingControl final : public RemoteControl {
 public:
  std::vector<std::string> calls;
  std::string status_text() override { return note("etat"); }
  std::string positions_text() override { return note("positions"); }
  std::string pause() override { return note("pause"); }
  std::string lift_pause() override { return note("lift_pause"); }
  std::string close_position(int64_t ticket) override { return note("close " + std::to_string(ticket)); }
  std::string close_all() override { return note("close_all"); }

 private:
  std::string note(std::string call) {
    calls.push_back(call);
    return "fait: " + call;
  }
};

TEST(CommandDeskTest, ClosingNeedsAConfirmationWithinAMinute) {
  ManualClock clock;
  RecordingControl control;
  CommandDesk desk(control, clock);
  EXPECT_NE(desk.handle(1, "/fermer 42").find("OUI"), std::string::npos);
  EXPECT_TRUE(control.calls.empty());
  clock.advance(59);
  EXPECT_EQ(desk.handle(1, "oui"), "fait: close 42");

  desk.handle(1, "/fermer_tout");
  clock.advance(61);
  EXPECT_NE(desk.handle(1, "OUI").find("expiree"), std::string::npos);
  desk.handle(1, "/fermer_tout");
  EXPECT_EQ(desk.handle(1, "non"), "Fermeture annulee");
  desk.handle(1, "/fermer_tout");
  EXPECT_EQ(desk.handle(2, "OUI").find("fait"), std::string::npos);  // another chat cannot confirm
  EXPECT_EQ(desk.handle(1, "/etat@VeltranoBot"), "fait: etat");      // a new command cancels the closing
  EXPECT_EQ(desk.handle(1, "OUI").find("fait"), std::string::npos);
  EXPECT_EQ(control.calls, (std::vector<std::string>{"close 42", "etat"}));
  for (const char* bad : {"/fermer", "/fermer abc", "/fermer -3", "/fermer 12x"})
    EXPECT_NE(desk.handle(1, bad).find("Usage"), std::string::npos) << bad;
}

TEST(CommandDeskTest, ResumeLiftsOnlyAPauseMadeByPause) {
  ManualClock clock;
  RecordingControl control;
  CommandDesk desk(control, clock);
  EXPECT_NE(desk.handle(1, "/reprendre").find("Aucune pause"), std::string::npos);
  desk.handle(1, "/pause");
  desk.handle(1, "/reprendre");
  EXPECT_NE(desk.handle(1, "/reprendre").find("Aucune pause"), std::string::npos);
  desk.handle(1, "/positions");
  EXPECT_EQ(control.calls, (std::vector<std::string>{"pause", "lift_pause", "positions"}));
}

}  // namespace
}  // namespace veltrano::alerts
