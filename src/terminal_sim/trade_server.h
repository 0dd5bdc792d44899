#pragma once
// The trade server's rules: what an order or a modification must satisfy before it executes. The checks
// that need the account and the markets are members of the simulator's state (terminal_state.h), defined
// in trade_server.cc; the rules on one contract and one tick are here.
#include <cstdint>
#include <optional>

#include "gateways/mt5/terminal.h"
#include "terminal_sim/market.h"

namespace veltrano::sim {

// The outcome of a request's validation: the retcode (0 when it would pass) and what executing it costs.
struct Check {
  int retcode = 0;
  double price = 0.0;
  double margin_change = 0.0;
  double commission = 0.0;
  int position_index = -1;
  double sl = 0.0;  // the request's levels as they are kept (0 for none)
  double tp = 0.0;
  int order_index = -1;     // the pending order a modification or removal is about
  int64_t expiration = 0;   // of a pending order, as the server keeps it (0: none)
};

bool volume_fits(double volume, double step);
// A stop or target level as the server keeps it, or nothing when the level is not normalised: negative,
// not finite, off the tick grid, beyond the digits, or too small to be held (it would become 0). 0 is no
// level and stays 0.
std::optional<double> normalized_level(const SymbolContract& contract, double level);
// Stops of a position of `type` against the current prices, with the stops level.
bool stops_valid(const SymbolContract& contract, const mt5::Tick& t, int type, double sl, double tp);
// A position whose price lies within the freeze level of its stops can be neither modified nor closed.
bool frozen(const SymbolContract& contract, const mt5::Tick& t, const mt5::Position& p);

// Pending orders: buy orders are compared with the ask, sell orders with the bid.
bool is_buy_order(int type);
// The trigger price of a pending order against the market: the right side, at least the stops level away.
bool order_price_valid(const SymbolContract& contract, const mt5::Tick& t, int type, double price);
// Stops of a pending order against its own price, with the stops level.
bool order_stops_valid(const SymbolContract& contract, int type, double price, double sl, double tp);
// A pending order whose price lies within the freeze level of the market can be neither modified nor removed.
bool order_frozen(const SymbolContract& contract, const mt5::Tick& t, const mt5::Order& o);
// Whether the tick reaches the order's trigger price.
bool order_triggered(const mt5::Order& o, const mt5::Tick& t);

}  // namespace veltrano::sim
