#include "terminal_sim/trade_server.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

// The volume must be a whole number of steps. 0.3 / 0.1 gives 2.9999999999999996 in floating
// point, which the tolerance accepts, while 0.35 with the same step is half a step off and fails.
// A step of zero or less sets no rule.
bool volume_fits(double volume, double step) {
  if (!(step > 0)) return true;
  const double k = volume / step;
  return std::abs(k - std::nearbyint(k)) <= 1e-7 * std::max(1.0, std::abs(k));
}

bool stops_valid(const SymbolContract& contract, const mt5::Tick& t, int type, double sl, double tp) {
  // Distances are taken from the price the position would close at: bid for a buy, ask for a sell.
  // With a stops level of 10 and a point of 0.00001, a buy at bid 1.10000 needs its stop at
  // 1.09990 or lower and its target at 1.10010 or higher. eps lets the exact distance through, and
  // the second test still refuses a level on the price itself when the minimum is 0. A level of 0
  // is not tested.
  const double level = contract.info.trade_stops_level * contract.info.point;
  const double eps = contract.info.point * 1e-6;
  if (type == mt5::POSITION_TYPE_BUY) {
    if (sl > 0 && !(t.bid - sl >= level - eps && t.bid - sl > eps)) return false;
    if (tp > 0 && !(tp - t.bid >= level - eps && tp - t.bid > eps)) return false;
  } else {
    if (sl > 0 && !(sl - t.ask >= level - eps && sl - t.ask > eps)) return false;
    if (tp > 0 && !(t.ask - tp >= level - eps && t.ask - tp > eps)) return false;
  }
  return true;
}

// Looks at the levels the position already has, not at the requested ones. With a freeze distance
// of 0.00005, a buy whose stop is 1.10000 is frozen at bid 1.10004. Closing and changing stops are
// both refused then.
bool frozen(const SymbolContract& contract, const mt5::Tick& t, const mt5::Position& p) {
  const double freeze = contract.info.trade_freeze_level * contract.info.point;
  if (!(freeze > 0)) return false;
  if (p.type == mt5::POSITION_TYPE_BUY)
    return (p.sl > 0 && t.bid - p.sl <= freeze) || (p.tp > 0 && p.tp - t.bid <= freeze);
  return (p.sl > 0 && p.sl - t.ask <= freeze) || (p.tp > 0 && t.ask - p.tp <= freeze);
}

bool is_buy_order(int type) { return type == mt5::ORDER_TYPE_BUY_LIMIT || type == mt5::ORDER_TYPE_BUY_STOP; }

bool order_price_valid(const SymbolContract& contract, const mt5::Tick& t, int type, double price) {
  const double level = contract.info.trade_stops_level * contract.info.point;
  const double eps = contract.info.point * 1e-6;
  const double market = is_buy_order(type) ? t.ask : t.bid;
  // The distance on the side where the order waits: below the market for a buy limit or a sell stop.
  const bool below = type == mt5::ORDER_TYPE_BUY_LIMIT || type == mt5::ORDER_TYPE_SELL_STOP;
  const double distance = below ? market - price : price - market;
  return distance >= level - eps && distance > eps;
}

bool order_stops_valid(const SymbolContract& contract, int type, double price, double sl, double tp) {
  const double level = contract.info.trade_stops_level * contract.info.point;
  const double eps = contract.info.point * 1e-6;
  const double dir = is_buy_order(type) ? 1.0 : -1.0;
  if (sl > 0 && !(dir * (price - sl) >= level - eps && dir * (price - sl) > eps)) return false;
  if (tp > 0 && !(dir * (tp - price) >= level - eps && dir * (tp - price) > eps)) return false;
  return true;
}

bool order_frozen(const SymbolContract& contract, const mt5::Tick& t, const mt5::Order& o) {
  const double freeze = contract.info.trade_freeze_level * contract.info.point;
  if (!(freeze > 0)) return false;
  const double market = is_buy_order(o.type) ? t.ask : t.bid;
  return std::abs(market - o.price_open) <= freeze;
}

