#pragma once
// The emergency stop that a protection pass gives a position without one. The order ticket's preview
// computes it with these same functions, so the level a trader is shown is the level that gets placed.
#include <algorithm>
#include <cmath>

#include "common/format.h"

namespace veltrano {

inline constexpr double kEmergencyMinimumPoints = 10.0;
inline constexpr double kEmergencyDistanceFactor = 1.25;

// The smallest distance a protective stop keeps from the price: the stops level, at least 10 points.
inline double protection_min_distance(int stops_level, double point) {
  return std::max(stops_level * point, kEmergencyMinimumPoints * point);
}

// A stop on the symbol's tick grid. An emergency stop that the grid pulled inside the minimum distance
// moves one tick farther from the price; a break-even level is not moved back towards the entry.
inline double protective_stop_on_grid(double target, double current, bool buy, bool emergency, double min_distance,
                                      double tick_size, int digits) {
  const auto grid = [&](double level) { return round_half_even(std::nearbyint(level / tick_size) * tick_size, digits); };
  double stop = grid(target);
  // The same strict test as the protection pass's distance test, so that a stop it would skip moves instead.
  if (emergency && (buy ? current - stop : stop - current) < min_distance)
    stop = grid(buy ? stop - tick_size : stop + tick_size);
  return stop;
}

// The emergency stop of a position of side `buy` whose closing price is `current` (the bid of a buy,
// the ask of a sell): 1.25 times the minimum distance away, on the tick grid.
inline double emergency_stop_price(bool buy, double current, int stops_level, double point, double tick_size,
                                   int digits) {
  const double min_distance = protection_min_distance(stops_level, point);
  const double offset = kEmergencyDistanceFactor * min_distance;
  return protective_stop_on_grid(buy ? current - offset : current + offset, current, buy, true, min_distance,
                                 tick_size, digits);
}

}  // namespace veltrano
