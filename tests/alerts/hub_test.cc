// The hub against the stand-in Bot API and webhook receivers on 127.0.0.1, through the real libcurl seam.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "alerts/hub.h"
#include "common/crypto.h"
#include "common/json_bounded.h"
#include "common/text.h"
#include "support/alert_stand_ins.h"

namespace veltrano::alerts {
namespace {

using testing::AlertStandIn;

constexpr const char* kToken = "123456789:AAE-secretpartofthetoken_0123";
constexpr const char* kSecret = "receiver-secret-0123456789";

class Journal {
 public:
  JournalSink sink() {
    return [this](const std::string&, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(text);
      changed_.notify_all();
    };
  }
  // Waits (10 s at most) for a line holding `part`.
  bool wait_for(const std::string& part) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return has_locked(part); });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  bool has_locked(const std::string& part) const {
    for (const auto& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class Remote final : public RemoteControl {
 public:
  std::string status_text() override { return "AUTO TRADE actif"; }
  std::string positions_text() override { return positions; }
  std::string pause() override { return "pause"; }
  std::string lift_pause() override { return "reprise"; }
  std::string close_position(int64_t ticket) override {
    closed.push_back(ticket);
    return "position #" + std::to_string(ticket) + " fermee";
  }
  std::string close_all() override { return "tout ferme"; }
  std::vector<int64_t> closed;
  std::string positions = "aucune position";
};

Event fill_event() {
  Event e;
  e.kind = EventKind::order_filled;
  e.ticket = 5;
  e.symbol = "EURUSD";
  e.side = "buy";
  e.volume = 0.5;
  e.price = 1.10523;
  e.at = 1767225600;
  return e;
}

Event simple(EventKind kind) {
  Event e;
  e.kind = kind;
  return e;
}

// The receiver's side of the signature, as docs/alerts.md tells it.
bool signature_holds(const net::HttpRequest& request, const std::string& secret) {
  const std::string* timestamp = request.header("X-Veltrano-Timestamp");
  const std::string* signature = request.header("X-Veltrano-Signature");
  if (!timestamp || !signature) return false;
  const auto mac = crypto::hmac_sha256(secret, *timestamp + "." + request.body);
  return crypto::equal_constant_time(*signature, "sha256=" + crypto::to_hex(mac));
}

struct Rig {
  ManualClock clock;
  std::unique_ptr<HttpSender> sender = make_http_sender();
  Journal journal;
  Remote remote;
};

HubOptions fast_options(const std::string& base) {
  HubOptions o;
  o.bot_api_base = base;
  o.telegram_interval = 0;
  o.poll_seconds = 1;
  o.poll_pause = std::chrono::milliseconds(50);
  o.request_time = std::chrono::seconds(5);
  return o;
}

TEST(AlertHubTest, EventsReachTheirChosenDestinationsSigned) {
  Rig rig;
  AlertStandIn bot(rig.clock), fills(rig.clock), links(rig.clock);
  AlertSettings s;
  s.telegram = {true, kToken, {42, 43}, false, {EventKind::order_filled, EventKind::link_lost}};
  s.webhooks.push_back({fills.base() + "/fills", kSecret, {EventKind::order_filled}});
  s.webhooks.push_back({links.base() + "/links", "other-secret-0123456789", {EventKind::link_lost}});
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, fast_options(bot.base()));
  hub.start();
  hub.publish(fill_event());
  Event lost = simple(EventKind::link_lost);
  lost.reason = "coupure \xff";  // bytes that are not UTF-8 do not make publish throw
  hub.publish(lost);
  hub.publish(simple(EventKind::daily_summary));  // chosen nowhere
  ASSERT_TRUE(bot.wait_for(4, "/sendMessage"));
  ASSERT_TRUE(fills.wait_for(1));
  ASSERT_TRUE(links.wait_for(1));
  const auto sent = bot.requests("/sendMessage");
  const auto first = parse_bounded_json(sent[0].request.body);
  EXPECT_EQ(first["chat_id"], 42);
  EXPECT_EQ(first["text"], french_message(fill_event()));
  EXPECT_EQ(sent[0].request.path, std::string("/bot") + kToken + "/sendMessage");

  const auto hook = fills.requests()[0].request;
  EXPECT_TRUE(signature_holds(hook, kSecret));
  EXPECT_FALSE(signature_holds(hook, "another-secret-000000000"));
  EXPECT_EQ(*hook.header("X-Veltrano-Event"), "order_filled");
  EXPECT_EQ(parse_bounded_json(hook.body)["symbol"], "EURUSD");
  EXPECT_EQ(*links.requests()[0].request.header("X-Veltrano-Event"), "link_lost");
  EXPECT_EQ(hub.status()["queue"], 0);  // every message has left its queue
  hub.stop();
  EXPECT_EQ(fills.requests().size(), 1u);
  EXPECT_EQ(links.requests().size(), 1u);
}

TEST(AlertHubTest, FailedSendsAreRetriedWithBackoffThenDroppedAfterTenMinutes) {
  Rig rig;
  AlertStandIn bot(rig.clock);
  AlertStandIn receiver(rig.clock, [](const net::HttpRequest&) { return net::HttpResponse{503, "text/plain", {}, "down"}; });
  AlertSettings s;
  s.webhooks.push_back({receiver.base() + "/h", kSecret, {EventKind::guard_fired}});
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, fast_options(bot.base()));
  hub.start();
  hub.publish(simple(EventKind::guard_fired));
  ASSERT_TRUE(receiver.wait_for(1));
  ASSERT_TRUE(rig.journal.wait_for("echec de remise (refus du destinataire (HTTP 503))"));
  // Tries every 120 s (each past its backoff of 5, 10, 20, 40, 80 s): the one at 600 s is the last, the
  // next would come past 10 minutes.
  for (std::size_t tries = 2; tries <= 6; ++tries) {
    rig.clock.advance(120);
    hub.wake();
    ASSERT_TRUE(receiver.wait_for(tries)) << tries;
  }
  ASSERT_TRUE(rig.journal.wait_for("abandonnee apres 10 min"));
  const auto seen = receiver.requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_LE(seen.back().at - seen.front().at, 600.0);
  EXPECT_EQ(hub.status()["destinations"][1]["dropped"], 1);
  EXPECT_EQ(hub.status()["queue"], 0);
}

TEST(AlertHubTest, MessagesQueuedPastTenMinutesBehindADeadEndpointGoInOneLine) {
  Rig rig;
  AlertStandIn bot(rig.clock);
  AlertStandIn receiver(rig.clock, [](const net::HttpRequest&) { return net::HttpResponse{500, "text/plain", {}, ""}; });
  AlertSettings s;
  s.webhooks.push_back({receiver.base() + "/h", kSecret, {EventKind::link_lost}});
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, fast_options(bot.base()));
  hub.start();
  for (int i = 0; i < 3; ++i) hub.publish(simple(EventKind::link_lost));
  ASSERT_TRUE(receiver.wait_for(1));
  rig.clock.advance(700);
  hub.wake();
  ASSERT_TRUE(rig.journal.wait_for("webhook http://127.0.0.1:"));
  ASSERT_TRUE(rig.journal.wait_for(": 3 message(s) abandonne(s) apres 10 min sans remise"));
  EXPECT_EQ(receiver.requests().size(), 1u);
  EXPECT_EQ(hub.status()["destinations"][1]["dropped"], 3);
}

