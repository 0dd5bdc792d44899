// TradingApi: the event journal that every page reads, and its writers outside the automatic journal.
#include "api/trading_api.h"

namespace veltrano {

Json TradingApi::journal(int64_t after) const { return events_->read(after); }

void TradingApi::_event(const std::string& source, const std::string& text) {
  std::lock_guard guard(lock);
  if (source == "PROTECTION") _note_protection(text);
  events_->append(source, text, _timestamp(), clock_.now());
}

}  // namespace veltrano
