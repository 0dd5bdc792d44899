// Partial closes and pending orders of MT5Gateway. As for market orders, the gateway's own checks run in
// a fixed order and the first refusal is the answer; prices are put on the tick grid and volumes on the
// step before anything is sent, and the terminal's code and comment reach the user unchanged. A trigger
// on the wrong side of the market is refused rather than moved: a moved trigger is a different order.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/format.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace mt5_pending {

constexpr int kPendingDeviation = 30;
constexpr int kLotDecimals = 8;
const char* const kPartialComment = "Veltrano partial close";
const char* const kPendingComment = "Veltrano pending order";
// How far back the history is asked for the orders that left the book since the last look: the
// terminal's clock and ours may differ by a time zone.
constexpr double kHistoryMargin = 2 * 86400.0;

int order_type_code(const std::string& type) {
  if (type == "BUY_LIMIT") return mt5::ORDER_TYPE_BUY_LIMIT;
  if (type == "SELL_LIMIT") return mt5::ORDER_TYPE_SELL_LIMIT;
  if (type == "BUY_STOP") return mt5::ORDER_TYPE_BUY_STOP;
  return mt5::ORDER_TYPE_SELL_STOP;
}

std::string order_type_text(int type) {
  switch (type) {
    case mt5::ORDER_TYPE_BUY_LIMIT:
      return "BUY_LIMIT";
    case mt5::ORDER_TYPE_SELL_LIMIT:
      return "SELL_LIMIT";
    case mt5::ORDER_TYPE_BUY_STOP:
      return "BUY_STOP";
    case mt5::ORDER_TYPE_SELL_STOP:
      return "SELL_STOP";
    default:
      return "AUTRE";
  }
}

std::string expiry_text(int type_time) {
  switch (type_time) {
    case mt5::ORDER_TIME_DAY:
      return "TODAY";
    case mt5::ORDER_TIME_SPECIFIED:
    case mt5::ORDER_TIME_SPECIFIED_DAY:
      return "DATE";
    default:
      return "GTC";
  }
}

double tick_of(const mt5::SymbolInfo& info) { return info.trade_tick_size > 0 ? info.trade_tick_size : info.point; }

double on_grid(double price, const mt5::SymbolInfo& info) {
  if (price == 0.0) return 0.0;
  const double tick = tick_of(info);
  return round_half_even(std::nearbyint(price / tick) * tick, info.digits);
}

double on_step(double volume, const mt5::SymbolInfo& info) {
  if (!(info.volume_step > 0)) return volume;
  const double steps = std::floor((volume + info.volume_step * 1e-9) / info.volume_step);
  return round_half_even(steps * info.volume_step, kLotDecimals);
}

bool finite_level(double value) { return value >= 0 && std::isfinite(value); }

PendingOrder pending_view(const mt5::Order& o) {
  PendingOrder view;
  view.ticket = o.ticket;
  view.symbol = o.symbol;
  view.type = order_type_text(o.type);
  view.volume = o.volume_current;
  view.price = o.price_open;
  view.stop_loss = o.sl;
  view.take_profit = o.tp;
  view.expiry = expiry_text(o.type_time);
  view.expiration = o.time_expiration;
  view.time_setup = o.time_setup;
  view.current = o.price_current;
  view.magic = o.magic;
  return view;
}

std::string order_name(const PendingOrder& o) {
  return "Ordre en attente " + std::to_string(o.ticket) + " " + o.type + " " + o.symbol + " " + format_g(o.volume) +
         " lot";
}

}  // namespace mt5_pending

using namespace mt5_pending;  // names of its own, as the sources build together