TEST(AlertHubTest, TooManyRequestsWaitsTheRetryAfterItNames) {
  Rig rig;
  int answers = 0;
  AlertStandIn bot(rig.clock, [&](const net::HttpRequest&) {
    const bool limited = answers++ == 0;
    return net::HttpResponse{limited ? 429 : 200, "application/json", {},
                             limited ? R"({"ok":false,"error_code":429,"description":"Too Many Requests","parameters":{"retry_after":30}})"
                                     : R"({"ok":true,"result":{}})"};
  });
  AlertSettings s;
  s.telegram = {true, kToken, {42}, false, {EventKind::link_lost}};
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, fast_options(bot.base()));
  hub.start();
  hub.publish(simple(EventKind::link_lost));
  ASSERT_TRUE(bot.wait_for(1, "/sendMessage"));
  ASSERT_TRUE(rig.journal.wait_for("limite de debit"));
  rig.clock.advance(10);  // past the backoff's first step, short of retry_after
  hub.wake();
  rig.clock.advance(25);
  hub.wake();
  ASSERT_TRUE(bot.wait_for(2, "/sendMessage"));
  const auto seen = bot.requests("/sendMessage");
  EXPECT_GE(seen[1].at - seen[0].at, 30.0);
  EXPECT_TRUE(rig.journal.wait_for("remise retablie"));
}

