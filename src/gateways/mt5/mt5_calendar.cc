// The terminal's economic calendar for the news blackout. A terminal without one (an Expert Advisor of
// the first protocol, a backend that never had it) is said plainly: the blackout then pauses nothing and
// the page says why, rather than trading as if the calendar were empty.
#include <algorithm>

#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {

CalendarRead MT5Gateway::calendar_events(int64_t from, int64_t to, const std::vector<std::string>& currencies,
                                         int min_importance) {
  if (!terminal_->supports_calendar()) return {false, {}, kCalendarUnavailable};
  mt5::CalendarQuery query;
  query.from = from;
  query.to = to;
  query.currencies = currencies;
  query.min_importance = min_importance;
  const auto events = terminal_->calendar_events(query);
  if (!events) return {false, {}, "calendrier economique illisible: " + last_error_text()};
  CalendarRead out{true, {}, ""};
  out.events.reserve(events->size());
  for (const auto& e : *events) out.events.push_back({e.name, e.currency, e.time, e.importance});
  std::stable_sort(out.events.begin(), out.events.end(),
                   [](const NewsEvent& a, const NewsEvent& b) { return a.time < b.time; });
  return out;
}

std::vector<std::string> MT5Gateway::symbol_currencies(const std::string& symbol) {
  if (!terminal_->symbol_select(symbol, true)) return {};
  const auto info = terminal_->symbol_info(symbol);
  if (!info) return {};
  std::vector<std::string> out;
  for (const std::string* c : {&info->currency_base, &info->currency_profit})
    if (!c->empty() && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  return out;
}

}  // namespace veltrano
