// The calendar's answers as the terminal link reads them: any bytes, read as an answer line and its
// events, give events or a refusal (Error); the events that pass then go through the blackout's rule,
// whose spans must not overflow whatever times came.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/news_blackout.h"
#include "common/error.h"
#include "terminal_link/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrano;
  const std::string line(reinterpret_cast<const char*>(data), size);
  try {
    const link::Answer a = link::parse_answer(line);
    if (!a.ok) return 0;
    const auto events = link::calendar_from_json(a.result, a.server_offset.value_or(0));
    std::vector<NewsEvent> news;
    for (const auto& e : events) news.push_back({e.name, e.currency, e.time, e.importance});
    NewsBlackoutSettings settings;
    settings.enabled = true;
    settings.minutes_before = settings.minutes_after = 1440;
    settings.min_importance = kNewsImportanceLow;
    for (const auto& e : news) {
      if (const auto pause = news_pause(settings, news, "EURUSD", {e.currency}, e.time))
        (void)news_pause_message(*pause, "EURUSD");
    }
  } catch (const Error&) {
  }
  return 0;
}