TEST(AlertHubTest, AReceiverThatNeverAnswersDelaysNothingElse) {
  Rig rig;
  AlertStandIn bot(rig.clock), dead(rig.clock);
  dead.hold();
  AlertSettings s;
  s.telegram = {true, kToken, {42}, false, {EventKind::order_filled}};
  s.webhooks.push_back({dead.base() + "/h", kSecret, {EventKind::order_filled, EventKind::daily_summary}});
  HubOptions o = fast_options(bot.base());
  o.request_time = std::chrono::seconds(60);
  o.queue_capacity = 8;
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, o);
  hub.start();
  hub.publish(fill_event());
  ASSERT_TRUE(dead.wait_for(1));  // the webhook's sender is now stuck in its request
  // publish keeps returning while the webhook is stuck; its full queue gives up summaries, not fills.
  for (int i = 0; i < 40; ++i) hub.publish(simple(EventKind::daily_summary));
  for (int i = 0; i < 4; ++i) hub.publish(fill_event());
  ASSERT_TRUE(bot.wait_for(5, "/sendMessage"));  // Telegram got every fill meanwhile
  const auto status = hub.status();
  EXPECT_EQ(status["destinations"][1]["queue"], 8);
  EXPECT_EQ(status["destinations"][1]["dropped"], 36);
  EXPECT_EQ(status["queue"], 8);
  dead.release();  // the stuck sender comes back and tells of what its full queue gave up
  ASSERT_TRUE(rig.journal.wait_for("file pleine, 36 message(s) abandonne(s)"));
}

TEST(AlertHubTest, StopCutsASendThatNeverEndsShort) {
  Rig rig;
  AlertStandIn bot(rig.clock), dead(rig.clock);
  dead.hold();
  AlertSettings s;
  s.telegram = {true, kToken, {42}, true, {EventKind::link_lost}};
  s.webhooks.push_back({dead.base() + "/h", kSecret, {EventKind::link_lost}});
  bot.hold();  // the Bot API never answers either: sendMessage and the long poll both hang
  HubOptions o = fast_options(bot.base());
  o.request_time = std::chrono::hours(1);  // stop() alone must end them: were it to wait, the test would hang
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), &rig.remote, o);
  hub.start();
  hub.publish(simple(EventKind::link_lost));
  ASSERT_TRUE(dead.wait_for(1));
  ASSERT_TRUE(bot.wait_for(1, "/sendMessage"));
  hub.stop();
  EXPECT_EQ(hub.status()["destinations"][1]["delivered"], 0);
}

