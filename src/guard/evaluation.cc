// One rule per step, each answering its figures the same way (limit, used, left, trigger), so the page
// and the journal read every rule alike. Losses are measured on the equity, so floating results,
// commissions and swaps count the moment they exist, not when a position closes.
#include "guard/evaluation.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/format.h"

namespace veltrano::guard {
namespace {

std::string money(double value) { return format_fixed(value, 2); }

RuleFigures limit_figures(const char* rule, double limit, double used, double buffer_percent) {
  RuleFigures f;
  f.rule = rule;
  f.limit = limit;
  f.used = used;
  f.left = limit - used;
  f.trigger = limit * buffer_percent / 100.0;
  f.buffer_share = f.trigger > 0 ? used / f.trigger : 0.0;
  f.fired = used >= f.trigger;
  f.breached = used >= limit;
  return f;
}

void explain_limit(RuleFigures& f, const std::string& name, double buffer_percent) {
  if (!f.fired) return;
  f.reason = f.breached ? name + " depassee: perte " + money(f.used) + " pour une limite de " + money(f.limit)
                        : name + ": perte " + money(f.used) + ", tampon de " + format_g(buffer_percent) +
                              "% de la limite de " + money(f.limit) + " atteint (" + money(f.trigger) + ")";
}

std::string incomplete_reason(const AccountReading& reading, const DealHistory& history, double day_start,
                              const GuardState& before) {
  if (!reading.complete || !std::isfinite(reading.balance) || !std::isfinite(reading.equity)) {
    return "lecture incomplete: le compte n'a pas ete lu en entier, aucune action avant la prochaine lecture";
  }
  if (!history.complete) return "lecture incomplete: l'historique des deals n'a pas ete lu en entier";
  if (history.from > day_start || (before.last_reading && history.from > *before.last_reading)) {
    return "lecture incomplete: l'historique des deals ne couvre pas la periode necessaire";
  }
  return "";
}

// Stops that do not depend on the reading hold even when the reading failed; closing never does.
void apply_halts(Evaluation& out, bool allow_close) {
  for (const Halt& h : out.state.halts) {
    out.due.stop_auto = true;
    out.due.refuse_manual = out.due.refuse_manual || h.refuse_manual;
    out.due.close_all = out.due.close_all || (allow_close && h.close_all);
    out.reasons.push_back(h.reason);
  }
}

// The balance right after each closing deal is today's balance less the results that came after it:
// this gives the highest balance over a time the program did not watch.
double highest_balance_since(const std::vector<Deal>& closing, double balance, double since, double highest) {
  double running = balance;
  for (auto it = closing.rbegin(); it != closing.rend(); ++it) {
    if (it->time <= since) break;
    highest = std::max(highest, running);
    running -= it->net();
  }
  return highest;
}

// Each day wholly inside the history is counted again from its deals. A day that began before the history
// did (the program was off from inside it) keeps what the state had and gains only the deals made after
// the previous reading, which the state could not have seen.
void rebuild_days(GuardState& s, const GuardDay& day, const DealHistory& history, int64_t today,
                  const std::optional<double>& previous_reading) {
  const int64_t partial = day.day_of(history.from);
  const bool partly_covered = day.start_of(partial) < history.from;
  const int64_t first = partly_covered ? partial + 1 : partial;
  for (auto it = s.day_results.lower_bound(first); it != s.day_results.end();) it = s.day_results.erase(it);
  for (auto it = s.days_traded.lower_bound(first); it != s.days_traded.end();) it = s.days_traded.erase(it);
  for (const Deal& d : history.deals) {
    const int64_t when = day.day_of(d.time);
    const bool counted = (when >= first && when <= today) ||
                         (partly_covered && when == partial && previous_reading && d.time > *previous_reading);
    if (!counted) continue;
    s.days_traded.insert(when);
    if (d.closing) s.day_results[when] += d.net();
  }
}

}  // namespace

double deals_needed_from(const GuardState& state, const GuardDay& day, double now) {
  const double start = day.start_of(day.day_of(now));
  return state.last_reading ? std::min(start, *state.last_reading) : start;
}

Evaluation evaluate(const Rules& rules, const GuardDay& day, const AccountReading& reading,
                    const DealHistory& history, double now, const GuardState& before) {
  Evaluation out;
  out.state = before;
  GuardState& s = out.state;
  const int64_t today = day.day_of(now);
  const double day_start = day.start_of(today);

  out.message = incomplete_reason(reading, history, day_start, before);
  if (!out.message.empty()) {
    apply_halts(out, false);
    return out;
  }
  out.complete = true;

  std::erase_if(s.halts, [&](const Halt& h) { return h.until && *h.until <= now; });
  if (s.last_reading && now - *s.last_reading > kUnseenGap) {
    s.unseen.push_back({*s.last_reading, now});
    if (s.unseen.size() > kMaxUnseen) s.unseen.erase(s.unseen.begin());
  }
  if (!s.initial_balance) s.initial_balance = reading.balance;
  const double initial = rules.initial_balance.value_or(*s.initial_balance);

  std::vector<Deal> closing;
  for (const Deal& d : history.deals) {
    if (d.closing) closing.push_back(d);
  }
  std::stable_sort(closing.begin(), closing.end(), [](const Deal& a, const Deal& b) { return a.time < b.time; });
  double highest = std::max(s.highest_balance.value_or(reading.balance), reading.balance);
  if (s.last_reading) highest = highest_balance_since(closing, reading.balance, *s.last_reading, highest);
  s.highest_balance = highest;
  s.highest_equity = std::max(s.highest_equity.value_or(reading.equity), reading.equity);

  if (!s.day || *s.day != today) {
    // The equity at the reset is known only if the program was reading the account when it came: a
    // reading shortly before it and this one shortly after.
    const bool watched = s.last_reading && *s.last_reading < day_start &&
                         day_start - *s.last_reading <= kUnseenGap && now - day_start <= kUnseenGap;
    s.day_start_equity = watched ? std::optional<double>(reading.equity) : std::nullopt;
    s.day = today;
  }
  rebuild_days(s, day, history, today, before.last_reading);
  double today_result = 0.0;
  for (const Deal& d : closing) {
    if (d.time >= day_start) today_result += d.net();
  }

  if (rules.daily_loss) {
    const double start_balance = std::max(reading.balance - today_result, 0.01);
    double base = start_balance;
    std::string note;
    if (rules.daily_loss->base == DailyBase::HigherOfBalanceEquity) {
      if (s.day_start_equity) {
        base = std::max(base, *s.day_start_equity);
      } else {
        note = "equity a la remise a zero inconnue (programme arrete a ce moment): base = solde de depart " +
               money(start_balance);
      }
    }
    RuleFigures f = limit_figures("daily_loss", rules.daily_loss->limit.money(base), base - reading.equity,
                                  rules.buffer_percent);
    f.note = note;
    explain_limit(f, "Limite de perte du jour", rules.buffer_percent);
    out.rules.push_back(f);
  }

  if (rules.total_loss) {
    const TotalLossRule& rule = *rules.total_loss;
    const double limit = rule.limit.money(initial);
    double floor = initial - limit;
    std::string note;
    if (rule.mode == TotalLossMode::Trailing) {
      const bool by_equity = rule.trailing_from == TrailingFrom::Equity;
      const double peak = std::max(by_equity ? *s.highest_equity : *s.highest_balance, initial);
      floor = peak - limit;
      if (rule.lock_at_initial) floor = std::min(floor, initial);
      if (by_equity && !s.unseen.empty()) {
        note = "pics d'equity inconnus pendant " + std::to_string(s.unseen.size()) +
               " arret(s) du programme: le plus haut retenu est celui des lectures. ";
      }
    }
    note += "plancher " + money(floor);
    RuleFigures f = limit_figures("total_loss", limit, limit - (reading.equity - floor), rules.buffer_percent);
    f.note = note;
    explain_limit(f, "Limite de perte totale", rules.buffer_percent);
    out.rules.push_back(f);
  }

  if (rules.profit_target) {
    const double target = rules.profit_target->money(initial);
    RuleFigures f;
    f.rule = "profit_target";
    f.limit = target;
    f.used = reading.balance - initial;
    f.left = target - f.used;
    f.trigger = target;
    f.buffer_share = target > 0 ? f.used / target : 0.0;
    // Reached on the closed balance, with no open loss taking it back below.
    f.fired = f.used >= target && reading.equity - initial >= target;
    if (f.fired) f.reason = "Objectif de profit atteint: " + money(f.used) + " pour un objectif de " + money(target);
    out.rules.push_back(f);
  }

  if (rules.min_trading_days > 0) {
    RuleFigures f;
    f.rule = "min_trading_days";
    f.limit = rules.min_trading_days;
    f.used = static_cast<double>(s.days_traded.size());
    f.left = std::max(0.0, f.limit - f.used);
    f.trigger = f.limit;
    f.buffer_share = f.used / f.limit;
    out.rules.push_back(f);
  }

  if (rules.largest_day) {
    double total = 0.0;
    double largest = 0.0;
    for (const auto& [d, result] : s.day_results) {
      total += result;
      largest = std::max(largest, result);
    }
    RuleFigures f;
    f.rule = "largest_day_share";
    f.limit = rules.largest_day->max_percent;
    f.used = total > 0 ? largest / total * 100.0 : 0.0;
    f.left = f.limit - f.used;
    f.trigger = f.limit;
    f.buffer_share = f.used / f.limit;
    f.breached = total > 0 && f.used > f.limit;
    f.fired = f.breached && rules.largest_day->stops_auto;
    if (f.breached) {
      f.note = "le plus gros jour fait " + format_g(f.used) + "% du profit total (maximum " + format_g(f.limit) + "%)";
    }
    if (f.fired) f.reason = "Plus gros jour: " + f.note;
    out.rules.push_back(f);
  }

  for (const RuleFigures& f : out.rules) {
    if (!f.fired || f.rule == "largest_day_share") continue;
    const bool known = std::any_of(s.halts.begin(), s.halts.end(), [&](const Halt& h) { return h.rule == f.rule; });
    if (known) continue;
    Halt h;
    h.rule = f.rule;
    h.reason = f.reason;
    h.since = now;
    // The target ends the run; its halt waits for the user and neither refuses nor closes anything.
    if (f.rule != "profit_target") {
      if (rules.actions.halt_until == HaltUntil::NextReset) h.until = day.next_reset_after(now);
      h.refuse_manual = rules.actions.refuse_manual;
      h.close_all = rules.actions.close_all;
    }
    s.halts.push_back(h);
    out.new_halts.push_back(h);
  }
  apply_halts(out, true);
  for (const RuleFigures& f : out.rules) {
    if (f.rule == "largest_day_share" && f.fired) {
      out.due.stop_auto = true;
      out.reasons.push_back(f.reason);
    }
  }
  s.last_reading = now;
  return out;
}

nlohmann::ordered_json evaluation_to_json(const Evaluation& e) {
  nlohmann::ordered_json j;
  j["complete"] = e.complete;
  j["message"] = e.message;
  j["rules"] = nlohmann::ordered_json::array();
  for (const RuleFigures& f : e.rules) {
    j["rules"].push_back({{"rule", f.rule},
                          {"limit", f.limit},
                          {"used", f.used},
                          {"left", f.left},
                          {"trigger", f.trigger},
                          {"buffer_share", f.buffer_share},
                          {"fired", f.fired},
                          {"breached", f.breached},
                          {"reason", f.reason},
                          {"note", f.note}});
  }
  j["due"] = {{"stop_auto", e.due.stop_auto}, {"refuse_manual", e.due.refuse_manual}, {"close_all", e.due.close_all}};
  j["reasons"] = e.reasons;
  return j;
}

GuardState resume(GuardState state) {
  state.halts.clear();
  return state;
}

}  // namespace veltrano::guard
