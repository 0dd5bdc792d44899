// MT5Gateway: what the account guard reads beyond the dashboard (the deals, read or failed, and the
// pending orders) and its deletion of pending orders.
#include <string>
#include <utility>

#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {

std::optional<std::vector<DealRecord>> MT5Gateway::deal_history_read(double from, double to) {
  auto deals = terminal_->history_deals_get(from, to);
  if (!deals) return std::nullopt;
  std::vector<DealRecord> out;
  out.reserve(deals->size());
  for (const mt5::Deal& d : *deals) {
    DealRecord r;
    r.ticket = d.ticket;
    r.order = d.order;
    r.position_id = d.position_id;
    r.time = d.time;
    r.type = d.type;
    r.entry = d.entry;
    r.magic = d.magic;
    r.reason = d.reason;
    r.volume = d.volume;
    r.price = d.price;
    r.profit = d.profit;
    r.commission = d.commission;
    r.swap = d.swap;
    r.symbol = d.symbol;
    r.comment = d.comment;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::vector<int64_t>> MT5Gateway::pending_order_tickets() {
  const auto orders = terminal_->orders_get();
  if (!orders) return std::nullopt;
  std::vector<int64_t> tickets;
  for (const mt5::Order& order : *orders) tickets.push_back(order.ticket);
  return tickets;
}

Outcome MT5Gateway::cancel_pending_order(int64_t ticket) {
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5"};
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_REMOVE;
  request.order = ticket;
  request.magic = AUTO_MAGIC;
  const auto result = terminal_->order_send(request);
  // A lost answer is checked at the next pass: the order is still listed then, or it is gone.
  if (!result) return {false, "Suppression non confirmee par le terminal"};
  return {result->retcode == mt5::TRADE_RETCODE_DONE,
          "Code MT5: " + std::to_string(result->retcode) + " - " + result->comment};
}

}  // namespace veltrano
