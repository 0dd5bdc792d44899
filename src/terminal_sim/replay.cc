// The replayed price model: recorded bars become the market's history and its ticks. Inside each bar
// the price goes open, then the nearer extreme that the bar's direction makes likelier (the low first
// in a rising bar, the high first in a falling one), then the other extreme, then the close: four ticks
// a quarter of the bar apart, each at the bar's spread. Stops and take profits see every one of them.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "terminal_sim/market.h"

namespace veltrano::sim {
namespace {

constexpr std::array<int64_t, 7> kIntradaySeconds = {60, 300, 900, 1800, 3600, 14400, 86400};

// A timeframe a bar of `span` seconds can build: one at least as long.
bool builds(int tf_index, int64_t span) {
  return tf_index >= 7 || kIntradaySeconds[static_cast<size_t>(tf_index)] >= span;
}

double rounded(double value, double scale) { return std::nearbyint(value * scale) / scale; }

}  // namespace

SymbolMarket::SymbolMarket(const SymbolContract& contract, ReplayBars replay, double start)
    : contract_(contract), rng_(0), scale_(std::pow(10.0, contract.info.digits)), replaying_(true), replay_(std::move(replay.bars)), replay_span_(std::max<int64_t>(1, replay.span)) {
  const auto t = static_cast<int64_t>(std::floor(start));
  replay_history(t);
  // The last closed bar's close is the price at the start; without history, the first bar's open.
  const mt5::Rate* last = replay_pos_ > 0 ? &replay_[replay_pos_ - 1] : (replay_.empty() ? nullptr : &replay_.front());
  const double bid = last == nullptr ? contract_.start_price : (replay_pos_ > 0 ? last->close : last->open);
  const int spread = last != nullptr && last->spread > 0 ? last->spread : contract_.info.spread;
  tick_.time = replay_pos_ > 0 ? last->time + replay_span_ - 1 : t;
  tick_.time_msc = tick_.time * 1000;
  tick_.bid = rounded(bid, scale_);
  tick_.ask = rounded(tick_.bid + spread * contract_.info.point, scale_);
  has_tick_ = true;
  price_ = tick_.bid;
}

void SymbolMarket::replay_history(int64_t start) {
  while (replay_pos_ < replay_.size() && replay_[replay_pos_].time + replay_span_ <= start) ++replay_pos_;
  for (int tf = 0; tf < TIMEFRAME_COUNT; ++tf) {
    auto& series = series_[static_cast<size_t>(tf)];
    series.clear();
    if (!builds(tf, replay_span_)) {
      // Bars finer than the recording cannot be told: that timeframe stays empty, as an export lacks it.
      scripted_[static_cast<size_t>(tf)] = true;
      continue;
    }
    for (size_t i = 0; i < replay_pos_; ++i) {
      const mt5::Rate& bar = replay_[i];
      const int64_t b = bar_start(tf, bar.time);
      if (series.empty() || series.back().time < b) {
        mt5::Rate r = bar;
        r.time = b;
        if (r.spread <= 0) r.spread = contract_.info.spread;
        series.push_back(r);
      } else {
        mt5::Rate& r = series.back();
        r.high = std::max(r.high, bar.high);
        r.low = std::min(r.low, bar.low);
        r.close = bar.close;
        r.tick_volume += bar.tick_volume;
        if (bar.spread > 0) r.spread = bar.spread;
      }
    }
    initial_size_[static_cast<size_t>(tf)] = std::max<size_t>(series.size() + 1, 64);
  }
}

const mt5::Tick* SymbolMarket::next_replay_tick(double now) {
  if (replay_pos_ >= replay_.size()) return nullptr;
  const mt5::Rate& bar = replay_[replay_pos_];
  const int64_t time = bar.time + replay_step_ * replay_span_ / 4;
  if (static_cast<double>(time) > now) return nullptr;
  const bool rising = bar.close >= bar.open;
  const std::array<double, 4> path = {bar.open, rising ? bar.low : bar.high, rising ? bar.high : bar.low, bar.close};
  const int64_t volume = std::max<int64_t>(bar.tick_volume, 4);
  const int64_t ticks = replay_step_ < 3 ? volume / 4 : volume - 3 * (volume / 4);
  const int spread = bar.spread > 0 ? bar.spread : contract_.info.spread;
  tick_.time = time;
  tick_.time_msc = time * 1000;
  tick_.bid = rounded(path[static_cast<size_t>(replay_step_)], scale_);
  tick_.ask = rounded(tick_.bid + spread * contract_.info.point, scale_);
  price_ = tick_.bid;
  record(tick_, ticks);
  if (++replay_step_ == 4) {
    replay_step_ = 0;
    ++replay_pos_;
  }
  return &tick_;
}

}  // namespace veltrano::sim
