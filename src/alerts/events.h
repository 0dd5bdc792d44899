#pragma once
// The events the alerts tell of, as plain records that the trading side fills in and hands to
// AlertHub::publish, and the two forms each takes on the way out: a French text for Telegram (numbers
// as the page shows them: "1 234,56 USD") and a JSON body for webhooks (docs/alerts.md).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::alerts {

enum class EventKind {
  order_filled,
  position_closed,
  stop_moved,
  auto_paused,
  auto_blocked,
  auto_resumed,
  money_stop,      // a money-management stop (the day's or the week's loss limit reached)
  guard_fired,     // an account-guard rule halted or restricted trading
  link_lost,
  link_back,
  algo_trading_off,
  unknown_outcome, // an order sent whose fate the terminal did not tell
  daily_summary,
  test,            // the settings panel's "test" button
};

inline constexpr EventKind kAllEventKinds[] = {
    EventKind::order_filled, EventKind::position_closed, EventKind::stop_moved,   EventKind::auto_paused,
    EventKind::auto_blocked, EventKind::auto_resumed,    EventKind::money_stop,   EventKind::guard_fired,
    EventKind::link_lost,    EventKind::link_back,       EventKind::algo_trading_off,
    EventKind::unknown_outcome, EventKind::daily_summary, EventKind::test};

// "order_filled", ... (the names of the settings file and of the webhook bodies).
std::string_view event_name(EventKind kind);
std::optional<EventKind> parse_event_name(std::string_view name);

// What a full queue gives up first: summaries, then ordinary news; fills, closes, guard and link
// events last of all.
enum class Priority { summary, ordinary, critical };
Priority priority_of(EventKind kind);

// One record for every kind: each kind reads the fields its message names and leaves the rest.
struct Event {
  EventKind kind = EventKind::test;
  double at = 0;            // wall clock, seconds since the epoch (UTC)
  std::string currency;     // the account's, for every money figure; "USD" when empty
  // Orders and positions.
  int64_t ticket = 0;
  std::string symbol;
  std::string side;         // "buy" or "sell"
  double volume = 0;
  double price = 0;
  double stop = 0;          // 0: none
  double target = 0;        // 0: none
  int digits = -1;          // the symbol's price digits; -1: as many as the price needs (at most 8)
  bool by_auto = false;     // placed by AUTO TRADE rather than by hand
  double result = 0;        // position_closed: the realised result, commission and swap included
  std::string exit_reason;  // "stop", "target", "emergency_stop", "break_even", "stop_out", "manual", ...
  double old_stop = 0;      // stop_moved
  std::string mover;        // stop_moved: "protection" or "trailing"
  // AUTO, guard and link events: why, in the journal's words.
  std::string reason;
  std::string rule;         // money_stop / guard_fired: the rule's name
  // daily_summary.
  std::string day;          // "2026-01-02", the money-management day it closes
  int trades = 0;
  int wins = 0;
  std::optional<double> budget_left;  // the day's loss budget still available
};

// The French text of the event, one or a few lines.
std::string french_message(const Event& event);

// The webhook body: {"event": name, "at": ISO 8601 UTC, "text": french_message, ...fields of the kind}.
nlohmann::json webhook_body(const Event& event);

// Numbers as the page writes them: a space between thousands, a decimal comma ("-1 234,50").
std::string french_number(double value, int decimals);
// "1 234,56 USD".
std::string french_money(double value, const std::string& currency);
// "2026-01-02T15:04:05Z".
std::string iso_utc(double wall);

}  // namespace veltrano::alerts
