// Exit reasons: the closing deal's reason first, the stop's origin only for stop-loss deals.
#include "gateways/mt5/mt5_exit_reason.h"

#include <charconv>
#include <string>

#include "gateways/mt5/terminal.h"

namespace veltrano {

ExitReason classify_exit(int deal_reason, StopOrigin stop_origin) {
  switch (deal_reason) {
    case mt5::DEAL_REASON_TP:
      return ExitReason::Target;
    case mt5::DEAL_REASON_SO:
      return ExitReason::StopOut;
    case mt5::DEAL_REASON_SL:
      switch (stop_origin) {
        case StopOrigin::Emergency:
          return ExitReason::EmergencyStop;
        case StopOrigin::BreakEven:
          return ExitReason::BreakEven;
        case StopOrigin::Initial:
        case StopOrigin::Order:
        case StopOrigin::AutoPlan:
        case StopOrigin::User:
          return ExitReason::Stop;
      }
      return ExitReason::Stop;
    default:
      return ExitReason::Manual;
  }
}

StopOrigin stop_origin_from_levels(bool buy, double entry, double stop, bool opened_without_stop) {
  if (stop > 0 && (buy ? stop >= entry : stop <= entry)) return StopOrigin::BreakEven;
  if (opened_without_stop) return StopOrigin::Emergency;
  return StopOrigin::Initial;
}

namespace {

constexpr std::string_view kEmergencyLabel = "SL urgence place a ";
constexpr std::string_view kBreakEvenLabel = "break-even ";
constexpr std::string_view kPlaced = " place a ";
constexpr std::string_view kOn = " sur ";

template <typename T>
bool read_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProtectionChange> parse_protection_message(std::string_view message) {
  ProtectionChange change;
  size_t price_at = 0;
  if (message.substr(0, kEmergencyLabel.size()) == kEmergencyLabel) {
    change.origin = StopOrigin::Emergency;
    price_at = kEmergencyLabel.size();
  } else if (message.substr(0, kBreakEvenLabel.size()) == kBreakEvenLabel) {
    const size_t placed = message.find(kPlaced);
    if (placed == std::string_view::npos) return std::nullopt;
    change.origin = StopOrigin::BreakEven;
    price_at = placed + kPlaced.size();
  } else {
    return std::nullopt;
  }
  const size_t on = message.find(kOn, price_at);
  const size_t hash = message.rfind('#');
  if (on == std::string_view::npos || hash == std::string_view::npos || hash < on) return std::nullopt;
  if (!read_number(message.substr(price_at, on - price_at), change.stop)) return std::nullopt;
  if (!read_number(message.substr(hash + 1), change.ticket)) return std::nullopt;
  return change;
}

const char* exit_reason_code(ExitReason reason) {
  switch (reason) {
    case ExitReason::Stop:
      return "stop";
    case ExitReason::Target:
      return "target";
    case ExitReason::EmergencyStop:
      return "emergency_stop";
    case ExitReason::BreakEven:
      return "break_even";
    case ExitReason::StopOut:
      return "stop_out";
    case ExitReason::Manual:
      return "manual";
  }
  return "manual";
}

const char* exit_reason_label(ExitReason reason) {
  switch (reason) {
    case ExitReason::Stop:
      return "Stop";
    case ExitReason::Target:
      return "Objectif";
    case ExitReason::EmergencyStop:
      return "Stop d'urgence";
    case ExitReason::BreakEven:
      return "Break-even";
    case ExitReason::StopOut:
      return "Stop-out";
    case ExitReason::Manual:
      return "Manuel";
  }
  return "Manuel";
}

}  // namespace veltrano
