#pragma once
// An alert outlet that keeps what the API told it, for the tests of what the API tells the alerts.
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "alerts/events.h"
#include "api/trading_api.h"

namespace veltrano::testing {

class RecordingAlerts final : public AlertOutlet {
 public:
  std::atomic<bool> on{true};  // whether some destination takes alerts

  bool active() const override { return on.load(); }
  void publish(const alerts::Event& event) override {
    std::lock_guard guard(mutex_);
    events_.push_back(event);
  }
  // What came since the last take, oldest first.
  std::vector<alerts::Event> take() {
    std::lock_guard guard(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<alerts::Event> events_;
};

}  // namespace veltrano::testing
