#pragma once
// The soak's referee: an account-side view of the money-management invariants, computed from the
// terminal's own records (positions, deals, account) and never from what TradingApi says about itself.
// It is shown the terminal before and after every automatic cycle, and judges each AUTO entry that the
// cycle made against what the terminal showed just before it.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "gateways/mt5/terminal.h"

namespace veltrano::soak {

// The money-management limits the referee holds the supervisor to.
struct Limits {
  int64_t max_auto_positions = 1;
  int64_t max_auto_positions_per_symbol = 1;
  int64_t max_daily_auto_trades = 5;
  int64_t auto_cooldown_minutes = 5;
  double daily_loss_percent = 3.0;
  int64_t max_consecutive_losses = 3;
};

// What forbade new AUTO risk at one instant, by the referee's own reading of the account.
struct Forbidden {
  bool daily_loss = false;
  bool consecutive_losses = false;
  bool daily_trades = false;
  bool margin = false;
  bool algo_trading_off = false;
  bool auto_off = false;

  bool any() const { return daily_loss || consecutive_losses || daily_trades || margin || algo_trading_off || auto_off; }
  std::string describe() const;
};

// The account as seen right before a cycle.
struct Observation {
  double wall = 0.0;
  std::set<int64_t> auto_entry_positions;  // every AUTO opening seen so far (position identities)
  Forbidden forbidden;
};

// The rule of a refresh's `logs`: this refresh's protection messages first, in their order, then at
// most `journal_capacity` journal entries (the newest ones, when more were waiting). Answers one line
// per broken rule; `protections` are the protection messages the refresh wrote to the event journal.
std::vector<std::string> judge_refresh_logs(const std::vector<std::string>& logs,
                                            const std::vector<std::string>& protections, size_t journal_capacity);

class Referee {
 public:
  Referee(mt5::MT5Terminal& terminal, const Clock& clock, Limits limits);

  // Reads the terminal now; `auto_on` is whether AUTO TRADE was switched on when the cycle began.
  Observation observe(bool auto_on);
  // Judges the cycle run between `before` and now; returns one line per broken rule.
  std::vector<std::string> judge(const Observation& before);

  int64_t auto_orders() const { return static_cast<int64_t>(known_entries_.size()); }

 private:
  struct Entry {
    int64_t position = 0;
    std::string symbol;
    double wall = 0.0;  // when the referee first saw it
  };
  std::vector<mt5::Deal> deals_between(double from, double to);
  Forbidden forbidden_now(bool auto_on);
  std::vector<Entry> new_auto_entries();

  mt5::MT5Terminal& terminal_;
  const Clock& clock_;
  Limits limits_;
  std::map<int64_t, Entry> known_entries_;            // position identity -> its AUTO entry
  std::vector<Entry> stray_entries_;                  // AUTO entries seen outside a cycle
  std::map<std::string, double> last_entry_by_symbol_;  // symbol -> wall time of its last AUTO entry
  double history_start_ = 0.0;
};

}  // namespace veltrano::soak
