#pragma once
// Shared set-up of the trade-management tests: a simulated exchange with exact prices, a store in a
// temporary folder, and builders for the rules.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "support/temp_folder.h"
#include "terminal_sim/simulated_terminal.h"
#include "trade_management/pass.h"
#include "trade_management/rules.h"
#include "trade_management/store.h"

namespace veltrano::manage::testing {

// 2026-01-07 is a Wednesday: forex is open.
inline constexpr double WEDNESDAY_NOON = 1767787200.0;
inline constexpr int64_t LOGIN = 7001;
inline const std::string SERVER = "Veltrano-Demo";

// `count` closed M15 bars before noon plus the forming one, each 0.0010 high, lows given oldest first.
inline std::string m15_bars(const std::vector<double>& lows) {
  std::ostringstream out;
  out.precision(10);
  out << "{\"M15\": [";
  const int64_t noon = static_cast<int64_t>(WEDNESDAY_NOON);
  for (size_t i = 0; i <= lows.size(); ++i) {
    const double low = i < lows.size() ? lows[i] : lows.back();
    const int64_t time = noon - static_cast<int64_t>(lows.size() - i) * 900;
    out << (i ? ", " : "") << "[" << time << ", " << low + 0.0005 << ", " << low + 0.0010 << ", " << low << ", "
        << low + 0.0005 << ", 10]";
  }
  out << "]}";
  return out.str();
}

// EURUSD holds still at 1.10000 / 1.10010 until a tick moves it (stops level 10 points); FROZEN has a
// freeze level of 50 points; QUARTER a tick of 0.25; MINLOT a minimum of 0.1 lot on a step of 0.01; ATR
// SWING (a swing low at 1.0970) and PEAK (a swing high at 1.1030) carry M15 bars for the trailing stops
// that read candles.
inline std::string symbols() {
  std::vector<double> flat(20, 1.0995);
  const std::vector<double> swing = {1.0990, 1.0985, 1.0980, 1.0975, 1.0970, 1.0978, 1.0982, 1.0990, 1.0995, 1.1000};
  const std::vector<double> peak = {1.1000, 1.1005, 1.1010, 1.1015, 1.1020, 1.1012, 1.1008, 1.1000, 1.0995, 1.0990};
  return R"("symbols": [
  {"name": "EURUSD", "bid": 1.10000, "ask": 1.10010, "trade_stops_level": 10, "filling_mode": 2},
  {"name": "FROZEN", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "trade_stops_level": 10, "trade_freeze_level": 50, "filling_mode": 2},
  {"name": "QUARTER", "digits": 2, "trade_tick_size": 0.25, "bid": 100.00, "ask": 100.25, "volume_min": 0.1, "volume_step": 0.1},
  {"name": "MINLOT", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "volume_min": 0.1, "volume_step": 0.01, "filling_mode": 2},
  {"name": "ATR", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "filling_mode": 2, "bars": )" +
         m15_bars(flat) + R"(},
  {"name": "SWING", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "filling_mode": 2, "bars": )" +
         m15_bars(swing) + R"(},
  {"name": "PEAK", "like": "EURUSD", "bid": 1.10000, "ask": 1.10010, "filling_mode": 2, "bars": )" +
         m15_bars(peak) + R"(}
])";
}

inline std::unique_ptr<sim::SimulatedTerminal> exchange(const Clock& clock) {
  auto t = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"account": {"login": 7001, "password": "pw", "balance": 100000}, "connected": true, )" + symbols() + "}");
  return t;
}

inline mt5::TradeRequest market(const std::string& symbol, int type, double volume, double sl = 0.0, double tp = 0.0) {
  mt5::TradeRequest r;
  r.symbol = symbol;
  r.volume = volume;
  r.type = type;
  r.sl = sl;
  r.tp = tp;
  r.deviation = 30;
  r.magic = 750024;
  r.comment = "Veltrano manual trade";
  r.type_filling = mt5::ORDER_FILLING_IOC;
  return r;
}

inline Rules break_even(Threshold::Unit unit, double at, double offset) {
  Rules r;
  r.break_even = BreakEven{Threshold{unit, at}, offset};
  return r;
}

inline Rules trailing_points(double distance, double step = 0.0, Threshold start = {}) {
  Rules r;
  Trailing t;
  t.distance_points = distance;
  t.step_points = step;
  t.start = start;
  r.trailing = t;
  return r;
}

inline Rules scale_out(double percent, double tp1, bool then_break_even = false) {
  Rules r;
  r.tp1 = tp1;
  ScaleOut s;
  s.percent = percent;
  s.then_break_even = then_break_even;
  r.scale_outs.push_back(s);
  return r;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace veltrano::manage::testing