bool order_triggered(const mt5::Order& o, const mt5::Tick& t) {
  switch (o.type) {
    case mt5::ORDER_TYPE_BUY_LIMIT: return t.ask <= o.price_open;
    case mt5::ORDER_TYPE_SELL_LIMIT: return t.bid >= o.price_open;
    case mt5::ORDER_TYPE_BUY_STOP: return t.ask >= o.price_open;
    case mt5::ORDER_TYPE_SELL_STOP: return t.bid <= o.price_open;
    default: return false;
  }
}

namespace {

constexpr int64_t ORDER_DAY = 86400;

// When a pending order placed or changed at `now` expires, or nothing when its time rule cannot hold.
std::optional<int64_t> expiry_of(int type_time, int64_t expiration, int64_t now) {
  switch (type_time) {
    case mt5::ORDER_TIME_GTC: return 0;
    // The server's trading day ends at 00:00 UTC.
    case mt5::ORDER_TIME_DAY: return (now / ORDER_DAY + 1) * ORDER_DAY;
    case mt5::ORDER_TIME_SPECIFIED:
      if (expiration <= now || expiration > LAST_INSTANT) return std::nullopt;
      return expiration;
    case mt5::ORDER_TIME_SPECIFIED_DAY:
      if (expiration <= 0 || expiration > LAST_INSTANT) return std::nullopt;
      if ((expiration / ORDER_DAY + 1) * ORDER_DAY <= now) return std::nullopt;
      return (expiration / ORDER_DAY + 1) * ORDER_DAY;
    default: return std::nullopt;
  }
}

bool filling_allowed(const SymbolContract& contract, int filling, bool pending) {
  const int flags = contract.info.filling_mode;
  if (filling == mt5::ORDER_FILLING_FOK) return (flags & mt5::SYMBOL_FILLING_FOK) != 0;
  if (filling == mt5::ORDER_FILLING_IOC) return (flags & mt5::SYMBOL_FILLING_IOC) != 0;
  // A pending order waits in the book, so RETURN suits it under any execution; a market order under
  // market execution cannot stay half-filled.
  if (filling == mt5::ORDER_FILLING_RETURN)
    return pending || contract.info.trade_exemode != mt5::SYMBOL_TRADE_EXECUTION_MARKET;
  return false;
}

}  // namespace

// Two results must be kept apart: 0.0 means no level was asked for, an empty optional means the
// level is unusable. Negative and NaN values both fail the test for being above zero.
std::optional<double> normalized_level(const SymbolContract& contract, double level) {
  if (level == 0.0) return 0.0;
  if (!(level > 0) || !std::isfinite(level)) return std::nullopt;
  const double tick = contract.info.trade_tick_size > 0 ? contract.info.trade_tick_size : contract.info.point;
  if (!(tick > 0)) return std::nullopt;
  // With a tick of 0.25 and two digits, 100.25 comes back unchanged. 100.30 is 401.2 ticks, goes
  // to 100.25 and is refused for having moved by 0.05.
  const double on_grid = round_digits(std::nearbyint(level / tick) * tick, contract.info.digits);
  // Beyond float noise, a level that moves when put on the grid was not normalised; one that becomes 0 or
  // infinite cannot be held at all.
  const double noise = std::max(contract.info.point * 1e-6, std::abs(level) * 1e-12);
  if (!(on_grid > 0) || !std::isfinite(on_grid) || std::abs(on_grid - level) > noise) return std::nullopt;
  return on_grid;
}

