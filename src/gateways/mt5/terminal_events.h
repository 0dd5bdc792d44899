#pragma once
// TerminalEvents: counts what a terminal tells of its own accord (trade transactions, its chart symbol's
// ticks), so that someone can wait for the next one instead of polling alone. The terminal backend that
// receives the events owns it and shares it; a waiter keeps its own share, so the backend may go while
// someone waits (close wakes them for good).
//
// Thread safety: every member may be called from any thread; wait_for_change blocks only its caller and
// holds no lock of anyone else's.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace veltrano::mt5 {

class TerminalEvents {
 public:
  struct Counts {
    bool live = false;  // events are coming: a terminal that tells them is attached now
    uint64_t trades = 0;
    uint64_t ticks = 0;
    uint64_t seq() const { return trades + ticks; }
  };

  TerminalEvents() = default;
  TerminalEvents(const TerminalEvents&) = delete;
  TerminalEvents& operator=(const TerminalEvents&) = delete;

  void set_live(bool live) {
    {
      std::lock_guard guard(mutex_);
      if (counts_.live == live) return;
      counts_.live = live;
    }
    changed_.notify_all();
  }
  void note_trade() { note(&Counts::trades); }
  void note_tick() { note(&Counts::ticks); }

  Counts counts() const {
    std::lock_guard guard(mutex_);
    return counts_;
  }

  // Waits until seq() differs from `seen` (a count from another stream, or larger, answers at once), the
  // events stop being live or are closed, or `wait` has passed; answers the counts then.
  Counts wait_for_change(uint64_t seen, std::chrono::milliseconds wait) {
    std::unique_lock guard(mutex_);
    changed_.wait_for(guard, wait, [&] { return closed_ || !counts_.live || counts_.seq() != seen; });
    return counts_;
  }

  // No more events will come (the backend is gone, or the program stops): wakes every waiter, and later
  // waits answer at once.
  void close() {
    {
      std::lock_guard guard(mutex_);
      closed_ = true;
      counts_.live = false;
    }
    changed_.notify_all();
  }

 private:
  void note(uint64_t Counts::*counter) {
    {
      std::lock_guard guard(mutex_);
      ++(counts_.*counter);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Counts counts_;
  bool closed_ = false;
};

}  // namespace veltrano::mt5
