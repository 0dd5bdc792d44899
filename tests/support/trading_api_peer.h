#pragma once
// Test access to TradingApi's private state (TradingApi befriends this class). Header-only, so that
// the support library need not link the app. Add accessors here rather than defining another peer:
// two different definitions of one class in a test program would break the one-definition rule.
#include <map>
#include <string>
#include <vector>

#include "api/trading_api.h"

namespace veltrano {

class TradingApiTestPeer {
 public:
  static void set_auto_trade(TradingApi& api, bool on) { api.auto_trade = on; }
  static bool auto_trade(const TradingApi& api) { return api.auto_trade.load(); }
  static double next_due(const TradingApi& api) { return api._auto_next_due.load(); }
  static void set_next_due(TradingApi& api, double due) { api._auto_next_due = due; }
  static bool stop_requested(const TradingApi& api) { return api._worker_stop.is_set(); }
  static bool worker_joinable(const TradingApi& api) { return api._worker_thread.joinable(); }
  // Calls of terminal_events waiting now.
  static int event_waiters(const TradingApi& api) { return api.event_waiters_.load(); }
  // One automatic cycle on the caller's thread, as the worker runs it.
  static void run_auto_cycle(TradingApi& api) {
    std::lock_guard guard(api.lock);
    api._auto_cycle_locked();
  }

  // Under the API's lock.
  static std::string focus_symbol(const TradingApi& api) {
    std::lock_guard guard(api.lock);
    return api._auto_focus_symbol;
  }
  static std::vector<std::string> watch_list(const TradingApi& api) {
    std::lock_guard guard(api.lock);
    return api._auto_candidates;
  }
  static size_t cursor(const TradingApi& api) {
    std::lock_guard guard(api.lock);
    return api._auto_cursor;
  }
  static std::map<std::string, double> cooldowns(const TradingApi& api) {
    std::lock_guard guard(api.lock);
    return api.cooldown;
  }
  static void set_cooldown(TradingApi& api, const std::string& symbol, double wall) {
    std::lock_guard guard(api.lock);
    api.cooldown[symbol] = wall;
  }
  static void set_watch_list(TradingApi& api, std::vector<std::string> names, size_t cursor = 0) {
    std::lock_guard guard(api.lock);
    api._auto_candidates = std::move(names);
    api._auto_cursor = cursor;
  }
  static size_t journal_size(const TradingApi& api) {
    std::lock_guard guard(api.lock);
    return api._auto_logs.size();
  }
};

}  // namespace veltrano