Check SimulatedTerminal::Impl::validate(Account& acc, const mt5::TradeRequest& r) {
  Check c;
  auto refuse = [&](int code) {
    c.retcode = code;
    return c;
  };
  const bool order_action = r.action == mt5::TRADE_ACTION_PENDING || r.action == mt5::TRADE_ACTION_MODIFY ||
                            r.action == mt5::TRADE_ACTION_REMOVE;
  if (r.action != mt5::TRADE_ACTION_DEAL && r.action != mt5::TRADE_ACTION_SLTP && !order_action)
    return refuse(mt5::TRADE_RETCODE_INVALID);
  const bool targets_position = !order_action && (r.position != 0 || r.action == mt5::TRADE_ACTION_SLTP);
  std::string name = r.symbol;
  if (r.action == mt5::TRADE_ACTION_MODIFY || r.action == mt5::TRADE_ACTION_REMOVE) {
    c.order_index = order_index(acc, r.order);
    if (c.order_index < 0) return refuse(mt5::TRADE_RETCODE_INVALID);
    const std::string& held = acc.orders[static_cast<size_t>(c.order_index)].symbol;
    if (name.empty()) name = held;
    if (name != held) return refuse(mt5::TRADE_RETCODE_INVALID);
  }
  if (name.empty() && targets_position) {
    const int found = position_index(acc, r.position);
    if (found >= 0) name = acc.positions[static_cast<size_t>(found)].symbol;
  }
  Symbol* s = find_symbol(name);
  // The market moves first: a tick now may close the very position this request is about.
  const mt5::Tick tick = s != nullptr ? market(*s).tick() : mt5::Tick{};
  int pos = -1;
  if (targets_position) {
    pos = position_index(acc, r.position);
    if (pos < 0) return refuse(mt5::TRADE_RETCODE_POSITION_CLOSED);
  }
  if (s == nullptr) return refuse(mt5::TRADE_RETCODE_INVALID);
  if (pos >= 0 && acc.positions[static_cast<size_t>(pos)].symbol != name) return refuse(mt5::TRADE_RETCODE_INVALID);
  const SymbolContract& contract = s->contract;
  if (!trade_allowed) return refuse(mt5::TRADE_RETCODE_CLIENT_DISABLES_AT);
  if (!acc.trade_allowed) return refuse(mt5::TRADE_RETCODE_TRADE_DISABLED);
  if (!acc.trade_expert) return refuse(mt5::TRADE_RETCODE_SERVER_DISABLES_AT);
  if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_DISABLED) return refuse(mt5::TRADE_RETCODE_TRADE_DISABLED);
  if (!session_open(contract.session, static_cast<int64_t>(now()))) return refuse(mt5::TRADE_RETCODE_MARKET_CLOSED);
  c.position_index = pos;
  if (order_action) return validate_order(acc, r, *s, tick, c);

  if (r.action == mt5::TRADE_ACTION_SLTP) {
    const mt5::Position& p = acc.positions[static_cast<size_t>(pos)];
    const auto sl = normalized_level(contract, r.sl);
    const auto tp = normalized_level(contract, r.tp);
    if (!sl || !tp) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
    c.sl = *sl;
    c.tp = *tp;
    if (c.sl == p.sl && c.tp == p.tp) return refuse(mt5::TRADE_RETCODE_NO_CHANGES);
    if (frozen(contract, tick, p)) return refuse(mt5::TRADE_RETCODE_FROZEN);
    if (!stops_valid(contract, tick, p.type, c.sl, c.tp)) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
    return c;
  }

  if (r.type != mt5::ORDER_TYPE_BUY && r.type != mt5::ORDER_TYPE_SELL) return refuse(mt5::TRADE_RETCODE_INVALID_ORDER);
  const double eps = 1e-9;
  if (!(r.volume > 0) || r.volume < contract.info.volume_min - eps || r.volume > contract.info.volume_max + eps ||
      !volume_fits(r.volume, contract.info.volume_step))
    return refuse(mt5::TRADE_RETCODE_INVALID_VOLUME);
  if (!filling_allowed(contract, r.type_filling, false)) return refuse(mt5::TRADE_RETCODE_INVALID_FILL);
  const bool buy = r.type == mt5::ORDER_TYPE_BUY;
  c.price = buy ? tick.ask : tick.bid;
  if (contract.info.trade_exemode == mt5::SYMBOL_TRADE_EXECUTION_INSTANT && r.price > 0 &&
      std::abs(r.price - c.price) > r.deviation * contract.info.point + contract.info.point * 1e-6)
    return refuse(mt5::TRADE_RETCODE_REQUOTE);
  c.commission = round_digits(contract.commission_per_lot * r.volume, 2);

  if (pos >= 0) {
    const mt5::Position& p = acc.positions[static_cast<size_t>(pos)];
    const bool closes = (p.type == mt5::POSITION_TYPE_BUY) != buy;
    if (!closes) return refuse(mt5::TRADE_RETCODE_INVALID);
    if (r.volume > p.volume + eps) return refuse(mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME);
    if (frozen(contract, tick, p)) return refuse(mt5::TRADE_RETCODE_FROZEN);
    c.margin_change = -margin_for(*s, acc, r.volume, p.price_open);
    return c;
  }
  if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_CLOSEONLY) return refuse(10044);
  if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_LONGONLY && !buy) return refuse(10042);
  if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_SHORTONLY && buy) return refuse(10043);
  if (contract.info.volume_limit > 0) {
    // The limit holds for each direction: buys and sells on one symbol are counted apart.
    const int side = buy ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
    double open_volume = 0.0;
    for (const auto& p : acc.positions)
      if (p.symbol == name && p.type == side) open_volume += p.volume;
    for (const auto& o : acc.orders)
      if (o.symbol == name && is_buy_order(o.type) == buy) open_volume += o.volume_current;
    if (open_volume + r.volume > contract.info.volume_limit + eps) return refuse(mt5::TRADE_RETCODE_LIMIT_VOLUME);
  }
  const auto sl = normalized_level(contract, r.sl);
  const auto tp = normalized_level(contract, r.tp);
  if (!sl || !tp) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
  c.sl = *sl;
  c.tp = *tp;
  if (!stops_valid(contract, tick, buy ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL, c.sl, c.tp))
    return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
  c.margin_change = margin_for(*s, acc, r.volume, c.price);
  const Figures f = figures(acc);
  if (f.margin_free - c.margin_change - c.commission < 0.0) return refuse(mt5::TRADE_RETCODE_NO_MONEY);
  return c;
}

