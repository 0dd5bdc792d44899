// TradingApi: the account guard's operations and its protection pass (api/account_guard.h does the work).
#include <exception>

#include "api/account_guard.h"
#include "api/trading_api.h"

namespace veltrano {

void TradingApi::_guard_pass_locked(Json* logs) {
  if (!gateway || !connected) return;
  std::vector<std::string> lines;
  const int64_t halts_before = guard_->halts_made();
  try {
    lines = guard_->pass(*gateway);
  } catch (const std::exception& failure) {
    lines.push_back(std::string("Garde du compte: passe en attente: ") + failure.what());
  }
  if (guard_->halts_made() > halts_before && guard_->last()) _alert_guard_halts_locked(guard_->last()->new_halts);
  for (std::string& line : lines) {
    _event("GARDE", line);
    if (logs != nullptr) {
      logs->push_back(std::move(line));
    } else {
      // A pass of the worker reaches the page's next refresh like AUTO's own lines.
      _auto_logs.push_back(std::move(line));
      while (_auto_logs.size() > kJournalCapacity) _auto_logs.pop_front();
    }
  }
}

std::optional<std::string> TradingApi::_guard_auto_stop_locked() const { return guard_->auto_stop(); }

std::optional<guard::Evaluation> TradingApi::guard_last_evaluation() const {
  std::lock_guard guard(lock);
  return guard_->last();
}

int64_t TradingApi::guard_halts_made() const {
  std::lock_guard guard(lock);
  return guard_->halts_made();
}

Json TradingApi::guard_status() {
  std::lock_guard guard(lock);
  if (gateway && connected) _guard_pass_locked(nullptr);
  return guard_->describe();
}

Json TradingApi::set_guard_rules(const Json& rules, const Json& confirmed) {
  std::lock_guard guard(lock);
  std::vector<std::string> journal;
  Json out = guard_->set_rules(rules, confirmed, journal);
  for (const std::string& line : journal) _event("GARDE", line);
  if (out.value("ok", false)) _auto_next_due = 0.0;
  return out;
}

Json TradingApi::choose_guard_preset(const std::string& name, const Json& confirmed) {
  std::lock_guard guard(lock);
  std::vector<std::string> journal;
  Json out = guard_->choose_preset(name, confirmed, journal);
  for (const std::string& line : journal) _event("GARDE", line);
  if (out.value("ok", false)) _auto_next_due = 0.0;
  return out;
}

Json TradingApi::resume_guard() {
  std::lock_guard guard(lock);
  std::vector<std::string> journal;
  Json out = guard_->resume(journal);
  for (const std::string& line : journal) _event("GARDE", line);
  if (out.value("ok", false)) _auto_next_due = 0.0;
  return out;
}

}  // namespace veltrano