Outcome MT5Gateway::close_partial(int64_t ticket, double volume) {
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5"};
  if (!(volume > 0) || !std::isfinite(volume)) return {false, "Volume de fermeture partielle invalide"};
  mt5::PositionFilter by_ticket;
  by_ticket.ticket = ticket;
  const auto found = terminal_->positions_get(by_ticket);
  if (!found || found->empty()) return {false, "Position introuvable ou deja fermee"};
  const mt5::Position position = found->front();
  const auto info = terminal_->symbol_info(position.symbol);
  const auto tick = terminal_->symbol_info_tick(position.symbol);
  if (!info || !tick) return {false, "Prix actuel indisponible"};

  // As the rules' scale-outs do: down to the step, at least the minimum, and the whole position when
  // the rest would fall below the minimum.
  const double eps = std::max(info->volume_step, 1e-8) * 1e-6;
  double lots = on_step(std::min(volume, position.volume), *info);
  std::string note;
  if (lots < info->volume_min - eps) {
    lots = info->volume_min;
    note = " (porte au minimum de " + format_g(info->volume_min) + " lot)";
  }
  if (lots > position.volume + eps) {
    return {false, "Volume partiel inferieur au minimum du broker: " + format_g(info->volume_min) + " lot"};
  }
  const double rest = round_half_even(position.volume - lots, kLotDecimals);
  if (rest > eps && rest < info->volume_min - eps) {
    note = " (le reste de " + format_g(rest) + " lot serait sous le minimum de " + format_g(info->volume_min) +
           " lot: position fermee en entier)";
    lots = position.volume;
  } else if (rest <= eps) {
    lots = position.volume;
  }

  const bool buy = position.type == mt5::POSITION_TYPE_BUY;
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = position.symbol;
  request.volume = lots;
  request.type = buy ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  request.position = position.ticket;
  request.price = buy ? tick->bid : tick->ask;
  request.deviation = kPendingDeviation;
  // Closing deals carry the automatic number whoever opened the position, as whole closes do.
  request.magic = AUTO_MAGIC;
  request.comment = kPartialComment;
  request.type_time = mt5::ORDER_TIME_GTC;
  request.type_filling = _filling_mode(position.symbol);
  const auto result = terminal_->order_send(request);
  if (!result) {
    if (terminal_->last_send_fate() == mt5::SendFate::Unknown) return {false, kUnknownOutcome, true};
    return {false, "Ordre non envoye: " + last_error_text()};
  }
  const std::string head = "Fermeture partielle " + std::to_string(ticket) + ": " + format_g(lots) + " lot sur " +
                           format_g(position.volume) + note;
  return {result->retcode == mt5::TRADE_RETCODE_DONE,
          head + " - code MT5 " + std::to_string(result->retcode) + ": " + result->comment};
}

