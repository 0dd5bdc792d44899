#pragma once
// The guard's answer for one reading of the account: each rule's figures, which rules fired, and what is
// due (stop new AUTO entries, refuse manual orders, close everything). A pure function of the rules, the
// reading, the deals of the period, the clock and the state before; it hands back the state after, which
// the caller saves. It never acts itself: wiring the answer to orders and the journal is the caller's.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "guard/guard_day.h"
#include "guard/rules.h"
#include "guard/state.h"

namespace veltrano::guard {

// The account as one protection pass read it. `complete` is false when any figure failed to read, or
// came from a partial answer: the guard then decides nothing from it.
struct AccountReading {
  bool complete = false;
  double balance = 0.0;
  double equity = 0.0;  // balance plus floating P/L, commissions and swaps of the open positions
};

// A deal of the account's history, time in UTC epoch seconds.
struct Deal {
  double time = 0.0;
  bool closing = false;  // an exit deal: its result moves the balance
  double profit = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  double net() const { return profit + commission + swap; }
};

// The deals from `from` to the reading. `complete` is false when the history could not be read whole.
struct DealHistory {
  bool complete = false;
  double from = 0.0;
  std::vector<Deal> deals;
};

// The figures of one rule, in the account's currency unless said. The guard acts at `trigger`, the
// buffer's share of `limit`.
struct RuleFigures {
  std::string rule;  // "daily_loss", "total_loss", "profit_target", "min_trading_days", "largest_day_share"
  double limit = 0.0;    // money; days for min_trading_days; percent for largest_day_share
  double used = 0.0;     // the loss, the profit, the days, the share
  double left = 0.0;     // limit - used
  double trigger = 0.0;  // where the guard acts
  double buffer_share = 0.0;  // used / trigger: 1 at the buffer
  bool fired = false;    // the trigger is reached (the target: reached)
  bool breached = false;  // past the limit itself (a gap carried it over)
  std::string reason;    // French, when fired
  std::string note;      // French, what is unknown about the figure
};

struct DueActions {
  bool stop_auto = false;
  bool refuse_manual = false;
  bool close_all = false;  // close every position and cancel the pending orders
};

struct Evaluation {
  bool complete = false;
  std::string message;  // "lecture incomplete: ..." when the reading or the history was not whole
  std::vector<RuleFigures> rules;
  DueActions due;
  std::vector<std::string> reasons;  // one per stop in force
  std::vector<Halt> new_halts;       // made by this reading, for the journal
  GuardState state;                  // after the reading
};

// A reading older than this after the previous one means nobody watched the equity in between.
inline constexpr double kUnseenGap = 300.0;

// The deals needed from: the day's reset, or the previous reading when it is older (to rebuild the
// balance's history over the time the program was off).
double deals_needed_from(const GuardState& state, const GuardDay& day, double now);

Evaluation evaluate(const Rules& rules, const GuardDay& day, const AccountReading& reading,
                    const DealHistory& history, double now, const GuardState& before);

// The answer as the page and the journal take it: {"complete", "message", "rules": [{"rule", "limit",
// "used", "left", "trigger", "buffer_share", "fired", "breached", "reason", "note"}], "due": {"stop_auto",
// "refuse_manual", "close_all"}, "reasons"}.
nlohmann::ordered_json evaluation_to_json(const Evaluation& evaluation);

// The user resumes: every halt ends. A limit still reached fires again at the next reading.
GuardState resume(GuardState state);

}  // namespace veltrano::guard