Check SimulatedTerminal::Impl::validate_order(Account& acc, const mt5::TradeRequest& r, Symbol& s,
                                             const mt5::Tick& tick, Check c) {
  auto refuse = [&](int code) {
    c.retcode = code;
    return c;
  };
  const SymbolContract& contract = s.contract;
  const int64_t at = static_cast<int64_t>(now());
  if (r.action == mt5::TRADE_ACTION_REMOVE) {
    if (order_frozen(contract, tick, acc.orders[static_cast<size_t>(c.order_index)]))
      return refuse(mt5::TRADE_RETCODE_FROZEN);
    return c;
  }
  const bool modify = r.action == mt5::TRADE_ACTION_MODIFY;
  const mt5::Order* held = modify ? &acc.orders[static_cast<size_t>(c.order_index)] : nullptr;
  const int type = modify ? held->type : r.type;
  const double volume = modify ? held->volume_current : r.volume;
  const bool buy = is_buy_order(type);
  if (!modify) {
    if (type < mt5::ORDER_TYPE_BUY_LIMIT || type > mt5::ORDER_TYPE_SELL_STOP)
      return refuse(mt5::TRADE_RETCODE_INVALID_ORDER);
    const double eps = 1e-9;
    if (!(volume > 0) || volume < contract.info.volume_min - eps || volume > contract.info.volume_max + eps ||
        !volume_fits(volume, contract.info.volume_step))
      return refuse(mt5::TRADE_RETCODE_INVALID_VOLUME);
    if (!filling_allowed(contract, r.type_filling, true)) return refuse(mt5::TRADE_RETCODE_INVALID_FILL);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_CLOSEONLY) return refuse(10044);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_LONGONLY && !buy) return refuse(10042);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_SHORTONLY && buy) return refuse(10043);
    if (contract.info.volume_limit > 0) {
      double open_volume = volume;
      for (const auto& p : acc.positions)
        if (p.symbol == s.contract.info.name && (p.type == mt5::POSITION_TYPE_BUY) == buy) open_volume += p.volume;
      for (const auto& o : acc.orders)
        if (o.symbol == s.contract.info.name && is_buy_order(o.type) == buy) open_volume += o.volume_current;
      if (open_volume > contract.info.volume_limit + eps) return refuse(mt5::TRADE_RETCODE_LIMIT_VOLUME);
    }
    if (acc.orders.size() >= static_cast<size_t>(PENDING_ORDER_LIMIT)) return refuse(mt5::TRADE_RETCODE_LIMIT_ORDERS);
  }
  const auto price = normalized_level(contract, r.price);
  if (!price || !(*price > 0)) return refuse(mt5::TRADE_RETCODE_INVALID_PRICE);
  const auto sl = normalized_level(contract, r.sl);
  const auto tp = normalized_level(contract, r.tp);
  if (!sl || !tp) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
  const auto expiry = expiry_of(r.type_time, r.expiration, at);
  if (!expiry) return refuse(mt5::TRADE_RETCODE_INVALID_EXPIRATION);
  c.price = *price;
  c.sl = *sl;
  c.tp = *tp;
  c.expiration = *expiry;
  if (modify) {
    // A day order modified the same day keeps its end of day; anything else changed is a change.
    if (c.price == held->price_open && c.sl == held->sl && c.tp == held->tp && r.type_time == held->type_time &&
        c.expiration == held->time_expiration)
      return refuse(mt5::TRADE_RETCODE_NO_CHANGES);
    if (order_frozen(contract, tick, *held)) return refuse(mt5::TRADE_RETCODE_FROZEN);
  }
  if (!order_price_valid(contract, tick, type, c.price)) return refuse(mt5::TRADE_RETCODE_INVALID_PRICE);
  if (!order_stops_valid(contract, type, c.price, c.sl, c.tp)) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
  // No margin is held while the order waits; the preview tells what its fill would take.
  c.margin_change = modify ? 0.0 : margin_for(s, acc, volume, c.price);
  return c;
}

