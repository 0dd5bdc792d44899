// AlertHub::publish as the trading side pays it (goal: well under 50 us, so that it may be called under
// the API's lock): one fill formatted and queued for Telegram (two chats) and 8 webhooks, every sender
// stuck in a request that never ends, so that each queue stays full and each publish takes the drop path.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "alerts/hub.h"

namespace veltrano::alerts {
namespace {

// Every send waits until the bench ends: a network that never answers.
class StuckSender final : public HttpSender {
 public:
  HttpOutcome send(const HttpCall& call) override {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return done_ || (call.cancel && call.cancel->load()); });
    return {};
  }
  void release() {
    std::lock_guard lock(mutex_);
    done_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool done_ = false;
};

void BM_PublishWithEveryEndpointStuck(benchmark::State& state) {
  ManualClock clock;
  StuckSender sender;
  AlertSettings settings;
  const std::set<EventKind> all(std::begin(kAllEventKinds), std::end(kAllEventKinds));
  settings.telegram = {true, "123456789:AAE-abcdefghijklmnopqrstuvwxyz_012", {42, 43}, false, all};
  for (int i = 0; i < 8; ++i)
    settings.webhooks.push_back({"https://example.com/hook" + std::to_string(i), "secret-0123456789abcdef", all});
  AlertHub hub(settings, sender, clock, nullptr, nullptr);
  hub.start();
  Event fill;
  fill.kind = EventKind::order_filled;
  fill.ticket = 123456;
  fill.symbol = "XAUUSD";
  fill.side = "buy";
  fill.volume = 0.1;
  fill.price = 2345.67;
  fill.stop = 2330;
  fill.target = 2380;
  fill.digits = 2;
  fill.by_auto = true;
  Event summary;
  summary.kind = EventKind::daily_summary;
  summary.day = "2026-01-02";
  for (int i = 0; i < 600; ++i) hub.publish(i % 2 ? fill : summary);  // every queue full
  for (auto _ : state) hub.publish(fill);
  state.counters["queued"] = static_cast<double>(hub.status()["queue"].get<std::size_t>());
  sender.release();
  hub.stop();
}
BENCHMARK(BM_PublishWithEveryEndpointStuck)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrano::alerts