std::variant<std::string, mt5::TradeRequest> MT5Gateway::pending_request(const PendingRequest& asked,
                                                                        PendingRequest& fitted) {
  fitted = asked;
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return std::string("Activez le bouton Algo Trading dans MT5 avant tout ordre");
  if (!terminal_->supports_orders()) return std::string("Ordres en attente non pris en charge par ce terminal");
  if (!pending_type_known(asked.type)) {
    return std::string("Type d'ordre en attente invalide: BUY_LIMIT, SELL_LIMIT, BUY_STOP ou SELL_STOP attendu");
  }
  if (asked.expiry != "GTC" && asked.expiry != "TODAY" && asked.expiry != "DATE") {
    return std::string("Expiration invalide: GTC, TODAY ou DATE attendu");
  }
  if (auto ambiguous = order_symbol_refusal(asked.symbol)) return *ambiguous;
  const std::string name = _match_symbol(asked.symbol).name;
  if (!(asked.volume > 0) || !std::isfinite(asked.volume) || !(asked.price > 0) || !std::isfinite(asked.price) ||
      !finite_level(asked.stop_loss) || !finite_level(asked.take_profit)) {
    return std::string("Parametres d'ordre invalides");
  }
  if (!terminal_->symbol_select(name, true)) return std::string("Symbole introuvable dans MT5");
  const auto info = terminal_->symbol_info(name);
  const auto tick = terminal_->symbol_info_tick(name);
  if (!info || !tick) return std::string("Prix indisponible");
  if (!(tick_of(*info) > 0)) return std::string("Pas de prix du symbole indisponible: niveaux impossibles a normaliser");

  fitted.symbol = name;
  fitted.price = on_grid(asked.price, *info);
  fitted.stop_loss = on_grid(asked.stop_loss, *info);
  fitted.take_profit = on_grid(asked.take_profit, *info);
  fitted.volume = on_step(asked.volume, *info);
  const double eps = std::max(info->volume_step, 1e-8) * 1e-6;
  if (fitted.volume < info->volume_min - eps) {
    return "Volume inferieur au minimum du broker: " + format_g(info->volume_min) + " lot";
  }
  if (info->volume_max > 0 && fitted.volume > info->volume_max + eps) {
    return "Volume superieur au maximum du broker: " + format_g(info->volume_max) + " lot";
  }

  const bool buy = pending_type_buys(asked.type);
  const bool limit = asked.type == "BUY_LIMIT" || asked.type == "SELL_LIMIT";
  const double market = buy ? tick->ask : tick->bid;
  const double min_distance = info->trade_stops_level * info->point;
  const double tolerance = info->point * 1e-6;
  // A buy limit and a sell stop wait below the market, a sell limit and a buy stop above it.
  const bool below = buy == limit;
  const double distance = below ? market - fitted.price : fitted.price - market;
  if (!(distance > tolerance)) {
    return std::string(limit ? "Prix limite du mauvais cote du prix actuel: " : "Prix stop du mauvais cote du prix actuel: ") +
           (below ? "il doit etre sous " : "il doit etre au-dessus de ") + format_repr(market);
  }
  if (distance < min_distance - tolerance) {
    return "Prix de declenchement trop proche du prix actuel: distance minimale " +
           std::to_string(info->trade_stops_level) + " points";
  }
  const double dir = buy ? 1.0 : -1.0;
  const bool stop_side = fitted.stop_loss == 0.0 || dir * (fitted.price - fitted.stop_loss) > tolerance;
  const bool target_side = fitted.take_profit == 0.0 || dir * (fitted.take_profit - fitted.price) > tolerance;
  if (!stop_side || !target_side) return std::string("SL et TP incoherents avec le prix de declenchement");
  const bool stop_far = fitted.stop_loss == 0.0 || dir * (fitted.price - fitted.stop_loss) >= min_distance - tolerance;
  const bool target_far =
      fitted.take_profit == 0.0 || dir * (fitted.take_profit - fitted.price) >= min_distance - tolerance;
  if (!stop_far || !target_far) {
    return "Stop ou objectif trop proche du prix de declenchement: distance minimale " +
           std::to_string(info->trade_stops_level) + " points";
  }
  if (asked.expiry == "DATE" && !(asked.expiration > static_cast<int64_t>(clock_.now()))) {
    return std::string("Date d'expiration absente ou deja passee");
  }

  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_PENDING;
  request.symbol = name;
  request.volume = fitted.volume;
  request.type = order_type_code(asked.type);
  request.price = fitted.price;
  request.sl = fitted.stop_loss;
  request.tp = fitted.take_profit;
  request.deviation = kPendingDeviation;
  // AUTO never places pending orders: every one is the user's.
  request.magic = MANUAL_MAGIC;
  request.comment = kPendingComment;
  request.type_time = asked.expiry == "GTC"     ? mt5::ORDER_TIME_GTC
                      : asked.expiry == "TODAY" ? mt5::ORDER_TIME_DAY
                                                : mt5::ORDER_TIME_SPECIFIED;
  request.expiration = asked.expiry == "DATE" ? asked.expiration : 0;
  // A pending order waits in the book: RETURN suits it whatever the symbol's execution.
  request.type_filling = mt5::ORDER_FILLING_RETURN;
  return request;
}

PendingCheck MT5Gateway::check_pending(const PendingRequest& asked) {
  PendingCheck check;
  auto prepared = pending_request(asked, check.fitted);
  if (auto* refused = std::get_if<std::string>(&prepared)) {
    check.refusal = *refused;
    return check;
  }
  const auto answer = terminal_->order_check(std::get<mt5::TradeRequest>(prepared));
  if (!answer) return check;
  check.answered = true;
  check.code = answer->retcode;
  check.comment = answer->comment;
  check.margin = answer->margin;
  check.margin_free = answer->margin_free;
  return check;
}

