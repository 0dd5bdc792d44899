#include "alerts/hub.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "common/crypto.h"
#include "common/error.h"

namespace veltrano::alerts {

namespace {

constexpr const char* kSource = "SYSTEME";

bool takes(const std::set<EventKind>& events, EventKind kind) { return events.count(kind) > 0; }

}  // namespace

struct AlertHub::Item {
  Priority priority = Priority::ordinary;
  std::string event;     // the event's name
  std::string id;        // the delivery's id (webhooks: X-Veltrano-Delivery)
  int64_t chat_id = 0;   // Telegram
  std::string payload;   // Telegram: the text; webhooks: the JSON body
  double first_at = 0;   // monotonic time of publish()
  double next_at = 0;
  int attempts = 0;
};

struct AlertHub::Lane {
  std::string name;
  bool telegram = false;
  std::size_t webhook = 0;  // index in settings_.webhooks
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Item> queue;
  double not_before = 0;    // monotonic: the Bot API's retry_after and spacing
  std::string last_status = "aucune remise";
  std::string last_at;
  std::uint64_t delivered = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_unreported = 0;
  std::uint64_t expired_unreported = 0;
  bool failing = false;
  std::thread thread;
};

AlertHub::AlertHub(AlertSettings settings, HttpSender& sender, const Clock& clock, JournalSink journal,
                   RemoteControl* control, HubOptions options)
    : settings_(std::move(settings)),
      sender_(sender),
      clock_(clock),
      journal_(std::move(journal)),
      control_(control),
      options_(std::move(options)) {
  validate(settings_);
  while (!options_.bot_api_base.empty() && options_.bot_api_base.back() == '/') options_.bot_api_base.pop_back();
  auto telegram = std::make_unique<Lane>();
  telegram->name = "telegram";
  telegram->telegram = true;
  lanes_.push_back(std::move(telegram));
  for (std::size_t i = 0; i < settings_.webhooks.size(); ++i) {
    auto lane = std::make_unique<Lane>();
    lane->name = "webhook " + std::to_string(i + 1);
    lane->webhook = i;
    lanes_.push_back(std::move(lane));
  }
  if (control_) desk_ = std::make_unique<CommandDesk>(*control_, clock_);
}

AlertHub::~AlertHub() { stop(); }

void AlertHub::start() {
  if (started_) return;
  started_ = true;
  started_wall_ = clock_.now();
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    if (i == 0 && !settings_.telegram.enabled) continue;
    Lane* lane = lanes_[i].get();
    lane->thread = std::thread([this, lane] { run_lane(*lane); });
  }
  if (settings_.telegram.enabled && settings_.telegram.commands && desk_)
    poller_ = std::thread([this] { run_poller(); });
}

void AlertHub::stop() {
  stopping_ = true;
  wake();
  for (auto& lane : lanes_)
    if (lane->thread.joinable()) lane->thread.join();
  if (poller_.joinable()) poller_.join();
}

void AlertHub::wake() {
  for (auto& lane : lanes_) {
    std::lock_guard lock(lane->mutex);
    lane->wake.notify_all();
  }
  std::lock_guard lock(poll_mutex_);
  poll_wake_.notify_all();
}

void AlertHub::push(Lane& lane, Item item) {
  std::lock_guard lock(lane.mutex);
  auto& queue = lane.queue;
  const std::size_t capacity = options_.queue_capacity;
  const auto drop_oldest = [&](Priority priority) {
    auto it = std::find_if(queue.begin(), queue.end(), [&](const Item& i) { return i.priority == priority; });
    if (it == queue.end()) return false;
    queue.erase(it);
    ++lane.dropped;
    ++lane.dropped_unreported;
    return true;
  };
  const auto refuse = [&] {
    ++lane.dropped;
    ++lane.dropped_unreported;
    lane.wake.notify_all();
  };
  if (queue.size() >= capacity) {
    bool room = drop_oldest(Priority::summary);
    if (!room && item.priority == Priority::summary) return refuse();
    if (!room) room = drop_oldest(Priority::ordinary);
    if (!room && item.priority == Priority::ordinary) return refuse();
    // Only critical news queued: they may take up to twice the room before the oldest goes.
    if (!room && queue.size() >= 2 * capacity) drop_oldest(Priority::critical);
  }
  queue.push_back(std::move(item));
  lane.wake.notify_all();
}

