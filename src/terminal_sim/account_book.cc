#include "terminal_sim/account_book.h"


#include <cmath>

#include "common/crypto.h"
#include "common/error.h"
#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

double tick_value(const mt5::SymbolInfo& info, const std::string& account_currency, double rate) {
  const bool converts = info.currency_base == account_currency && info.currency_profit != account_currency;
  if (!converts || !(rate > 0)) return info.trade_tick_value;
  const double tick = info.trade_tick_size > 0 ? info.trade_tick_size : info.point;
  return tick * info.trade_contract_size / rate;
}

int position_index(const Account& acc, int64_t ticket) {
  for (size_t i = 0; i < acc.positions.size(); ++i)
    if (acc.positions[i].ticket == ticket) return static_cast<int>(i);
  return -1;
}

int order_index(const Account& acc, int64_t ticket) {
  for (size_t i = 0; i < acc.orders.size(); ++i)
    if (acc.orders[i].ticket == ticket) return static_cast<int>(i);
  return -1;
}

double SimulatedTerminal::Impl::position_profit(const Symbol& s, const Account& acc, int type, double volume,
                                                double open, double close) const {
  const double dir = type == mt5::POSITION_TYPE_BUY ? 1.0 : -1.0;
  const double tick = s.contract.info.trade_tick_size > 0 ? s.contract.info.trade_tick_size : s.contract.info.point;
  if (!(tick > 0)) return 0.0;
  // Converted at the closing price, the rate at which the profit would be realised.
  return round_digits(dir * (close - open) / tick * tick_value(s.contract.info, acc.currency, close) * volume, 2);
}

double SimulatedTerminal::Impl::margin_for(const Symbol& s, const Account& acc, double volume, double price) const {
  const auto& i = s.contract.info;
  const double lev = acc.leverage > 0 ? static_cast<double>(acc.leverage) : 1.0;
  if (i.currency_base == acc.currency && i.currency_profit != acc.currency)
    return round_digits(volume * i.trade_contract_size / lev, 2);
  return round_digits(volume * i.trade_contract_size * price / lev, 2);
}

Figures SimulatedTerminal::Impl::figures(Account& acc) {
  Figures f;
  for (auto& p : acc.positions) {
    Symbol* s = find_symbol(p.symbol);
    if (s == nullptr) continue;
    if (s->market) {
      const mt5::Tick& t = s->market->tick();
      p.price_current = p.type == mt5::POSITION_TYPE_BUY ? t.bid : t.ask;
    } else if (p.price_current == 0.0) {
      p.price_current = p.price_open;
    }
    p.profit = position_profit(*s, acc, p.type, p.volume, p.price_open, p.price_current);
    f.profit += p.profit + p.swap;
    f.margin += margin_for(*s, acc, p.volume, p.price_open);
  }
  f.profit = round_digits(f.profit, 2);
  f.margin = round_digits(f.margin, 2);
  f.equity = round_digits(acc.balance + acc.credit + f.profit, 2);
  f.margin_free = round_digits(f.equity - f.margin, 2);
  f.margin_level = f.margin > 0.0 ? round_digits(f.equity / f.margin * 100.0, 2) : 0.0;
  return f;
}

Figures SimulatedTerminal::Impl::read_figures(Account& acc) {
  if (figured.account == &acc && figured.revision == revision) return figured.figures;
  figured = {&acc, revision, figures(acc)};
  return figured.figures;
}

mt5::AccountInfo SimulatedTerminal::Impl::account_record(Account& acc) {
  const Figures f = read_figures(acc);
  mt5::AccountInfo a;
  a.login = acc.login;
  a.trade_mode = 0;
  a.leverage = acc.leverage;
  a.limit_orders = PENDING_ORDER_LIMIT;
  a.margin_so_mode = 0;
  a.trade_allowed = acc.trade_allowed;
  a.trade_expert = acc.trade_expert;
  a.margin_mode = mt5::ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
  a.currency_digits = 2;
  a.balance = round_digits(acc.balance, 2);
  a.credit = acc.credit;
  a.profit = f.profit;
  a.equity = f.equity;
  a.margin = f.margin;
  a.margin_free = f.margin_free;
  a.margin_level = f.margin_level;
  a.margin_so_call = acc.so_call;
  a.margin_so_so = acc.so_so;
  a.name = acc.name;
  a.server = acc.server;
  a.currency = acc.currency;
  a.company = settings.company;
  return a;
}

int64_t SimulatedTerminal::Impl::add_deal(Account& acc, mt5::Deal d) {
  d.ticket = next_deal++;
  acc.deals.push_back(d);
  return d.ticket;
}

int64_t SimulatedTerminal::Impl::close_position(Account& acc, size_t index, double volume, double price, int reason,
                                                int64_t magic, const std::string& comment, int64_t time) {
  mt5::Position& p = acc.positions[index];
  const Symbol* s = find_symbol(p.symbol);
  const bool whole = volume >= p.volume - 1e-9;
  const double share = whole ? 1.0 : volume / p.volume;
  mt5::Deal d;
  d.order = next_order++;
  d.time = time;
  d.type = p.type == mt5::POSITION_TYPE_BUY ? mt5::DEAL_TYPE_SELL : mt5::DEAL_TYPE_BUY;
  d.entry = mt5::DEAL_ENTRY_OUT;
  d.magic = magic;
  d.position_id = p.identifier;
  d.reason = reason;
  d.volume = volume;
  d.price = price;
  d.commission = s ? round_digits(-s->contract.commission_per_lot * volume, 2) : 0.0;
  d.swap = round_digits(p.swap * share, 2);
  d.profit = s ? position_profit(*s, acc, p.type, volume, p.price_open, price) : 0.0;
  d.symbol = p.symbol;
  d.comment = comment;
  acc.balance = round_digits(acc.balance + d.profit + d.commission + d.swap, 2);
  const int64_t ticket = add_deal(acc, d);
  if (whole) {
    acc.swap_day.erase(p.ticket);
    acc.positions.erase(acc.positions.begin() + static_cast<std::ptrdiff_t>(index));
  } else {
    p.volume = round_digits(p.volume - volume, 8);
    p.swap = round_digits(p.swap - d.swap, 2);
  }
  dirty = true;
  return ticket;
}

std::string SimulatedTerminal::Impl::hash_password(const std::string& password) const {
  return crypto::hash_password(password, settings.fast_password_hash);
}

bool SimulatedTerminal::Impl::password_matches(const std::string& hash, const std::string& password) {
  return crypto::verify_password(hash, password);
}

Account& SimulatedTerminal::Impl::open_account(int64_t login, const std::string& password, double balance) {
  Account acc;
  acc.login = login;
  acc.password_hash = hash_password(password);
  acc.name = "Demo " + std::to_string(login);
  acc.server = settings.server;
  acc.currency = settings.currency;
  acc.leverage = settings.leverage;
  acc.balance = balance;
  Account& stored = accounts[login] = std::move(acc);
  if (balance != 0.0) {
    mt5::Deal d;
    d.time = static_cast<int64_t>(now());
    d.type = mt5::DEAL_TYPE_BALANCE;
    d.entry = mt5::DEAL_ENTRY_IN;
    d.profit = balance;
    d.comment = "Depot initial";
    add_deal(stored, d);
  }
  dirty = true;
  return stored;
}

}  // namespace veltrano::sim
