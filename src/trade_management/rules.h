#pragma once
// Management rules of one open position (break-even, trailing stop, scale-out) and the pure function that
// tells which actions are due now: a new stop, a partial or whole close, each with its French reason.
// Nothing here talks to a terminal; pass.h sends the actions, store.h keeps the rules.
//
// Units: prices in the symbol's price; distances and offsets in points (the symbol's `point`); volumes
// in lots; profits "in R" are multiples of the initial risk, the distance from the entry to the stop the
// position had when its rules were set.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano::manage {

enum class Side { BUY, SELL };

// What the engine needs of the symbol's contract (the terminal's symbol record).
struct SymbolRules {
  int digits = 5;
  double point = 0.00001;
  double tick_size = 0.0;  // 0: the point
  int stops_level = 0;     // points
  int freeze_level = 0;    // points
  double volume_min = 0.01;
  double volume_step = 0.01;
};

// The open position as the terminal shows it now.
struct PositionState {
  int64_t ticket = 0;
  Side side = Side::BUY;
  double volume = 0.0;
  double price_open = 0.0;
  double sl = 0.0;  // 0: none
  double tp = 0.0;  // 0: none
};

// The market now: prices, and the closed candles of the timeframes the rules name (oldest first).
struct MarketNow {
  double bid = 0.0;
  double ask = 0.0;
  const MarketMap* candles = nullptr;
};

// When a rule starts: at once, after a profit of `at` R, or after `at` points.
struct Threshold {
  enum class Unit { NONE, R, POINTS } unit = Unit::NONE;
  double at = 0.0;
};

// The stop goes to the entry plus `offset_points` (covering costs) once the profit reaches `trigger`.
struct BreakEven {
  Threshold trigger{Threshold::Unit::R, 1.0};
  double offset_points = 0.0;
};

struct Trailing {
  enum class Mode { POINTS, ATR, SWING } mode = Mode::POINTS;
  double distance_points = 0.0;  // POINTS: the stop this far behind the price
  double atr_multiple = 0.0;     // ATR: the stop this many ATRs behind the price
  int atr_period = 14;
  std::string timeframe = "M15";  // ATR and SWING: the candles read
  int swing_strength = 2;         // SWING: candles on each side of a swing
  double offset_points = 0.0;     // SWING: beyond the swing by this much
  Threshold start;                // no move before this profit
  double step_points = 0.0;       // a move of less than this is not sent
};

// Close a share of the position when the price reaches a level, then optionally move the rest to
// break-even. The share is a percentage of the volume the rules were set on, or a volume in lots.
struct ScaleOut {
  enum class Share { PERCENT, VOLUME } share = Share::PERCENT;
  double percent = 50.0;
  double volume = 0.0;
  enum class At { PRICE, TP1 } at = At::TP1;
  double price = 0.0;
  bool then_break_even = false;
  double break_even_offset_points = 0.0;
  // The step's progress, kept by the store: PENDING is written before the close is sent, so a restart
  // that cannot tell whether it went through never sends a second one.
  enum class State { WAITING, PENDING, DONE } state = State::WAITING;
  double volume_before = 0.0;  // PENDING: the position's volume when the close was sent
  double volume_sent = 0.0;    // PENDING: the volume of that close
};

struct Rules {
  double initial_sl = 0.0;      // the stop when the rules were set; 0: no R rule can apply
  double initial_volume = 0.0;  // the base of the scale-out percentages; 0: the volume now
  double tp1 = 0.0;             // the first target; 0: none
  std::optional<BreakEven> break_even;
  std::optional<Trailing> trailing;
  std::vector<ScaleOut> scale_outs;
};

struct Action {
  enum class Kind { MOVE_STOP, CLOSE_PART, CLOSE_ALL } kind = Kind::MOVE_STOP;
  double sl = 0.0;        // MOVE_STOP: the new stop, on the tick grid and outside the stops level
  double volume = 0.0;    // CLOSE_PART, CLOSE_ALL: lots to close, on the volume step
  int scale_out = -1;     // the scale-out step a close carries out
  bool trailing = false;  // MOVE_STOP: the trailing stop set it (else a break-even)
  std::string reason;     // French
};

struct Evaluation {
  std::vector<Action> actions;  // closes first, then at most one stop move
  std::vector<std::string> notes;  // why something due was held back (French)
};

// The actions due now for `position` under `rules`. Never loosens a stop; nothing is due while the price
// lies within the freeze level of the position's stop or target; a scale-out step that is not WAITING is
// never carried out again. Throws nothing: a rule that cannot be read on this market is noted and left.
Evaluation evaluate(const PositionState& position, const Rules& rules, const SymbolRules& symbol,
                    const MarketNow& market);

// The volume a close of `wanted` lots out of `open` lots can take: down to the step, at least the minimum.
// When the rest would fall below the minimum the whole position goes, and `whole` says so.
struct FittedVolume {
  double volume = 0.0;  // 0: nothing can be closed
  bool whole = false;
  double rest_below_minimum = 0.0;  // whole because this rest would have been below the minimum; else 0
};
FittedVolume fit_close_volume(double wanted, double open, const SymbolRules& symbol);

// A stop level for `side` put on the tick grid on the side away from the price (down for a buy, up for a
// sell) and kept at least the stops level from the price the stop triggers on (bid for a buy, ask for a
// sell). Nothing when no such level exists above 0.
std::optional<double> normalized_stop(double level, Side side, const SymbolRules& symbol, const MarketNow& market);

// "1.10050" with the symbol's digits.
std::string price_text(double price, int digits);

}  // namespace veltrano::manage
