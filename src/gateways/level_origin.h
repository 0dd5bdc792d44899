#pragma once
// Which rule placed a position's stop loss or take profit, kept as data by the gateway that sent the
// level, so that an exit is named after the rule that set the stop in force and never after a message's
// wording.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrano {

enum class LevelOrigin {
  Initial,    // no record: taken as the order's own level
  Emergency,  // added by a protection pass to a position without stop
  BreakEven,  // moved by a protection pass to just beyond the entry
  Order,      // sent with an order placed by hand (the ticket or the systematic signal)
  AutoPlan,   // sent with an AUTO TRADE order, from the strategy's plan
  User,       // set by a modification of the position
};

// Stable codes for files: "initial", "emergency_stop", "break_even", "order", "auto_plan", "user".
const char* level_origin_code(LevelOrigin origin);
std::optional<LevelOrigin> level_origin_from_code(std::string_view code);

struct LevelMark {
  double price = 0.0;
  LevelOrigin origin = LevelOrigin::Initial;
};

// The levels of one position that one action set (a field left empty was not touched), or, as a
// record, the origin of each current level.
struct PositionLevels {
  int64_t ticket = 0;
  std::optional<LevelMark> stop_loss;
  std::optional<LevelMark> take_profit;
};

// Merges `change` into `record`: the levels it sets replace the recorded ones.
inline void apply_levels(PositionLevels& record, const PositionLevels& change) {
  record.ticket = change.ticket;
  if (change.stop_loss) record.stop_loss = change.stop_loss;
  if (change.take_profit) record.take_profit = change.take_profit;
}

// One message of a protection pass, with the level it placed when it placed one.
struct ProtectionStep {
  std::string message;
  std::optional<PositionLevels> placed;
};

}  // namespace veltrano