void AlertHub::publish(const Event& event) {
  if (!started_ || stopping_) return;
  const double now = clock_.monotonic();
  const std::string id = std::to_string(static_cast<int64_t>(started_wall_)) + "-" + std::to_string(next_id_++);
  Item base;
  base.priority = priority_of(event.kind);
  base.event = std::string(event_name(event.kind));
  base.id = id;
  base.first_at = now;
  base.next_at = now;
  if (settings_.telegram.enabled && (takes(settings_.telegram.events, event.kind) || event.kind == EventKind::test)) {
    const std::string text = french_message(event);
    for (int64_t chat : settings_.telegram.chat_ids) {
      Item item = base;
      item.chat_id = chat;
      item.payload = text;
      push(*lanes_[0], std::move(item));
    }
  }
  std::string body;
  for (std::size_t i = 0; i < settings_.webhooks.size(); ++i) {
    if (!takes(settings_.webhooks[i].events, event.kind) && event.kind != EventKind::test) continue;
    if (body.empty()) body = webhook_body(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Item item = base;
    item.payload = body;
    push(*lanes_[i + 1], std::move(item));
  }
}

void AlertHub::send_test(std::size_t destination) {
  if (!started_ || stopping_ || destination >= lanes_.size()) return;
  if (destination == 0 && !settings_.telegram.enabled) return;
  Event event;
  event.kind = EventKind::test;
  event.at = clock_.now();
  const double now = clock_.monotonic();
  Item base;
  base.priority = Priority::critical;  // the user is waiting for it
  base.event = "test";
  base.id = std::to_string(static_cast<int64_t>(started_wall_)) + "-" + std::to_string(next_id_++);
  base.first_at = now;
  base.next_at = now;
  if (destination == 0) {
    for (int64_t chat : settings_.telegram.chat_ids) {
      Item item = base;
      item.chat_id = chat;
      item.payload = french_message(event);
      push(*lanes_[0], std::move(item));
    }
  } else {
    base.payload = webhook_body(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    push(*lanes_[destination], std::move(base));
  }
}

std::string AlertHub::hide_secrets(std::string text) const {
  std::vector<std::string> secrets;
  if (!settings_.telegram.token.empty()) secrets.push_back(settings_.telegram.token);
  for (const auto& w : settings_.webhooks)
    if (!w.secret.empty()) secrets.push_back(w.secret);
  for (const auto& secret : secrets)
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
      text.replace(at, secret.size(), "***");
  return text;
}

void AlertHub::report(const std::string& text) {
  if (journal_) journal_(kSource, hide_secrets(text));
}

// One attempt. True when delivered; else `problem` says why, `final_failure` whether trying again is
// pointless, `wait` a delay the endpoint asked for (seconds, 0 when none).
bool AlertHub::deliver(Lane& lane, Item& item, std::string& problem, bool& final_failure, double& wait) {
  HttpCall call;
  call.method = "POST";
  call.total_time = options_.request_time;
  call.cancel = &stopping_;
  if (lane.telegram) {
    call.url = options_.bot_api_base + "/bot" + settings_.telegram.token + "/sendMessage";
    // The Bot API refuses a text beyond 4,096 characters; a long /positions reply is cut short.
    std::string text = item.payload;
    if (text.size() > 4000) {
      std::size_t cut = 4000;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
      text = text.substr(0, cut) + "\n[...]";
    }
    call.body = nlohmann::json{{"chat_id", item.chat_id}, {"text", text}, {"disable_web_page_preview", true}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    const auto& hook = settings_.webhooks[lane.webhook];
    call.url = hook.url;
    call.body = item.payload;
    const std::string timestamp = std::to_string(static_cast<int64_t>(std::floor(clock_.now())));
    const auto mac = crypto::hmac_sha256(hook.secret, timestamp + "." + call.body);
    call.headers = {{"X-Veltrano-Event", item.event},
                    {"X-Veltrano-Delivery", item.id},
                    {"X-Veltrano-Timestamp", timestamp},
                    {"X-Veltrano-Signature", "sha256=" + crypto::to_hex(mac)}};
  }
  const HttpOutcome outcome = sender_.send(call);
  final_failure = false;
  wait = 0;
  if (!outcome.answered) {
    problem = outcome.error;
    return false;
  }
  const int status = outcome.status;
  if (status >= 300 && status < 400) {
    problem = "redirection refusee (HTTP " + std::to_string(status) + ")";
    final_failure = true;
    return false;
  }
  if (lane.telegram) {
    const BotAnswer answer = parse_bot_answer(outcome.body);
    if (answer.valid && answer.ok && status >= 200 && status < 300) return true;
    if (status == 429 || answer.error_code == 429) {
      wait = answer.retry_after.value_or(5);
      problem = "limite de debit du Bot API, nouvel essai dans " + std::to_string(static_cast<int>(wait)) + " s";
      return false;
    }
    if (!answer.valid) {
      problem = answer.problem + " (HTTP " + std::to_string(status) + ")";
      return false;
    }
    problem = "refus du Bot API (HTTP " + std::to_string(status) + "): " + answer.description;
    final_failure = status >= 400 && status < 500;
    return false;
  }
  if (status >= 200 && status < 300) return true;
  problem = "refus du destinataire (HTTP " + std::to_string(status) + ")";
  final_failure = status >= 400 && status < 500 && status != 408 && status != 429;
  return false;
}

void AlertHub::run_lane(Lane& lane) {
  const std::string where = lane.telegram ? std::string("Telegram")
                                          : "webhook " + url_for_display(settings_.webhooks[lane.webhook].url);
  std::unique_lock lock(lane.mutex);
  while (!stopping_) {
    if (lane.dropped_unreported > 0) {
      const auto count = lane.dropped_unreported;
      lane.dropped_unreported = 0;
      lock.unlock();
      report("Alertes " + where + ": file pleine, " + std::to_string(count) + " message(s) abandonne(s)");
      lock.lock();
      continue;
    }
    if (lane.expired_unreported > 0 && (lane.queue.empty() || clock_.monotonic() - lane.queue.front().first_at <=
                                                                 options_.retry_window)) {
      const auto count = lane.expired_unreported;
      lane.expired_unreported = 0;
      lock.unlock();
      report("Alertes " + where + ": " + std::to_string(count) + " message(s) abandonne(s) apres 10 min sans remise");
      lock.lock();
      continue;
    }
    if (lane.queue.empty()) {
      lane.wake.wait(lock);
      continue;
    }
    const double now = clock_.monotonic();
    const double due = std::max(lane.queue.front().next_at, lane.not_before);
    if (now < due) {
      // Wakes on wake() (a moved clock) or push; the bounded wait covers the real clock.
      lane.wake.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(std::min(due - now, 1.0) * 1000) + 1));
      continue;
    }
    Item item = std::move(lane.queue.front());
    lane.queue.pop_front();
    if (now - item.first_at > options_.retry_window) {
      // Queued behind a dead endpoint for too long: counted, and told in one line with the others.
      ++lane.dropped;
      ++lane.expired_unreported;
      continue;
    }
    lock.unlock();
    std::string problem;
    bool final_failure = false;
    double wait = 0;
    ++item.attempts;
    const bool ok = deliver(lane, item, problem, final_failure, wait);
    problem = hide_secrets(problem);
    // Spacing and backoff count from the attempt's start, so that a slow answer does not stretch them.
    const double after = now;
    std::vector<std::string> lines;
    lock.lock();
    lane.last_at = iso_utc(clock_.now());
    if (lane.telegram) lane.not_before = after + options_.telegram_interval;
    if (ok) {
      ++lane.delivered;
      lane.last_status = "remis";
      if (lane.failing) lines.push_back("Alertes " + where + ": remise retablie");
      lane.failing = false;
    } else if (stopping_) {
      break;
    } else {
      lane.last_status = "echec: " + problem;
      if (!lane.failing) lines.push_back("Alertes " + where + ": echec de remise (" + problem + ")");
      lane.failing = true;
      if (wait > 0) lane.not_before = after + wait;
      const double delay =
          std::min(options_.first_retry * std::pow(2.0, std::min(item.attempts - 1, 20)), options_.longest_retry);
      item.next_at = after + (wait > 0 ? wait : delay);
      if (final_failure) {
        ++lane.dropped;
        lines.push_back("Alerte " + item.event + " abandonnee (" + where + "): " + problem);
      } else if (item.next_at - item.first_at > options_.retry_window) {
        ++lane.dropped;
        lines.push_back("Alerte " + item.event + " abandonnee apres 10 min sans remise (" + where + "): " + problem);
      } else {
        lane.queue.push_front(std::move(item));
      }
    }
    if (!lines.empty()) {
      lock.unlock();
      for (const auto& line : lines) report(line);
      lock.lock();
    }
  }
}

void AlertHub::run_poller() {
  int64_t offset = 0;
  bool failing = false;
  const auto pause = [this](std::chrono::milliseconds time) {
    std::unique_lock lock(poll_mutex_);
    poll_wake_.wait_for(lock, time, [this] { return stopping_.load(); });
  };
  while (!stopping_) {
    HttpCall call;
    call.method = "GET";
    call.url = options_.bot_api_base + "/bot" + settings_.telegram.token + "/getUpdates?timeout=" +
               std::to_string(options_.poll_seconds) + (offset ? "&offset=" + std::to_string(offset) : "");
    call.total_time = std::chrono::seconds(options_.poll_seconds) + options_.request_time;
    call.cancel = &stopping_;
    const HttpOutcome outcome = sender_.send(call);
    if (stopping_) break;
    std::string problem;
    BotAnswer answer;
    if (!outcome.answered) {
      problem = outcome.error;
    } else if (outcome.status >= 300 && outcome.status < 400) {
      problem = "redirection refusee (HTTP " + std::to_string(outcome.status) + ")";
    } else {
      answer = parse_bot_answer(outcome.body);
      if (!answer.valid) problem = answer.problem;
      else if (!answer.ok) problem = "refus du Bot API (HTTP " + std::to_string(outcome.status) + "): " + answer.description;
    }
    if (!problem.empty()) {
      if (!failing) report("Commandes Telegram: lecture des messages en echec (" + hide_secrets(problem) + ")");
      failing = true;
      pause(answer.retry_after ? std::chrono::milliseconds(*answer.retry_after * 1000) : options_.poll_pause);
      continue;
    }
    if (failing) report("Commandes Telegram: lecture des messages retablie");
    failing = false;
    if (answer.last_update_id >= offset) offset = answer.last_update_id + 1;
    for (const auto& message : answer.updates) {
      const auto& allowed = settings_.telegram.chat_ids;
      if (std::find(allowed.begin(), allowed.end(), message.chat_id) == allowed.end()) {
        report("Telegram: message d'un chat non autorise ignore (chat " + std::to_string(message.chat_id) + ")");
        continue;
      }
      // Commands sent while the program was not listening are stale: they are not carried out late.
      if (message.date > 0 && message.date + CommandDesk::kConfirmSeconds < started_wall_) continue;
      if (message.text.empty()) continue;
      const std::string reply = desk_->handle(message.chat_id, message.text);
      Item item;
      item.priority = Priority::critical;
      item.event = "reply";
      item.chat_id = message.chat_id;
      item.payload = reply;
      item.first_at = item.next_at = clock_.monotonic();
      push(*lanes_[0], std::move(item));
    }
  }
}

nlohmann::json AlertHub::status() const {
  nlohmann::json destinations = nlohmann::json::array();
  std::size_t total = 0;
  for (std::size_t i = 0; i < lanes_.size(); ++i) {
    const Lane& lane = *lanes_[i];
    std::lock_guard lock(lane.mutex);
    nlohmann::json entry = {{"name", lane.name},
                            {"queue", lane.queue.size()},
                            {"last_status", hide_secrets(lane.last_status)},
                            {"last_at", lane.last_at},
                            {"delivered", lane.delivered},
                            {"dropped", lane.dropped}};
    if (i == 0) entry["enabled"] = settings_.telegram.enabled;
    else entry["url"] = url_for_display(settings_.webhooks[lane.webhook].url);
    total += lane.queue.size();
    destinations.push_back(std::move(entry));
  }
  return {{"queue", total}, {"destinations", destinations}};
}

}  // namespace veltrano::alerts
