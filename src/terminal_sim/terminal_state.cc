#include "terminal_sim/terminal_state.h"


#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/error.h"
#include "terminal_sim/records.h"

namespace veltrano::sim {

SimulatedTerminal::Impl::Impl(const Clock& c, SimSettings s) : clock(c), settings(std::move(s)) {
  // Passed to each market generated from the seed, however late it is built, so that they share
  // one starting instant.
  start = clock.now();
}

void SimulatedTerminal::Impl::add_symbol(SymbolContract contract) {
  // The name now means the new symbol, for find_symbol's shortcut too.
  by_name[contract.info.name] = last_found = symbols.size();
  Symbol s;
  s.contract = std::move(contract);
  symbols.push_back(std::move(s));
}

SimulatedTerminal::Impl::Symbol* SimulatedTerminal::Impl::find_symbol(const std::string& name) {
  if (last_found < symbols.size() && symbols[last_found].contract.info.name == name) return &symbols[last_found];
  auto it = by_name.find(name);
  if (it == by_name.end()) return nullptr;
  last_found = it->second;
  return &symbols[it->second];
}

Account* SimulatedTerminal::Impl::account() {
  if (!session_login) return nullptr;
  auto it = accounts.find(*session_login);
  return it == accounts.end() ? nullptr : &it->second;
}

bool SimulatedTerminal::Impl::faulted(std::string_view operation, const std::string* symbol, int timeframe,
                                      bool after_execution) {
  if (faults.empty()) return false;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->operation != operation || it->after_execution != after_execution) continue;
    if (it->symbol && (symbol == nullptr || *symbol != *it->symbol)) continue;
    if (it->timeframe && *it->timeframe != timeframe) continue;
    last = it->error;
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return true;
  }
  return false;
}

SymbolMarket& SimulatedTerminal::Impl::market(Symbol& s) {
  if (!s.market && s.replay) {
    s.market = std::make_unique<SymbolMarket>(s.contract, std::move(*s.replay), now());
    s.replay.reset();
    changed();
  }
  if (!s.market) {
    auto anchor = s.anchor;
    if (!anchor) {
      auto saved = saved_prices.find(s.contract.info.name);
      if (saved != saved_prices.end()) anchor = saved->second;
    }
    s.market = std::make_unique<SymbolMarket>(s.contract, settings.seed, start, anchor);
    if (auto seen = saved_tick_times.find(s.contract.info.name); seen != saved_tick_times.end())
      s.replayed_until = seen->second;
    if (s.initial_tick) s.market->apply_tick(*s.initial_tick);
    for (auto& [tf, bars] : s.bars) s.market->script_bars(tf, std::move(bars));
    s.bars.clear();
    if (!s.script.empty()) s.market->script_ticks(std::move(s.script));
    changed();
  }
  const double t = now();
  s.market->advance_to(t, [&](const mt5::Tick& tick) {
    changed();
    if (tick.time > s.replayed_until) on_tick(s, tick);
  });
  return *s.market;
}

void SimulatedTerminal::Impl::retire_order(Account& acc, size_t index, int state, int64_t t) {
  mt5::Order o = acc.orders[index];
  acc.orders.erase(acc.orders.begin() + static_cast<std::ptrdiff_t>(index));
  o.state = state;
  o.time_done = t;
  // A filled order has no volume left to fill; the others keep what they would have filled.
  o.volume_current = state == mt5::ORDER_STATE_FILLED ? 0.0 : o.volume_initial;
  acc.order_history.push_back(std::move(o));
  dirty = true;
}

void SimulatedTerminal::Impl::expire_orders(int64_t t) {
  for (auto& [login, acc] : accounts)
    for (size_t i = 0; i < acc.orders.size();) {
      const mt5::Order& o = acc.orders[i];
      if (o.time_expiration > 0 && t >= o.time_expiration)
        retire_order(acc, i, mt5::ORDER_STATE_EXPIRED, o.time_expiration);
      else
        ++i;
    }
}

void SimulatedTerminal::Impl::on_tick_orders(Symbol& s, const mt5::Tick& tick) {
  for (auto& [login, acc] : accounts) {
    for (size_t i = 0; i < acc.orders.size();) {
      const mt5::Order& o = acc.orders[i];
      if (o.symbol != s.contract.info.name || tick.time < o.time_setup) {
        ++i;
        continue;
      }
      // An order past its expiry is gone before the tick could fill it.
      if (o.time_expiration > 0 && tick.time >= o.time_expiration) {
        retire_order(acc, i, mt5::ORDER_STATE_EXPIRED, o.time_expiration);
        continue;
      }
      if (!order_triggered(o, tick)) {
        ++i;
        continue;
      }
      // The order becomes a market order on the tick that reaches its price: filled at that tick's price,
      // which is the trigger price when the tick touches it and the next price after a gap through it.
      const bool buy = is_buy_order(o.type);
      const double price = buy ? tick.ask : tick.bid;
      const double margin = margin_for(s, acc, o.volume_current, price);
      const double commission = round_digits(s.contract.commission_per_lot * o.volume_current, 2);
      if (figures(acc).margin_free - margin - commission < 0.0) {
        retire_order(acc, i, mt5::ORDER_STATE_REJECTED, tick.time);
        continue;
      }
      mt5::Position p;
      p.ticket = p.identifier = o.ticket;
      p.time = tick.time;
      p.type = buy ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
      p.magic = o.magic;
      p.reason = o.reason;
      p.volume = o.volume_current;
      p.price_open = price;
      p.price_current = buy ? tick.bid : tick.ask;
      p.sl = o.sl;
      p.tp = o.tp;
      p.symbol = o.symbol;
      p.comment = o.comment;
      mt5::Deal d;
      d.order = o.ticket;
      d.time = tick.time;
      d.type = buy ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL;
      d.entry = mt5::DEAL_ENTRY_IN;
      d.magic = o.magic;
      d.position_id = o.ticket;
      d.reason = o.reason;
      d.volume = o.volume_current;
      d.price = price;
      d.commission = -commission;
      d.symbol = o.symbol;
      d.comment = o.comment;
      acc.balance = round_digits(acc.balance + d.commission, 2);
      acc.positions.push_back(p);
      acc.swap_day[p.ticket] = tick.time / 86400;
      add_deal(acc, d);
      acc.orders[i].position_id = o.ticket;
      retire_order(acc, i, mt5::ORDER_STATE_FILLED, tick.time);
    }
  }
}

