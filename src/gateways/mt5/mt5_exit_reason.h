#pragma once
// Why a position closed, told from its closing deal and the stop that was in force at that moment.
// The strategy tester and the dashboard's trade history both name exits this way, so that a test and the
// account's own history read alike.
//
// The trade server says only "stop loss" for every stop; whether that stop was the order's own, the
// emergency stop of a protection pass or a stop moved to break-even is known from who last set it.
#include <optional>
#include <string_view>

#include "gateways/level_origin.h"

namespace veltrano {

// Who set the stop in force: recorded by the gateway as it sends each level (gateways/level_origin.h).
using StopOrigin = LevelOrigin;

enum class ExitReason { Stop, Target, EmergencyStop, BreakEven, StopOut, Manual };

// `deal_reason` is the closing deal's `reason` (mt5::DEAL_REASON_*). A stop-loss deal is named after the
// origin of the stop in force; a closing by the client, an expert or anything else is Manual.
ExitReason classify_exit(int deal_reason, StopOrigin stop_origin);

// The origin of a stop told from the position's levels alone, for a history without a record of
// protection passes: a stop at or beyond the entry on the side of profit was moved to break-even; a
// stop on a position opened without one was an emergency stop; any other is the initial stop.
StopOrigin stop_origin_from_levels(bool buy, double entry, double stop, bool opened_without_stop);

// The stop set by one protection message of MT5Gateway ("SL urgence place a 1.10025 sur EURUSD #12",
// "break-even 1R place a 1.10004 sur EURUSD #12"); nothing for any other text. Only for journals written
// before their lines carried the level as data: the texts of those files never change.
struct ProtectionChange {
  long long ticket = 0;
  double stop = 0.0;
  StopOrigin origin = StopOrigin::Initial;
};
std::optional<ProtectionChange> parse_protection_message(std::string_view message);

// Stable code for reports and JSON: "stop", "target", "emergency_stop", "break_even", "stop_out", "manual".
const char* exit_reason_code(ExitReason reason);
// The French label shown on the page: "Stop", "Objectif", "Stop d'urgence", "Break-even", "Stop-out", "Manuel".
const char* exit_reason_label(ExitReason reason);

}  // namespace veltrano
