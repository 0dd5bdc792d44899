// Position protection of MT5Gateway: one pass over every open position that adds an emergency stop where
// none is set and moves the stop of profitable automatic positions to break-even. A pass changes stops
// only; take profits go back to the terminal unchanged.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/format.h"
#include "gateways/mt5/emergency_stop.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace {

constexpr double kThrottleSeconds = 60.0;
constexpr double kBreakEvenOffsetFactor = 0.2;
const char* const kWaitingMessage = "Protection en attente: activez Algo Trading dans MT5";

bool has_position_without_stop(const std::optional<std::vector<mt5::Position>>& positions) {
  return positions && std::any_of(positions->begin(), positions->end(),
                                  [](const mt5::Position& p) { return p.sl <= 0; });
}

// The new stop for one position and the label of its kind, or nothing when the position needs none.
struct ProtectionTarget {
  double stop;
  std::string label;
  LevelOrigin origin;
};

std::optional<ProtectionTarget> choose_target(const mt5::Position& position, bool buy, double current,
                                              double min_distance, double break_even_r) {
  const double entry = position.price_open;
  if (position.sl <= 0) {
    const double offset = kEmergencyDistanceFactor * min_distance;
    return ProtectionTarget{buy ? current - offset : current + offset, "SL urgence", LevelOrigin::Emergency};
  }
  if (position.magic != AUTO_MAGIC) return std::nullopt;
  const double initial_risk = buy ? entry - position.sl : position.sl - entry;
  if (initial_risk <= 0) return std::nullopt;  // the stop already sits at or beyond the entry
  const double movement = buy ? current - entry : entry - current;
  if (movement < initial_risk * break_even_r) return std::nullopt;
  const double offset = kBreakEvenOffsetFactor * min_distance;
  const double target = buy ? entry + offset : entry - offset;
  // Break-even never loosens a stop.
  if (buy ? target <= position.sl : target >= position.sl) return std::nullopt;
  return ProtectionTarget{target, "break-even " + format_g(break_even_r) + "R", LevelOrigin::BreakEven};
}

std::string unplaceable_message(const ProtectionTarget& target, double stop, double current,
                                const mt5::Position& position) {
  const std::string why = stop > 0 ? "du mauvais cote du prix " + format_repr(current) : "nul ou negatif";
  return target.label + " impossible sur " + position.symbol + " #" + std::to_string(position.ticket) + ": niveau " +
         format_repr(stop) + " " + why + ", position sans stop";
}

}  // namespace

std::vector<std::string> MT5Gateway::protect_profitable_positions() { return protect_profitable_positions(1.0); }

std::vector<std::string> MT5Gateway::protect_profitable_positions(double break_even_r) {
  std::vector<std::string> messages;
  for (ProtectionStep& step : protect_positions(break_even_r)) messages.push_back(std::move(step.message));
  return messages;
}

std::vector<ProtectionStep> MT5Gateway::protect_positions(double break_even_r) {
  // Every message but a placement tells no level.
  struct Steps {
    std::vector<ProtectionStep> list;
    void push_back(std::string message) { list.push_back({std::move(message), {}}); }
  } messages;
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) {
    // Said once while the switch stays off, and only when some position is actually unprotected.
    if (!trade_disabled_reported_ && has_position_without_stop(terminal_->positions_get())) {
      trade_disabled_reported_ = true;
      messages.push_back(kWaitingMessage);
    }
    return std::move(messages.list);
  }
  trade_disabled_reported_ = false;

  const double now = clock_.now();
  const auto positions = terminal_->positions_get();
  if (!positions) return std::move(messages.list);
  for (const mt5::Position& position : *positions) {
    const auto attempt = protection_attempts_.find(position.ticket);
    if (attempt != protection_attempts_.end() && now - attempt->second < kThrottleSeconds) continue;
    const auto info = terminal_->symbol_info(position.symbol);
    const auto tick = terminal_->symbol_info_tick(position.symbol);
    if (!info || !tick) continue;

    const double point = info->point;
    const double min_distance = protection_min_distance(info->trade_stops_level, point);
    const bool buy = position.type == mt5::POSITION_TYPE_BUY;
    const double current = buy ? tick->bid : tick->ask;  // the price the position would close at
    auto target = choose_target(position, buy, current, min_distance, break_even_r);
    if (!target) {
      unplaceable_reported_.erase(position.ticket);
      continue;
    }
    const bool emergency = position.sl <= 0;
    const double tick_size = info->trade_tick_size > 0 ? info->trade_tick_size : point;
    if (!(tick_size > 0) || !std::isfinite(tick_size)) continue;  // no price grid to put a stop on
    const double stop = protective_stop_on_grid(target->stop, current, buy, emergency, min_distance, tick_size, info->digits);
    if (!(stop > 0) || !std::isfinite(stop) || (buy ? stop >= current : stop <= current)) {
      // A stop that can never trigger is never sent. An emergency stop says so once for as long as the
      // position stays unprotected; a break-even level simply waits, as when it is too close.
      if (emergency && unplaceable_reported_.insert(position.ticket).second)
        messages.push_back(unplaceable_message(*target, stop, current, position));
      continue;
    }
    unplaceable_reported_.erase(position.ticket);
    if ((buy ? current - stop : stop - current) < min_distance) continue;

    // Recorded before sending: a refused or lost request holds the ticket back just as a placed one does.
    protection_attempts_[position.ticket] = now;
    mt5::TradeRequest request;
    request.action = mt5::TRADE_ACTION_SLTP;
    request.position = position.ticket;
    request.symbol = position.symbol;
    request.sl = stop;
    request.tp = position.tp;
    const auto result = terminal_->order_send(request);
    const std::string ticket = std::to_string(position.ticket);
    if (!result) {
      messages.push_back("Protection " + ticket + " non envoyee: " + last_error_text());
    } else if (result->retcode == mt5::TRADE_RETCODE_DONE) {
      PositionLevels placed;
      placed.ticket = position.ticket;
      placed.stop_loss = LevelMark{stop, target->origin};
      record_levels(placed);
      messages.list.push_back(
          {target->label + " place a " + format_repr(stop) + " sur " + position.symbol + " #" + ticket, placed});
    } else {
      messages.push_back("Protection " + ticket + " refusee: code " + std::to_string(result->retcode) + " - " +
                         result->comment);
    }
  }
  return std::move(messages.list);
}

void MT5Gateway::record_levels(const PositionLevels& change) { apply_levels(level_origins_[change.ticket], change); }

std::optional<PositionLevels> MT5Gateway::level_origins(int64_t ticket) const {
  const auto it = level_origins_.find(ticket);
  if (it == level_origins_.end()) return std::nullopt;
  return it->second;
}

}  // namespace veltrano
