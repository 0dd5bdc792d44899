#pragma once
// The economic calendar as the gateways hand it to the API: the terminal's events of some currencies,
// in UTC, for the news blackout (api/news_blackout.h).
#include <cstdint>
#include <string>
#include <vector>

namespace veltrano {

// Importance as the terminal's calendar numbers it: 0 none, 1 low, 2 moderate, 3 high.
inline constexpr int kNewsImportanceLow = 1;
inline constexpr int kNewsImportanceModerate = 2;
inline constexpr int kNewsImportanceHigh = 3;

struct NewsEvent {
  std::string name;
  std::string currency;
  int64_t time = 0;  // seconds since the epoch, UTC
  int importance = 0;
};

// A calendar read: the events oldest first, or `ok` false with the French reason.
struct CalendarRead {
  bool ok = false;
  std::vector<NewsEvent> events;
  std::string message;
};

inline constexpr const char* kCalendarUnavailable = "calendrier economique indisponible sur ce terminal";

}  // namespace veltrano
