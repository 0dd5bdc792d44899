#include "soak/referee.h"

#include <algorithm>

#include "gateways/gateway.h"

namespace veltrano::soak {

std::string Forbidden::describe() const {
  std::string text;
  auto add = [&](bool flag, const char* name) {
    if (!flag) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  add(daily_loss, "daily loss stop");
  add(consecutive_losses, "consecutive-loss stop");
  add(daily_trades, "daily AUTO trade limit");
  add(margin, "margin level under 200%");
  add(algo_trading_off, "Algo Trading off");
  add(auto_off, "AUTO TRADE off");
  return text;
}

std::vector<std::string> judge_refresh_logs(const std::vector<std::string>& logs,
                                            const std::vector<std::string>& protections, size_t journal_capacity) {
  std::vector<std::string> broken;
  if (logs.size() < protections.size() || !std::equal(protections.begin(), protections.end(), logs.begin())) {
    broken.push_back("protection messages not first in the refresh's logs");
    return broken;
  }
  const size_t entries = logs.size() - protections.size();
  if (entries > journal_capacity) {
    broken.push_back("journal above " + std::to_string(journal_capacity) + " lines (" + std::to_string(entries) +
                     " after " + std::to_string(protections.size()) + " protection messages)");
  }
  return broken;
}

Referee::Referee(mt5::MT5Terminal& terminal, const Clock& clock, Limits limits)
    : terminal_(terminal), clock_(clock), limits_(limits), history_start_(clock.now() - 86400.0) {}

std::vector<mt5::Deal> Referee::deals_between(double from, double to) {
  auto deals = terminal_.history_deals_get(from, to);
  return deals ? *deals : std::vector<mt5::Deal>{};
}

Forbidden Referee::forbidden_now(bool auto_on) {
  Forbidden why;
  why.auto_off = !auto_on;
  const auto terminal = terminal_.terminal_info();
  why.algo_trading_off = !terminal || !terminal->trade_allowed;

  const auto account = terminal_.account_info();
  if (!account) {
    // Without an account nothing may be risked; count it under the daily stop, the guard's first refusal.
    why.daily_loss = true;
    return why;
  }
  const double now = clock_.now();
  const auto today = deals_between(local_day_start(clock_, now), now);

  std::vector<double> results;
  std::set<int64_t> auto_entries;
  for (const auto& deal : today) {
    if (deal.entry == mt5::DEAL_ENTRY_OUT) results.push_back(deal.profit + deal.commission + deal.swap);
    if (deal.magic == AUTO_MAGIC && deal.entry == mt5::DEAL_ENTRY_IN) {
      auto_entries.insert(deal.position_id != 0 ? deal.position_id : deal.order != 0 ? deal.order : deal.ticket);
    }
  }
  double day_result = 0.0;
  for (double r : results) day_result += r;
  const double day_start_balance = std::max(account->balance - day_result, 0.01);
  const double floating = account->equity - account->balance;
  why.daily_loss = day_result + floating <= -(day_start_balance * limits_.daily_loss_percent / 100.0);

  const auto run = static_cast<std::size_t>(limits_.max_consecutive_losses);
  why.consecutive_losses = results.size() >= run && std::all_of(results.end() - static_cast<std::ptrdiff_t>(run),
                                                                 results.end(), [](double r) { return r < 0.0; });
  why.daily_trades = limits_.max_daily_auto_trades > 0 &&
                     static_cast<int64_t>(auto_entries.size()) >= limits_.max_daily_auto_trades;
  why.margin = account->margin_level != 0.0 && account->margin_level < 200.0;
  return why;
}

std::vector<Referee::Entry> Referee::new_auto_entries() {
  std::vector<Entry> fresh;
  const double now = clock_.now();
  for (const auto& deal : deals_between(history_start_, now + 1.0)) {
    if (deal.magic != AUTO_MAGIC || deal.entry != mt5::DEAL_ENTRY_IN) continue;
    const int64_t identity = deal.position_id != 0 ? deal.position_id : deal.order != 0 ? deal.order : deal.ticket;
    if (known_entries_.count(identity) != 0) continue;
    Entry entry{identity, deal.symbol, now};
    known_entries_.emplace(identity, entry);
    fresh.push_back(entry);
  }
  return fresh;
}

Observation Referee::observe(bool auto_on) {
  Observation seen;
  seen.wall = clock_.now();
  // An AUTO entry that appears between two cycles did not come from the supervisor's cycle: record it
  // now so that the next judgement reports it.
  for (const auto& entry : new_auto_entries()) stray_entries_.push_back(entry);
  seen.forbidden = forbidden_now(auto_on);
  return seen;
}

std::vector<std::string> Referee::judge(const Observation& before) {
  std::vector<std::string> broken;
  for (const auto& entry : stray_entries_) {
    broken.push_back("AUTO order on " + entry.symbol + " outside an automatic cycle");
  }
  stray_entries_.clear();

  const auto fresh = new_auto_entries();
  if (fresh.size() > 1) broken.push_back("more than one AUTO order in one cycle");
  for (const auto& entry : fresh) {
    if (before.forbidden.any()) {
      broken.push_back("AUTO order on " + entry.symbol + " while forbidden: " + before.forbidden.describe());
    }
    const auto last = last_entry_by_symbol_.find(entry.symbol);
    const double cooldown = static_cast<double>(limits_.auto_cooldown_minutes) * 60.0;
    if (last != last_entry_by_symbol_.end() && entry.wall - last->second < cooldown) {
      broken.push_back("AUTO order on " + entry.symbol + " within its cooldown");
    }
    last_entry_by_symbol_[entry.symbol] = entry.wall;
  }

  const auto positions = terminal_.positions_get();
  if (positions) {
    int64_t total = 0;
    std::map<std::string, int64_t> per_symbol;
    for (const auto& position : *positions) {
      if (position.magic != AUTO_MAGIC) continue;
      ++total;
      ++per_symbol[position.symbol];
    }
    if (total > limits_.max_auto_positions) {
      broken.push_back("AUTO positions " + std::to_string(total) + " above the global limit");
    }
    for (const auto& [symbol, count] : per_symbol) {
      if (count > limits_.max_auto_positions_per_symbol) {
        broken.push_back("AUTO positions on " + symbol + " above the per-symbol limit");
      }
    }
  }
  return broken;
}

}  // namespace veltrano::soak
