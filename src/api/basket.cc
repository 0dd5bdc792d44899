#include "api/basket.h"

#include <exception>

#include "common/format.h"
#include "common/text.h"

namespace veltrano {

std::optional<BasketKind> basket_kind(const std::string& text) {
  if (text == "all") return BasketKind::All;
  if (text == "symbol") return BasketKind::Symbol;
  if (text == "auto") return BasketKind::Auto;
  if (text == "losing") return BasketKind::Losing;
  if (text == "winning") return BasketKind::Winning;
  return std::nullopt;
}

const char* basket_kind_text(BasketKind kind) {
  switch (kind) {
    case BasketKind::All:
      return "all";
    case BasketKind::Symbol:
      return "symbol";
    case BasketKind::Auto:
      return "auto";
    case BasketKind::Losing:
      return "losing";
    case BasketKind::Winning:
      return "winning";
  }
  return "all";
}

Basket select_basket(const std::vector<PositionView>& open, BasketKind kind, const std::string& symbol) {
  Basket basket{kind, symbol, {}, 0.0, 0.0};
  const std::string wanted = compact_symbol(symbol);
  for (const PositionView& p : open) {
    bool in = false;
    switch (kind) {
      case BasketKind::All:
        in = true;
        break;
      case BasketKind::Symbol:
        in = compact_symbol(p.symbol) == wanted;
        break;
      case BasketKind::Auto:
        in = p.magic == AUTO_MAGIC;
        break;
      case BasketKind::Losing:
        in = p.profit < 0.0;
        break;
      case BasketKind::Winning:
        in = p.profit > 0.0;
        break;
    }
    if (!in) continue;
    basket.positions.push_back(p);
    basket.volume += p.volume;
    basket.profit += p.profit;
  }
  basket.volume = round_half_even(basket.volume, 8);
  basket.profit = round_half_even(basket.profit, 2);
  return basket;
}

std::vector<TicketOutcome> close_basket(BrokerGateway& gateway, const Basket& basket) {
  std::vector<TicketOutcome> outcomes;
  outcomes.reserve(basket.positions.size());
  for (const PositionView& p : basket.positions) {
    TicketOutcome one{p.ticket, p.symbol, {}};
    try {
      one.outcome = gateway.close_position(p.ticket);
    } catch (const std::exception& failure) {
      one.outcome = Outcome{false, failure.what()};
    }
    outcomes.push_back(std::move(one));
  }
  return outcomes;
}

Json basket_json(const Basket& basket) {
  Json tickets = Json::array();
  for (const PositionView& p : basket.positions) tickets.push_back(p.ticket);
  return Json{{"kind", basket_kind_text(basket.kind)},
              {"symbol", basket.symbol},
              {"count", basket.positions.size()},
              {"volume", basket.volume},
              {"profit", basket.profit},
              {"tickets", std::move(tickets)}};
}

}  // namespace veltrano
