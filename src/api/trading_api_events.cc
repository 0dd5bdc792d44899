// The page waits here for the terminal's next event instead of polling alone: the call holds one of
// the transport's threads while it waits, never the API's lock, so a waiting page delays no other call.
// The number of waiting calls is bounded so that a page open in many tabs cannot take every thread of
// the transport; a call past the bound answers at once and the page falls back to its own rhythm.
#include <algorithm>
#include <chrono>

#include "api/trading_api.h"

namespace veltrano {

namespace {

Json counts_json(const mt5::TerminalEvents::Counts& counts) {
  return Json{{"events", counts.live},
              {"seq", static_cast<int64_t>(counts.seq())},
              {"trades", static_cast<int64_t>(counts.trades)},
              {"ticks", static_cast<int64_t>(counts.ticks)}};
}

}  // namespace

void TradingApi::_follow_terminal_events_locked() {
  std::shared_ptr<mt5::TerminalEvents> fresh = gateway ? gateway->terminal_events() : nullptr;
  std::lock_guard guard(terminal_events_mutex_);
  if (fresh == terminal_events_) return;
  // Waiters on the gateway that went away answer now: the page asks again and finds the new counts.
  if (terminal_events_) terminal_events_->set_live(false);
  terminal_events_ = std::move(fresh);
}

void TradingApi::_journal_terminal_news_locked() {
  if (!gateway) return;
  // What happened in the terminal outside this program reaches the journal, and so the page, at once.
  for (std::string& news : gateway->take_terminal_news()) _journal_append(std::move(news));
}

Json TradingApi::terminal_events(int64_t after, int64_t wait_ms) {
  std::shared_ptr<mt5::TerminalEvents> events;
  bool ended = false;
  {
    std::lock_guard guard(terminal_events_mutex_);
    events = terminal_events_;
    ended = event_waits_ended_;
  }
  if (!events) return counts_json({});
  const mt5::TerminalEvents::Counts now = events->counts();
  if (after < 0 || wait_ms <= 0 || ended || !now.live || now.seq() != static_cast<uint64_t>(after)) {
    return counts_json(now);
  }
  if (event_waiters_.fetch_add(1) >= kMaxEventWaiters) {
    event_waiters_.fetch_sub(1);
    return counts_json(now);
  }
  struct Leave {
    std::atomic<int>& waiters;
    ~Leave() { waiters.fetch_sub(1); }
  } leave{event_waiters_};
  const auto wait = std::chrono::milliseconds(std::min(wait_ms, kMaxEventWait));
  return counts_json(events->wait_for_change(static_cast<uint64_t>(after), wait));
}

void TradingApi::end_event_waits() {
  std::lock_guard guard(terminal_events_mutex_);
  event_waits_ended_ = true;
  if (terminal_events_) terminal_events_->close();
}

}  // namespace veltrano
