#pragma once
// The page's tester: one test at a time on a worker thread of its own, never under TradingApi's lock, so
// the dashboard keeps refreshing while a test runs. Operations (docs/api.md): tester_start(payload),
// tester_status(), tester_cancel().
//
// Thread-safe: every operation takes the service's own mutex, held only to read or write the state
// below, never while a test runs; the worker reports its progress through atomics.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tester/tester.h"

namespace veltrano {
struct ExtraOperation;
}

namespace veltrano::tester {

class TesterService {
 public:
  // `base_limits` gives the money-management settings a test starts from (the connected account's,
  // else the defaults); it is called on the caller's thread at each start.
  explicit TesterService(std::function<Json()> base_limits = {});
  TesterService(const TesterService&) = delete;
  TesterService& operator=(const TesterService&) = delete;
  // Cancels a running test and waits for its worker.
  ~TesterService();

  // {ok, message}: "Un test est deja en cours" while one runs; a refused payload gives its French message.
  Json start(const Json& payload);
  // {ok, state ("idle", "running", "done", "cancelled", "failed"), message, progress {fraction,
  // days_done, days_total}, report (the JSON report once the test has ended, else null)}.
  Json status();
  // {ok, message}; the worker stops at its next step (a step is at most a day of simulated time).
  Json cancel();
  // Waits until no test runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);

  // The three operations for the dispatcher.
  std::vector<ExtraOperation> operations();

  // The payload's test (exposed for tests). Throws veltrano::Error with a French message.
  static TestOptions options_from(const Json& payload, const BrokerConfigFields& base);

 private:
  void run(TestOptions options);

  std::function<Json()> base_limits_;
  std::mutex mutex_;
  std::thread worker_;                 // guarded by mutex_
  std::string state_ = "idle";         // guarded by mutex_
  std::string message_;                // guarded by mutex_
  std::optional<Json> report_;         // guarded by mutex_
  std::condition_variable idle_;       // notified when running_ turns false
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::atomic<double> fraction_{0.0};
  std::atomic<int> days_done_{0};
  std::atomic<int> days_total_{0};
};

}  // namespace veltrano::tester
