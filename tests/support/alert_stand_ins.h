#pragma once
// Stand-ins of the alerts' far ends on 127.0.0.1: a Bot API and a webhook receiver, both one HTTP server
// whose answers a test scripts. Every request is kept, with the injected clock's monotonic time at its
// arrival; a test waits for a count of them on a condition, never by sleeping. hold() makes every new
// request wait unanswered until release(), as an endpoint that never answers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "net/http_server.h"

namespace veltrano::testing {

struct SeenRequest {
  net::HttpRequest request;
  double at = 0;  // the clock's monotonic time on arrival
};

class AlertStandIn {
 public:
  using Script = std::function<net::HttpResponse(const net::HttpRequest&)>;

  explicit AlertStandIn(const Clock& clock, Script script = {})
      : clock_(clock), script_(std::move(script)), server_([this](const net::HttpRequest& r) { return handle(r); }, options()) {
    server_.start();
  }
  ~AlertStandIn() {
    release();
    server_.stop();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }

  // Bot API: a message the next getUpdates hands out.
  void add_message(int64_t chat_id, const std::string& text, int64_t date = 0) {
    std::lock_guard lock(mutex_);
    nlohmann::json update = {{"update_id", ++update_id_},
                             {"message", {{"message_id", update_id_}, {"date", date},
                                          {"chat", {{"id", chat_id}, {"type", "private"}}}, {"text", text}}}};
    updates_.push_back(update);
    changed_.notify_all();
  }

  // Waits (`within`, 10 s unless told) until `count` requests whose path ends with `suffix` have come;
  // true if they did.
  bool wait_for(std::size_t count, const std::string& suffix = "",
                std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return count_locked(suffix) >= count; });
  }
  std::vector<SeenRequest> requests(const std::string& suffix = "") const {
    std::lock_guard lock(mutex_);
    std::vector<SeenRequest> out;
    for (const auto& seen : seen_)
      if (ends_with(seen.request.path, suffix)) out.push_back(seen);
    return out;
  }

 private:
  static net::HttpServerOptions options() {
    net::HttpServerOptions o;
    o.workers = 16;
    o.request_timeout = std::chrono::seconds(30);
    return o;
  }
  static bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  std::size_t count_locked(const std::string& suffix) const {
    std::size_t n = 0;
    for (const auto& seen : seen_) n += ends_with(seen.request.path, suffix) ? 1 : 0;
    return n;
  }

  net::HttpResponse handle(const net::HttpRequest& request) {
    std::unique_lock lock(mutex_);
    const bool polling = ends_with(request.path, "/getUpdates");
    if (!polling) {
      seen_.push_back({request, clock_.monotonic()});
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return !holding_; });
    if (polling) {
      // Long polling: answers once a message is there, or after a second with none.
      changed_.wait_for(lock, std::chrono::seconds(1), [&] { return !updates_.empty() || holding_; });
      nlohmann::json result = nlohmann::json::array();
      while (!updates_.empty()) {
        result.push_back(updates_.front());
        updates_.pop_front();
      }
      seen_.push_back({request, clock_.monotonic()});
      changed_.notify_all();
      net::HttpResponse answer;
      answer.content_type = "application/json";
      answer.body = nlohmann::json{{"ok", true}, {"result", result}}.dump();
      return answer;
    }
    if (script_) {
      Script script = script_;
      lock.unlock();
      return script(request);
    }
    net::HttpResponse answer;
    answer.content_type = "application/json";
    answer.body = R"({"ok":true,"result":{}})";
    return answer;
  }

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  bool holding_ = false;
  int64_t update_id_ = 100;
  std::deque<nlohmann::json> updates_;
  std::vector<SeenRequest> seen_;
  net::HttpServer server_;
};

}  // namespace veltrano::testing