// Each null return leaves its reason in last, which faulted fills itself.
Account* SimulatedTerminal::Impl::trade_gate(const mt5::TradeRequest& r, const std::string& operation) {
  // The terminal counts characters, not bytes.
  const auto characters = std::count_if(r.comment.begin(), r.comment.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters > COMMENT_LIMIT) {
    fail({mt5::RES_E_INVALID_PARAMS, "Invalid \"comment\" argument"});
    return nullptr;
  }
  if (!connected) {
    fail(no_ipc());
    return nullptr;
  }
  // Tested after the connection and before the switches: a counted fault is not used up while
  // disconnected, but it is used up when trading through the API is disabled.
  if (faulted(operation, &r.symbol)) return nullptr;
  watch_control();
  if (tradeapi_disabled) {
    fail({mt5::RES_E_AUTO_TRADING_DISABLED, "Terminal: Trading via API disabled"});
    return nullptr;
  }
  Account* acc = account();
  if (acc == nullptr) fail(auth_failed());
  return acc;
}

// Takes the oldest entry for this operation and leaves those for other operations in their order.
// The entry is copied before the erase destroys it.
auto SimulatedTerminal::Impl::take_queued(const std::string& operation) -> std::optional<Queued> {
  for (auto it = queued.begin(); it != queued.end(); ++it) {
    if (it->operation == operation) {
      Queued q = *it;
      queued.erase(it);
      return q;
    }
  }
  return std::nullopt;
}

}  // namespace veltrano::sim