Outcome MT5Gateway::place_pending(const PendingRequest& asked) {
  pending_read_.reset();
  PendingRequest fitted;
  auto prepared = pending_request(asked, fitted);
  if (auto* refused = std::get_if<std::string>(&prepared)) return {false, *refused};
  const mt5::TradeRequest& request = std::get<mt5::TradeRequest>(prepared);
  const auto result = terminal_->order_send(request);
  if (!result) {
    if (terminal_->last_send_fate() == mt5::SendFate::Unknown) return {false, kUnknownOutcome, true};
    return {false, "Ordre non envoye: " + last_error_text()};
  }
  std::string message = fitted.type + " " + fitted.symbol + " " + format_g(fitted.volume) + " lot a " +
                        format_repr(fitted.price);
  if (result->order != 0) message += " - ticket " + std::to_string(result->order);
  message += " - code MT5 " + std::to_string(result->retcode) + ": " + result->comment;
  const bool placed = result->retcode == mt5::TRADE_RETCODE_PLACED || result->retcode == mt5::TRADE_RETCODE_DONE;
  // Known from now on, so that a fill before the next look is still told.
  if (placed && result->order != 0 && pending_seen_) {
    PendingOrder view;
    view.ticket = result->order;
    view.symbol = fitted.symbol;
    view.type = fitted.type;
    view.volume = fitted.volume;
    view.price = fitted.price;
    view.stop_loss = fitted.stop_loss;
    view.take_profit = fitted.take_profit;
    view.expiry = fitted.expiry;
    view.magic = MANUAL_MAGIC;
    pending_seen_->emplace(view.ticket, view);
  }
  return {placed, message};
}

Outcome MT5Gateway::modify_pending(const PendingChange& change) {
  pending_read_.reset();
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5 pour modifier l'ordre"};
  if (!terminal_->supports_orders()) return {false, "Ordres en attente non pris en charge par ce terminal"};
  mt5::OrderFilter by_ticket;
  by_ticket.ticket = change.ticket;
  const auto found = terminal_->orders_get(by_ticket);
  if (!found || found->empty()) return {false, "Ordre en attente introuvable ou deja execute"};
  const mt5::Order held = found->front();
  // The same checks as a placement, on the order as it would stand after the change.
  PendingRequest next;
  next.type = order_type_text(held.type);
  next.symbol = held.symbol;
  next.volume = held.volume_current;
  next.price = change.price > 0 ? change.price : held.price_open;
  next.stop_loss = change.stop_loss > 0 ? change.stop_loss : held.sl;
  next.take_profit = change.take_profit > 0 ? change.take_profit : held.tp;
  next.expiry = change.expiry.empty() ? expiry_text(held.type_time) : change.expiry;
  next.expiration = change.expiry.empty() ? held.time_expiration : change.expiration;
  if (change.expiry.empty() && next.expiry == "TODAY") next.expiration = 0;
  PendingRequest fitted;
  auto prepared = pending_request(next, fitted);
  if (auto* refused = std::get_if<std::string>(&prepared)) return {false, *refused};
  mt5::TradeRequest request = std::get<mt5::TradeRequest>(prepared);
  request.action = mt5::TRADE_ACTION_MODIFY;
  request.order = held.ticket;
  // A day order keeps its own type of time; the server then keeps its end of day.
  if (change.expiry.empty()) request.type_time = held.type_time;
  const auto result = terminal_->order_send(request);
  if (!result) {
    if (terminal_->last_send_fate() == mt5::SendFate::Unknown) return {false, kUnknownOutcome, true};
    return {false, "Modification non envoyee: " + last_error_text()};
  }
  return {result->retcode == mt5::TRADE_RETCODE_DONE,
          "Ordre " + std::to_string(held.ticket) + " a " + format_repr(fitted.price) + " - code MT5 " +
              std::to_string(result->retcode) + ": " + result->comment};
}

