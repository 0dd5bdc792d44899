#pragma once
// The one seam of outgoing HTTP(S): libcurl off Windows, WinHTTP on Windows. Every request has a
// bounded total time, follows no redirect (a 3xx comes back as it is, for the caller to refuse) and
// reads at most kMaxAnswerBytes of answer. Thread safety: send may be called from several threads at
// once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrano::alerts {

inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

struct HttpCall {
  std::string method = "POST";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds total_time{10'000};
  // When set and true, the request ends early (the hub stopping); libcurl checks it while it waits.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpOutcome {
  bool answered = false;  // false: no whole answer (refused, timed out, too large): see `error`
  int status = 0;
  std::string body;
  std::string error;      // French, when not answered; never holds the request's URL
};

class HttpSender {
 public:
  virtual ~HttpSender() = default;
  virtual HttpOutcome send(const HttpCall& call) = 0;
};

// The platform's sender. `ca_file`: a certificate authority file trusted instead of the system's (tests).
std::unique_ptr<HttpSender> make_http_sender(std::optional<std::filesystem::path> ca_file = std::nullopt);

}  // namespace veltrano::alerts
