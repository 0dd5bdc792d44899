#pragma once
// The records of pending orders (MT5 only): what the user asks to place or change, the order as the
// terminal holds it, and the pre-check of a placement. Plain values, complete when returned.
#include <cstdint>
#include <optional>
#include <string>

namespace veltrano {

// Order types as the page names them: "BUY_LIMIT", "SELL_LIMIT", "BUY_STOP", "SELL_STOP".
// Expiry: "GTC" (good till cancelled), "TODAY" (the end of the server's day), "DATE" (`expiration`).
struct PendingRequest {
  std::string type;
  std::string symbol;
  double volume = 0.0;
  double price = 0.0;        // the trigger
  double stop_loss = 0.0;    // 0: none
  double take_profit = 0.0;  // 0: none
  std::string expiry = "GTC";
  int64_t expiration = 0;    // DATE: epoch seconds, UTC
};

// A change of a pending order: a level of 0 keeps the order's own, an empty expiry keeps its expiry.
struct PendingChange {
  int64_t ticket = 0;
  double price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string expiry;
  int64_t expiration = 0;
};

// One pending order as the terminal holds it.
struct PendingOrder {
  int64_t ticket = 0;
  std::string symbol;
  std::string type;  // as PendingRequest
  double volume = 0.0;
  double price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  std::string expiry = "GTC";
  int64_t expiration = 0;  // 0: none
  int64_t time_setup = 0;
  double current = 0.0;  // the price the trigger is watched on
  int64_t magic = 0;
};

// The answer of check_pending: the request as the gateway would send it (fitted to the broker's grid and
// volume step), and the terminal's pre-check of it.
struct PendingCheck {
  std::string refusal;  // "" when the gateway's own checks passed
  PendingRequest fitted;
  bool answered = false;  // the terminal's pre-check gave a record
  int code = -1;
  std::string comment;
  double margin = 0.0;  // the margin the fill would take, at the trigger
  double margin_free = 0.0;
};

// Whether `type` is one of the four texts; whether it buys.
bool pending_type_known(const std::string& type);
bool pending_type_buys(const std::string& type);

}  // namespace veltrano