void SimulatedTerminal::Impl::on_tick(Symbol& s, const mt5::Tick& tick) {
  on_tick_orders(s, tick);
  for (auto& [login, acc] : accounts) {
    for (size_t i = 0; i < acc.positions.size();) {
      const mt5::Position& p = acc.positions[i];
      // A tick from before the position opened is none of its business.
      if (p.symbol != s.contract.info.name || tick.time < p.time) {
        ++i;
        continue;
      }
      const bool buy = p.type == mt5::POSITION_TYPE_BUY;
      const double price = buy ? tick.bid : tick.ask;
      const bool sl_hit = p.sl > 0.0 && (buy ? price <= p.sl : price >= p.sl);
      const bool tp_hit = p.tp > 0.0 && (buy ? price >= p.tp : price <= p.tp);
      if (sl_hit || tp_hit) {
        const int digits = s.contract.info.digits;
        const std::string comment = sl_hit ? "[sl " + format_price(p.sl, digits) + "]"
                                           : "[tp " + format_price(p.tp, digits) + "]";
        close_position(acc, i, p.volume, price, sl_hit ? mt5::DEAL_REASON_SL : mt5::DEAL_REASON_TP, p.magic,
                       comment, tick.time);
        continue;
      }
      ++i;
    }
  }
}

void SimulatedTerminal::Impl::sync() {
  watch_control();
  const double at = now();
  if (synced.done && synced.at == at && synced.revision == revision) {
    // Nothing changed since the last complete sync at this very time: it would find everything done.
    persist_if_dirty();
    return;
  }
  std::vector<Symbol*> held;
  for (auto& [login, acc] : accounts) {
    for (const auto& p : acc.positions)
      if (Symbol* s = find_symbol(p.symbol); s && std::find(held.begin(), held.end(), s) == held.end())
        held.push_back(s);
    for (const auto& o : acc.orders)
      if (Symbol* s = find_symbol(o.symbol); s && std::find(held.begin(), held.end(), s) == held.end())
        held.push_back(s);
  }
  for (Symbol* s : held) market(*s);
  // Orders whose symbol had no tick since their expiry.
  expire_orders(static_cast<int64_t>(now()));
  const int64_t today = static_cast<int64_t>(std::floor(now() / 86400.0));
  for (auto& [login, acc] : accounts) {
    for (auto& p : acc.positions) {
      auto [it, inserted] = acc.swap_day.try_emplace(p.ticket, static_cast<int64_t>(std::floor(p.time / 86400.0)));
      if (today > it->second) {
        const Symbol* s = find_symbol(p.symbol);
        const double rate = s ? (p.type == mt5::POSITION_TYPE_BUY ? s->contract.swap_long : s->contract.swap_short) : 0.0;
        if (rate != 0.0) {
          p.swap = round_digits(p.swap + rate * p.volume * static_cast<double>(today - it->second), 2);
          dirty = true;
        }
        it->second = today;
      }
    }
    stop_out(acc);
  }
  persist_if_dirty();
  changed();
  // A clock that moved during the sync leaves it unmarked: its steps did not all see the same time.
  synced = {now() == at, at, revision};
}

void SimulatedTerminal::Impl::stop_out(Account& acc) {
  while (!acc.positions.empty()) {
    // Worked out again on each round, as each close changes the margin level. It also refreshes
    // the profits and current prices used below. With so_so at 50, a level of 40 closes the
    // position with the lowest profit, and the loop ends once the level is 50 or more.
    const Figures f = figures(acc);
    if (f.margin <= 0.0 || acc.so_so <= 0.0 || f.margin_level >= acc.so_so) return;
    size_t worst = 0;
    for (size_t i = 1; i < acc.positions.size(); ++i)
      if (acc.positions[i].profit < acc.positions[worst].profit) worst = i;
    const mt5::Position& p = acc.positions[worst];
    std::ostringstream comment;
    comment << "[so " << format_price(f.margin_level, 2) << "%]";
    close_position(acc, worst, p.volume, p.price_current, mt5::DEAL_REASON_SO, p.magic, comment.str(),
                   static_cast<int64_t>(now()));
  }
}

}  // namespace veltrano::sim
