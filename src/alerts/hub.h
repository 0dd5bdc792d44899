#pragma once
// AlertHub: takes the trading side's events and delivers them to Telegram and the webhooks, and runs
// the remote commands of the allowed chats.
//
// Never in the way of trading: publish() formats the event, pushes it on each chosen destination's
// bounded queue under that queue's own short lock and returns; it touches no network and no lock of
// the caller's. Each destination has a sender thread of its own, so a slow or dead endpoint delays
// only its own queue. A full queue gives up its oldest summary first, then its oldest ordinary news,
// and a fill, close, guard or link event only once the queue holds twice its capacity of them.
//
// Delivery: a failed send is tried again after 5 s, 10 s, 20 s ... (at most 2 min apart) and dropped,
// with a journal line, once 10 minutes have passed since publish(); a 429 waits the retry_after it
// names; a redirect or a refusal (4xx) is not tried again. Times come from the injected clock's
// monotonic time: after moving a ManualClock, call wake().
//
// Secrets: the bot token and webhook secrets are in the settings only; no journal line, status answer
// or error text holds them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/events.h"
#include "alerts/http.h"
#include "alerts/settings.h"
#include "alerts/telegram.h"
#include "common/clock.h"

namespace veltrano::alerts {

// Writes one line to the event journal: source ("SYSTEME") and French text. Called from the hub's
// threads, never from publish().
using JournalSink = std::function<void(const std::string& source, const std::string& text)>;

struct HubOptions {
  std::string bot_api_base = "https://api.telegram.org";  // bot_api_base_from_environment() at start
  std::size_t queue_capacity = 256;                        // per destination
  double retry_window = 600;                               // seconds from publish() to giving up
  double first_retry = 5;
  double longest_retry = 120;
  double telegram_interval = 1.0;                          // seconds between two messages (Bot API limit)
  std::chrono::milliseconds request_time{10'000};          // each send's total time
  int poll_seconds = 25;                                   // getUpdates' long-polling time
  std::chrono::milliseconds poll_pause{3'000};             // after a failed poll
};

class AlertHub {
 public:
  // `sender`, `clock` and `control` must outlive the hub; `control` nullptr: no remote commands.
  AlertHub(AlertSettings settings, HttpSender& sender, const Clock& clock, JournalSink journal,
           RemoteControl* control, HubOptions options = {});
  ~AlertHub();
  AlertHub(const AlertHub&) = delete;
  AlertHub& operator=(const AlertHub&) = delete;

  // Starts the sender threads (and the polling thread when commands are enabled).
  void start();
  // Ends the threads, cutting any send in progress short; what is queued is dropped.
  void stop();

  // Queues the event for every destination that takes its kind. Never blocks on the network. Before
  // start() and after stop() the event is dropped.
  void publish(const Event& event);
  // Queues a test message for one destination: 0 is Telegram, 1.. the webhooks in their order.
  void send_test(std::size_t destination);
  // Makes every thread read the clock again (after moving a ManualClock).
  void wake();

  // {"queue": N, "destinations": [{"name", "url"?, "queue", "last_status", "last_at", "delivered",
  //  "dropped"}]}: no secret.
  nlohmann::json status() const;

 private:
  struct Lane;
  struct Item;
  void push(Lane& lane, Item item);
  void run_lane(Lane& lane);
  void run_poller();
  bool deliver(Lane& lane, Item& item, std::string& problem, bool& final_failure, double& wait);
  void report(const std::string& text);
  std::string hide_secrets(std::string text) const;

  AlertSettings settings_;
  HttpSender& sender_;
  const Clock& clock_;
  JournalSink journal_;
  RemoteControl* control_;
  HubOptions options_;
  std::unique_ptr<CommandDesk> desk_;
  std::vector<std::unique_ptr<Lane>> lanes_;  // [0] Telegram, then the webhooks
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_id_{1};
  std::thread poller_;
  std::mutex poll_mutex_;
  std::condition_variable poll_wake_;
  double started_wall_ = 0;
  std::atomic<bool> started_{false};
};

}  // namespace veltrano::alerts