Outcome MT5Gateway::cancel_pending(int64_t ticket) {
  pending_read_.reset();
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5"};
  if (!terminal_->supports_orders()) return {false, "Ordres en attente non pris en charge par ce terminal"};
  mt5::OrderFilter by_ticket;
  by_ticket.ticket = ticket;
  const auto found = terminal_->orders_get(by_ticket);
  if (!found || found->empty()) return {false, "Ordre en attente introuvable ou deja execute"};
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_REMOVE;
  request.order = ticket;
  request.symbol = found->front().symbol;
  const auto result = terminal_->order_send(request);
  if (!result) {
    if (terminal_->last_send_fate() == mt5::SendFate::Unknown) return {false, kUnknownOutcome, true};
    return {false, "Annulation non envoyee: " + last_error_text()};
  }
  return {result->retcode == mt5::TRADE_RETCODE_DONE,
          "Ordre " + std::to_string(ticket) + " annule - code MT5 " + std::to_string(result->retcode) + ": " +
              result->comment};
}

std::vector<PendingOrder> MT5Gateway::pending_orders() {
  if (pending_read_) return *pending_read_;
  std::vector<PendingOrder> out;
  if (!terminal_->supports_orders()) return out;
  const auto orders = terminal_->orders_get();
  if (!orders) return out;
  out.reserve(orders->size());
  for (const mt5::Order& o : *orders) out.push_back(pending_view(o));
  return out;
}

std::vector<std::string> MT5Gateway::take_pending_news() {
  std::vector<std::string> lines;
  if (!terminal_->supports_orders()) return lines;
  const auto orders = terminal_->orders_get();
  if (!orders) return lines;  // unreadable now: the next look compares with the last one read
  const double now = clock_.now();
  // The usual case, an empty book that was empty: nothing to compare, nothing to build.
  if (orders->empty() && pending_seen_ && pending_seen_->empty()) {
    pending_seen_at_ = now;
    if (reads_depth_ > 0) pending_read_.emplace();
    return lines;
  }
  std::unordered_map<int64_t, PendingOrder> now_open;
  std::vector<PendingOrder> in_order;
  for (const mt5::Order& o : *orders) {
    now_open.emplace(o.ticket, pending_view(o));
    in_order.push_back(pending_view(o));
  }
  if (reads_depth_ > 0) pending_read_ = std::move(in_order);
  if (pending_seen_) {
    std::vector<const PendingOrder*> gone;
    for (const auto& [ticket, order] : *pending_seen_) {
      if (now_open.find(ticket) == now_open.end()) gone.push_back(&order);
    }
    if (!gone.empty()) {
      const double from = pending_seen_at_ - kHistoryMargin;
      const double to = now + kHistoryMargin;
      const auto history = terminal_->history_orders_get(from, to);
      const auto deals = terminal_->history_deals_get(from, to);
      std::sort(gone.begin(), gone.end(), [](const PendingOrder* a, const PendingOrder* b) { return a->ticket < b->ticket; });
      for (const PendingOrder* order : gone) {
        int state = -1;
        double trigger = order->price;  // the last look's; the history has the trigger it left the book with
        if (history) {
          for (const mt5::Order& h : *history) {
            if (h.ticket != order->ticket) continue;
            state = h.state;
            if (h.price_open > 0) trigger = h.price_open;
          }
        }
        const mt5::Deal* fill = nullptr;
        if (deals) {
          for (const mt5::Deal& d : *deals) {
            if (d.order == order->ticket && d.entry == mt5::DEAL_ENTRY_IN) fill = &d;
          }
        }
        const std::string name = order_name(*order);
        if (fill != nullptr || state == mt5::ORDER_STATE_FILLED || state == mt5::ORDER_STATE_PARTIAL) {
          std::string line = name + " execute: declenchement " + format_repr(trigger);
          if (fill != nullptr) {
            line += ", execution " + format_repr(fill->price);
            if (fill->position_id != 0) line += " (position " + std::to_string(fill->position_id) + ")";
          }
          lines.push_back(std::move(line));
        } else if (state == mt5::ORDER_STATE_EXPIRED) {
          lines.push_back(name + " expire");
        } else if (state == mt5::ORDER_STATE_CANCELED) {
          lines.push_back(name + " annule");
        } else if (state == mt5::ORDER_STATE_REJECTED) {
          lines.push_back(name + " rejete par le serveur");
        } else {
          lines.push_back(name + " n'est plus en attente");
        }
      }
    }
  }
  pending_seen_ = std::move(now_open);
  pending_seen_at_ = now;
  return lines;
}

}  // namespace veltrano
