#pragma once
// Basket closes: the open positions of a kind (all, one symbol, AUTO's, the losing or the winning ones),
// previewed, then closed one ticket after the other. One ticket's failure never stops the others: each
// ticket's outcome is answered. Reused by every caller that closes several positions at once (the
// page's baskets, the account guard's close-all). The caller holds the API's lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateways/gateway.h"

namespace veltrano {

enum class BasketKind { All, Symbol, Auto, Losing, Winning };

// "all", "symbol", "auto", "losing", "winning"; nothing for another text.
std::optional<BasketKind> basket_kind(const std::string& text);
const char* basket_kind_text(BasketKind kind);

struct Basket {
  BasketKind kind = BasketKind::All;
  std::string symbol;  // BasketKind::Symbol: the resolved name
  std::vector<PositionView> positions;
  double volume = 0.0;  // lots, summed
  double profit = 0.0;  // what closing all at the current prices would realise (the positions' profit)
};

// The positions of `open` in the basket, in their order. `symbol` is compared by its compact form.
Basket select_basket(const std::vector<PositionView>& open, BasketKind kind, const std::string& symbol);

struct TicketOutcome {
  int64_t ticket = 0;
  std::string symbol;
  Outcome outcome;
};

// Closes every position of `basket` through the gateway's close_position, in order. A failure thrown for
// one ticket is its outcome (ok false, its message); the next ticket is tried all the same.
std::vector<TicketOutcome> close_basket(BrokerGateway& gateway, const Basket& basket);

// The preview's JSON: kind, symbol, count, volume, profit, tickets.
Json basket_json(const Basket& basket);

}  // namespace veltrano
