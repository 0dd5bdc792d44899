// TradingApi: the event journal that every page reads, and its writers outside the automatic journal.
#include "api/trading_api.h"

namespace veltrano {

Json TradingApi::journal(int64_t after) const { return events_->read(after); }

void TradingApi::_event(const std::string& source, const std::string& text,
                        const std::optional<PositionLevels>& levels) {
  std::lock_guard guard(lock);
  if (levels) _note_levels(*levels);
  events_->append(source, text, _timestamp(), clock_.now(), levels);
}

}  // namespace veltrano
