#pragma once
// `days` of M1 bars from `first_bar` for a replayed symbol: a fixed xorshift walk from 1000, so that
// every test that replays it meets the same bars.
#include <algorithm>
#include <cstdint>

#include "terminal_sim/market.h"

namespace veltrano::testing {

inline sim::ReplayBars replay_walk(int64_t first_bar, int days) {
  sim::ReplayBars replay;
  uint64_t x = 0x2545F4914F6CDD1DULL;
  double price = 1000.0;
  for (int64_t i = 0; i < int64_t{days} * 1440; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const double close = price * (1.0 + (static_cast<double>(x >> 11) * 0x1.0p-53 - 0.5) * 0.002);
    replay.bars.push_back({first_bar + 60 * i, price, std::max(price, close) + 0.1, std::min(price, close) - 0.1,
                           close, 10, 20, 0});
    price = close;
  }
  return replay;
}

}  // namespace veltrano::testing