TEST(AlertHubTest, GarbageAndRedirectsAreSurvivedReportedAndTheTokenNeverShows) {
  Rig rig;
  int answers = 0;
  AlertStandIn bot(rig.clock, [&](const net::HttpRequest&) {
    switch (answers++) {
      case 0: return net::HttpResponse{200, "text/html", {}, "<html>proxy</html>"};
      case 1: return net::HttpResponse{302, "text/plain", {{"Location", "http://127.0.0.1:1/steal"}}, ""};
      default: return net::HttpResponse{200, "application/json", {}, R"({"ok":true,"result":{}})"};
    }
  });
  AlertStandIn redirecting(rig.clock, [](const net::HttpRequest&) {
    return net::HttpResponse{301, "text/plain", {{"Location", "http://127.0.0.1:1/"}}, ""};
  });
  AlertSettings s;
  s.telegram = {true, kToken, {42}, false, {EventKind::link_lost, EventKind::link_back}};
  s.webhooks.push_back({redirecting.base() + "/hooks/path-key-123?key=abc", kSecret, {EventKind::link_lost}});
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), nullptr, fast_options(bot.base()));
  hub.start();
  hub.publish(simple(EventKind::link_lost));
  ASSERT_TRUE(rig.journal.wait_for("illisible"));
  rig.clock.advance(5);
  hub.wake();
  ASSERT_TRUE(bot.wait_for(2, "/sendMessage"));
  ASSERT_TRUE(rig.journal.wait_for("Alerte link_lost abandonnee (Telegram): redirection refusee (HTTP 302)"));
  ASSERT_TRUE(rig.journal.wait_for("redirection refusee (HTTP 301)"));
  hub.publish(simple(EventKind::link_back));
  ASSERT_TRUE(bot.wait_for(3, "/sendMessage"));
  ASSERT_TRUE(rig.journal.wait_for("remise retablie"));
  EXPECT_EQ(redirecting.requests().size(), 1u);  // a redirect is neither followed nor tried again
  const std::string status = hub.status().dump();
  EXPECT_EQ(status.find("secretpartofthetoken"), std::string::npos) << status;
  EXPECT_EQ(status.find("key=abc"), std::string::npos) << status;
  EXPECT_EQ(status.find("path-key-123"), std::string::npos) << status;
  for (const auto& line : rig.journal.lines()) {
    EXPECT_EQ(line.find("path-key-123"), std::string::npos) << line;
    EXPECT_EQ(line.find("secretpartofthetoken"), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

TEST(AlertHubTest, CommandsFromTheAllowedChatAreCarriedOutOthersJournalled) {
  Rig rig;
  AlertStandIn bot(rig.clock);
  AlertSettings s;
  s.telegram = {true, kToken, {42}, true, {}};
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), &rig.remote, fast_options(bot.base()));
  hub.start();
  const auto now = static_cast<int64_t>(rig.clock.now());
  bot.add_message(666, "/fermer_tout", now);
  bot.add_message(42, "/fermer 77", now);
  ASSERT_TRUE(rig.journal.wait_for("chat non autorise ignore (chat 666)"));
  ASSERT_TRUE(bot.wait_for(1, "/sendMessage"));
  EXPECT_NE(parse_bounded_json(bot.requests("/sendMessage")[0].request.body)["text"].get<std::string>().find("OUI"),
            std::string::npos);
  bot.add_message(42, "OUI", now);
  ASSERT_TRUE(bot.wait_for(2, "/sendMessage"));
  EXPECT_EQ(parse_bounded_json(bot.requests("/sendMessage")[1].request.body)["text"], "position #77 fermee");
  bot.add_message(42, "/etat", now);
  ASSERT_TRUE(bot.wait_for(3, "/sendMessage"));
  const auto replies = bot.requests("/sendMessage");
  EXPECT_EQ(parse_bounded_json(replies[2].request.body)["text"], "AUTO TRADE actif");
  for (const auto& seen : replies) EXPECT_EQ(parse_bounded_json(seen.request.body)["chat_id"], 42);
  hub.stop();
  EXPECT_EQ(rig.remote.closed, (std::vector<int64_t>{77}));
}

TEST(AlertHubTest, StaleCommandsAreNotCarriedOutAndLongRepliesAreCut) {
  Rig rig;
  AlertStandIn bot(rig.clock);
  AlertSettings s;
  s.telegram = {true, kToken, {42}, true, {}};
  std::string many;
  while (many.size() < 6000) many += "EURUSD #1 achat 0,10 lot \xc3\xa9\n";  // two-byte letters to cut around
  rig.remote.positions = many;
  AlertHub hub(s, *rig.sender, rig.clock, rig.journal.sink(), &rig.remote, fast_options(bot.base()));
  hub.start();
  const auto now = static_cast<int64_t>(rig.clock.now());
  bot.add_message(42, "/fermer 1", now - 120);  // sent while the program was not listening
  bot.add_message(42, "/positions", now);
  ASSERT_TRUE(bot.wait_for(1, "/sendMessage"));
  const std::string text = parse_bounded_json(bot.requests("/sendMessage")[0].request.body)["text"];
  EXPECT_LE(text.size(), 4096u);
  EXPECT_TRUE(valid_utf8(text));
  EXPECT_EQ(text.substr(text.size() - 5), "[...]");
  EXPECT_EQ(text.rfind("EURUSD #1", 0), 0u);  // the positions' reply, not the stale closing's question
}

}  // namespace
}  // namespace veltrano::alerts
