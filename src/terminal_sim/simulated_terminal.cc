// The terminal's calls, each under the simulator's lock; the rules they apply live by concept in
// terminal_state.cc, account_book.cc, trade_server.cc, state_file.cc and scenario.cc.
#include "terminal_sim/simulated_terminal.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "terminal_sim/market.h"
#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

namespace fs = std::filesystem;

namespace {

// What a trade changes, kept so that a trade whose state cannot be made safe is undone: the deals are only
// ever appended, so their count is enough. `State` is the simulator's state (terminal_state.h).
template <typename State>
struct Savepoint {
  double balance, credit;
  std::vector<mt5::Position> positions;
  std::vector<mt5::Order> orders;
  std::map<int64_t, int64_t> swap_day;
  size_t deals, order_history;
  int64_t next_order, next_deal;
  bool dirty;

  Savepoint(const Account& acc, const State& m)
      : balance(acc.balance), credit(acc.credit), positions(acc.positions), orders(acc.orders),
        swap_day(acc.swap_day), deals(acc.deals.size()), order_history(acc.order_history.size()), next_order(m.next_order), next_deal(m.next_deal), dirty(m.dirty) {}

  void restore(Account& acc, State& m) const {
    acc.balance = balance;
    acc.credit = credit;
    acc.positions = positions;
    acc.orders = orders;
    acc.swap_day = swap_day;
    acc.deals.resize(deals);
    acc.deals_in_order = std::min(acc.deals_in_order, deals);
    acc.order_history.resize(order_history);
    m.next_order = next_order;
    m.next_deal = next_deal;
    m.dirty = dirty;
  }
};

// The length of the head of the account's deals that is in time order, extended from what the last call
// checked (each deal is checked once as it comes).
size_t ordered_deals(Account& acc) {
  size_t& n = acc.deals_in_order;
  n = std::min(n, acc.deals.size());
  if (n == 0 && !acc.deals.empty()) n = 1;
  while (n < acc.deals.size() && acc.deals[n - 1].time <= acc.deals[n].time) ++n;
  return n;
}

}  // namespace

// Takes ownership of a ready-made Impl as it stands: this path adds no catalog symbols and loads
// no state, so whoever builds the Impl must have done both if they are wanted.
SimulatedTerminal::SimulatedTerminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SimulatedTerminal::SimulatedTerminal(const Clock& clock, SimSettings settings)
    : impl_(std::make_unique<Impl>(clock, std::move(settings))) {
  for (auto& contract : default_catalog()) impl_->add_symbol(std::move(contract));
  if (impl_->settings.data_dir) {
    impl_->persistent = true;
    impl_->dir = *impl_->settings.data_dir;
    impl_->files = impl_->settings.state_files ? impl_->settings.state_files : std::make_shared<StateFiles>();
    impl_->load_state();
  }
}

SimulatedTerminal::~SimulatedTerminal() {
  try {
    std::lock_guard lock(impl_->mu);
    impl_->persist_if_dirty(true);
  } catch (...) {
    // The last prices, and the journal folded into the snapshot; every change was already written.
  }
}

bool SimulatedTerminal::initialize(const mt5::InitializeOptions& options) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  m.succeed();
  if (m.faulted("initialize")) return false;
  if (options.login) {
    const std::string server = options.server.value_or(m.settings.server);
    if (server != m.settings.server || *options.login <= 0) {
      m.fail(auth_failed());
      return false;
    }
    auto it = m.accounts.find(*options.login);
    if (it != m.accounts.end()) {
      const bool same_session = m.session_login == *options.login;
      const bool ok = options.password ? Impl::password_matches(it->second.password_hash, *options.password)
                                       : same_session;
      if (!ok) {
        m.fail(auth_failed());
        return false;
      }
    } else {
      if (!options.password || options.password->empty()) {
        m.fail(auth_failed());
        return false;
      }
      // The README's demo account opens with its documented password only: a first login mistyped
      // would otherwise create it with a password nobody knows.
      if (*options.login == kDemoLogin && *options.password != kDemoPassword) {
        m.fail(auth_failed());
        return false;
      }
      m.open_account(*options.login, *options.password, m.settings.starting_balance);
      m.notices.push_back("Compte de demonstration " + std::to_string(*options.login) +
                          " cree sur " + server + " avec le mot de passe saisi (solde " +
                          format_g(m.settings.starting_balance) + " " + m.settings.currency + ")");
    }
    if (m.session_login != *options.login) m.dirty = true;
    m.session_login = *options.login;
  } else if (m.account() == nullptr) {
    m.fail(auth_failed());
    return false;
  }
  m.connected = true;
  m.sync();
  if (!m.persist_if_dirty()) {
    // An account that cannot be kept would vanish at the next start: refuse the login instead.
    m.connected = false;
    m.fail({mt5::RES_E_FAIL, "Simulateur: etat du compte non enregistre (" + m.write_error + ")"});
    return false;
  }
  m.succeed();
  return true;
}

void SimulatedTerminal::shutdown() {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  impl_->connected = false;
  impl_->persist_if_dirty(true);
}

bool SimulatedTerminal::reset_account(int64_t login) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  if (m.accounts.erase(login) == 0) return false;
  if (m.session_login == login) {
    m.session_login.reset();
    m.connected = false;
  }
  m.dirty = true;
  m.persist_if_dirty();
  return true;
}

std::optional<mt5::SymbolSession> SimulatedTerminal::symbol_session(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return std::nullopt;
  const auto now = static_cast<int64_t>(m.now());
  mt5::SymbolSession out;
  out.open = session_open(s->contract.session, now);
  out.next_open = next_open(s->contract.session, now);
  return out;
}

std::optional<SimulatedTerminal::TradingWeek> SimulatedTerminal::trading_week(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl::Symbol* s = impl_->find_symbol(name);
  if (s == nullptr) return std::nullopt;
  return TradingWeek{s->contract.session, static_cast<int64_t>(impl_->now())};
}

// Hands the pending notices over and leaves an empty list, so each one is delivered once.
std::vector<std::string> SimulatedTerminal::take_notices() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->notices, {});
}

mt5::LastError SimulatedTerminal::last_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last;
}

std::optional<mt5::AccountInfo> SimulatedTerminal::account_info() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("account_info")) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  m.succeed();
  return m.account_record(*acc);
}

std::optional<mt5::TerminalInfo> SimulatedTerminal::terminal_info() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("terminal_info")) return std::nullopt;
  m.watch_control();
  if (!m.terminal_shown) {
    mt5::TerminalInfo t;
    t.connected = true;
    t.build = 4755;
    t.maxbars = 100000;
    t.ping_last = 18000;
    t.company = m.settings.company;
    t.name = "Veltrano MetaTrader 5 (simulateur)";
    t.language = "French";
    t.path = m.persistent ? m.dir.string() : "";
    t.data_path = t.path;
    m.terminal_shown = std::move(t);
  }
  mt5::TerminalInfo t = *m.terminal_shown;
  t.trade_allowed = m.trade_allowed;
  t.tradeapi_disabled = m.tradeapi_disabled;
  m.succeed();
  return t;
}

std::optional<std::vector<mt5::SymbolInfo>> SimulatedTerminal::symbols_get() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbols_get")) return std::nullopt;
  std::vector<mt5::SymbolInfo> out;
  out.reserve(m.symbols.size());
  for (const auto& s : m.symbols) out.push_back(s.contract.info);
  m.succeed();
  return out;
}

bool SimulatedTerminal::symbol_select(const std::string& name, bool enable) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), false;
  if (m.faulted("symbol_select", &name)) return false;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), false;
  if (!enable) {
    // A symbol with open positions stays in the Market Watch, as on a real terminal.
    if (Impl::Account* acc = m.account())
      for (const auto& p : acc->positions)
        if (p.symbol == name) return m.fail(call_failed()), false;
  }
  if (s->contract.info.visible != enable) m.dirty = true;
  s->contract.info.visible = s->contract.info.select = enable;
  m.persist_if_dirty();
  m.succeed();
  return true;
}

std::optional<mt5::SymbolInfo> SimulatedTerminal::symbol_info(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbol_info", &name)) return std::nullopt;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  if (!s->contract.info.visible) return m.fail(not_found()), std::nullopt;
  mt5::SymbolInfo info = s->contract.info;
  const mt5::Tick& t = m.market(*s).tick();
  info.spread = static_cast<int>(std::llround((t.ask - t.bid) / info.point));
  const Impl::Account* acc = m.account();
  info.trade_tick_value = tick_value(info, acc != nullptr ? acc->currency : m.settings.currency, t.bid);
  m.succeed();
  return info;
}

std::optional<mt5::Tick> SimulatedTerminal::symbol_info_tick(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbol_info_tick", &name)) return std::nullopt;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  if (!s->contract.info.visible) return m.fail(not_found()), std::nullopt;
  const mt5::Tick t = m.market(*s).tick();
  m.persist_if_dirty();
  m.succeed();
  return t;
}

std::optional<std::vector<mt5::Position>> SimulatedTerminal::positions_get(const mt5::PositionFilter& filter) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("positions_get", filter.symbol ? &*filter.symbol : nullptr)) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  m.read_figures(*acc);
  std::vector<mt5::Position> out;
  for (const auto& p : acc->positions) {
    if (filter.ticket && p.ticket != *filter.ticket) continue;
    if (filter.symbol && p.symbol != *filter.symbol) continue;
    out.push_back(p);
  }
  m.succeed();
  return out;
}

std::optional<std::vector<mt5::Rate>> SimulatedTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                             int start, int count) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("copy_rates_from_pos", &symbol, timeframe)) return std::nullopt;
  const int tf = timeframe_index(timeframe);
  if (tf < 0 || start < 0 || count < 1) return m.fail(invalid_params()), std::nullopt;
  Impl::Symbol* s = m.find_symbol(symbol);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  const auto& bars = m.market(*s).bars(tf);
  m.persist_if_dirty();
  const size_t n = bars.size();
  if (n == 0) {
    m.succeed();
    return std::vector<mt5::Rate>{};
  }
  if (static_cast<size_t>(start) >= n) return m.fail(call_failed()), std::nullopt;
  const size_t end = n - static_cast<size_t>(start);
  const size_t begin = end > static_cast<size_t>(count) ? end - static_cast<size_t>(count) : 0;
  m.succeed();
  return std::vector<mt5::Rate>(bars.begin() + static_cast<std::ptrdiff_t>(begin),
                                bars.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<mt5::MT5Terminal::ClosedRates> SimulatedTerminal::copy_closed_rates_after(const std::string& symbol,
                                                                                       int timeframe, int64_t after,
                                                                                       int count) {
  // The checks and failures of copy_rates_from_pos(symbol, timeframe, 1, count), in its order.
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("copy_rates_from_pos", &symbol, timeframe)) return std::nullopt;
  const int tf = timeframe_index(timeframe);
  if (tf < 0 || count < 1) return m.fail(invalid_params()), std::nullopt;
  Impl::Symbol* s = m.find_symbol(symbol);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  const auto& bars = m.market(*s).bars(tf);
  m.persist_if_dirty();
  const size_t n = bars.size();
  ClosedRates out;
  if (n == 0) {
    m.succeed();
    return out;
  }
  if (n <= 1) return m.fail(call_failed()), std::nullopt;
  const size_t end = n - 1;
  const size_t begin = end > static_cast<size_t>(count) ? end - static_cast<size_t>(count) : 0;
  out.window = end - begin;
  size_t first = end;
  while (first > begin && bars[first - 1].time > after) --first;
  // The caller's newest bar must be the one just before: otherwise its bars are not this window's.
  out.later_only = first > begin && bars[first - 1].time == after;
  if (!out.later_only) first = begin;
  out.bars.assign(bars.begin() + static_cast<std::ptrdiff_t>(first), bars.begin() + static_cast<std::ptrdiff_t>(end));
  m.succeed();
  return out;
}

std::optional<std::vector<mt5::Deal>> SimulatedTerminal::history_deals_get(double from, double to) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("history_deals_get")) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  std::vector<mt5::Deal> out;
  // Deals are appended as they are made, so they are nearly always in time order: the ordered head is
  // searched, anything after a deal out of order (a scenario's or an edited state file's) is scanned.
  const size_t ordered = ordered_deals(*acc);
  const auto head_end = acc->deals.begin() + static_cast<std::ptrdiff_t>(ordered);
  const auto first = std::partition_point(acc->deals.begin(), head_end, [&](const mt5::Deal& d) {
    return !(static_cast<double>(d.time) >= from);
  });
  const auto last = std::partition_point(first, head_end, [&](const mt5::Deal& d) {
    return static_cast<double>(d.time) <= to;
  });
  out.assign(first, last);
  for (auto it = head_end; it != acc->deals.end(); ++it)
    if (static_cast<double>(it->time) >= from && static_cast<double>(it->time) <= to) out.push_back(*it);
  m.succeed();
  return out;
}

std::optional<std::vector<mt5::CalendarEvent>> SimulatedTerminal::calendar_events(const mt5::CalendarQuery& query) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("calendar_events")) return std::nullopt;
  std::vector<mt5::CalendarEvent> out;
  for (const auto& e : m.calendar) {
    if (e.time < query.from || e.time > query.to || e.importance < query.min_importance) continue;
    if (!query.currencies.empty() &&
        std::find(query.currencies.begin(), query.currencies.end(), e.currency) == query.currencies.end())
      continue;
    out.push_back(e);
  }
  m.succeed();
  return out;
}

std::optional<std::vector<mt5::Order>> SimulatedTerminal::orders_get(const mt5::OrderFilter& filter) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("orders_get", filter.symbol ? &*filter.symbol : nullptr)) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  std::vector<mt5::Order> out;
  for (const auto& o : acc->orders) {
    if (filter.ticket && o.ticket != *filter.ticket) continue;
    if (filter.symbol && o.symbol != *filter.symbol) continue;
    mt5::Order shown = o;
    if (Impl::Symbol* s = m.find_symbol(o.symbol); s && s->market)
      shown.price_current = is_buy_order(o.type) ? s->market->tick().ask : s->market->tick().bid;
    out.push_back(std::move(shown));
  }
  m.succeed();
  return out;
}

std::optional<std::vector<mt5::Order>> SimulatedTerminal::history_orders_get(double from, double to) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("history_orders_get")) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  std::vector<mt5::Order> out;
  for (const auto& o : acc->order_history)
    if (static_cast<double>(o.time_done) >= from && static_cast<double>(o.time_done) <= to) out.push_back(o);
  m.succeed();
  return out;
}

void SimulatedTerminal::Impl::execute_order(Account& acc, const mt5::TradeRequest& r, const Check& c,
                                            mt5::OrderSendResult& out) {
  const int64_t at = static_cast<int64_t>(now());
  if (r.action == mt5::TRADE_ACTION_PENDING) {
    mt5::Order o;
    o.ticket = next_order++;
    o.time_setup = at;
    o.time_expiration = c.expiration;
    o.type = r.type;
    o.type_time = r.type_time;
    o.type_filling = r.type_filling;
    o.state = mt5::ORDER_STATE_PLACED;
    o.magic = r.magic;
    o.reason = mt5::DEAL_REASON_EXPERT;
    o.volume_initial = o.volume_current = r.volume;
    o.price_open = c.price;
    o.sl = c.sl;
    o.tp = c.tp;
    o.symbol = r.symbol;
    o.comment = r.comment;
    acc.orders.push_back(o);
    out.order = o.ticket;
    out.volume = r.volume;
    out.price = c.price;
  } else if (r.action == mt5::TRADE_ACTION_MODIFY) {
    mt5::Order& o = acc.orders[static_cast<size_t>(c.order_index)];
    o.price_open = c.price;
    o.sl = c.sl;
    o.tp = c.tp;
    o.type_time = r.type_time;
    o.time_expiration = c.expiration;
    out.order = o.ticket;
  } else {
    out.order = acc.orders[static_cast<size_t>(c.order_index)].ticket;
    retire_order(acc, static_cast<size_t>(c.order_index), mt5::ORDER_STATE_CANCELED, at);
  }
  dirty = true;
}

std::optional<mt5::OrderCheckResult> SimulatedTerminal::order_check(const mt5::TradeRequest& request) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  Impl::Account* acc = m.trade_gate(request, "order_check");
  if (acc == nullptr) return std::nullopt;
  m.sync();
  mt5::OrderCheckResult out;
  Impl::Check c;
  std::string comment;
  if (auto q = m.take_queued("order_check")) {
    c.retcode = q->retcode;
    comment = q->comment;
  } else {
    c = m.validate(*acc, request);
    comment = retcode_comment(c.retcode);
  }
  const Impl::Figures f = m.figures(*acc);
  out.retcode = c.retcode;
  out.comment = comment;
  out.balance = round_digits(acc->balance, 2);
  out.profit = f.profit;
  out.equity = f.equity;
  out.margin = f.margin;
  out.margin_free = f.margin_free;
  out.margin_level = f.margin_level;
  if (c.retcode == 0) {
    out.equity = round_digits(f.equity - c.commission, 2);
    out.margin = round_digits(std::max(0.0, f.margin + c.margin_change), 2);
    out.margin_free = round_digits(out.equity - out.margin, 2);
    out.margin_level = out.margin > 0 ? round_digits(out.equity / out.margin * 100.0, 2) : 0.0;
  }
  m.persist_if_dirty();
  m.succeed();
  return out;
}

std::optional<mt5::OrderSendResult> SimulatedTerminal::order_send(const mt5::TradeRequest& request) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  Impl::Account* acc = m.trade_gate(request, "order_send");
  if (acc == nullptr) return std::nullopt;
  m.sync();
  mt5::OrderSendResult out;
  out.request_id = m.next_request++;
  if (Impl::Symbol* s = m.find_symbol(request.symbol)) {
    const mt5::Tick& t = m.market(*s).tick();
    out.bid = t.bid;
    out.ask = t.ask;
  }
  if (auto q = m.take_queued("order_send")) {
    out.retcode = q->retcode;
    out.comment = q->comment;
    m.succeed();
    return out;
  }
  const Impl::Check c = m.validate(*acc, request);
  out.retcode = c.retcode;
  out.comment = retcode_comment(c.retcode);
  if (c.retcode != 0) {
    m.persist_if_dirty();
    m.succeed();
    return out;
  }
  out.retcode = mt5::TRADE_RETCODE_DONE;
  out.comment = retcode_comment(mt5::TRADE_RETCODE_DONE);
  const Savepoint<Impl> before(*acc, m);
  const int64_t now = static_cast<int64_t>(m.now());
  if (request.action == mt5::TRADE_ACTION_PENDING || request.action == mt5::TRADE_ACTION_MODIFY ||
      request.action == mt5::TRADE_ACTION_REMOVE) {
    m.execute_order(*acc, request, c, out);
  } else if (request.action == mt5::TRADE_ACTION_SLTP) {
    mt5::Position& p = acc->positions[static_cast<size_t>(c.position_index)];
    p.sl = c.sl;
    p.tp = c.tp;
    m.dirty = true;
  } else if (c.position_index >= 0) {
    out.order = m.next_order;
    out.deal = m.close_position(*acc, static_cast<size_t>(c.position_index), request.volume, c.price,
                                mt5::DEAL_REASON_EXPERT, request.magic, request.comment, now);
    out.volume = request.volume;
    out.price = c.price;
  } else {
    mt5::Position p;
    p.ticket = p.identifier = m.next_order++;
    p.time = now;
    p.type = request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
    p.magic = request.magic;
    p.reason = mt5::DEAL_REASON_EXPERT;
    p.volume = request.volume;
    p.price_open = c.price;
    p.price_current = p.type == mt5::POSITION_TYPE_BUY ? out.bid : out.ask;
    p.sl = c.sl;
    p.tp = c.tp;
    p.symbol = request.symbol;
    p.comment = request.comment;
    mt5::Deal d;
    d.order = p.ticket;
    d.time = now;
    d.type = request.type;
    d.entry = mt5::DEAL_ENTRY_IN;
    d.magic = request.magic;
    d.position_id = p.ticket;
    d.reason = mt5::DEAL_REASON_EXPERT;
    d.volume = request.volume;
    d.price = c.price;
    d.commission = -c.commission;
    d.symbol = request.symbol;
    d.comment = request.comment;
    acc->balance = round_digits(acc->balance + d.commission, 2);
    acc->positions.push_back(p);
    acc->swap_day[p.ticket] = now / 86400;
    out.order = p.ticket;
    out.deal = m.add_deal(*acc, d);
    out.volume = request.volume;
    out.price = c.price;
    m.dirty = true;
  }
  if (!m.persist_if_dirty()) {
    // Never "done" for a trade that a restart would lose: it is undone and refused as a server refuses a
    // request it cannot process.
    before.restore(*acc, m);
    mt5::OrderSendResult refused;
    refused.request_id = out.request_id;
    refused.bid = out.bid;
    refused.ask = out.ask;
    refused.retcode = mt5::TRADE_RETCODE_ERROR;
    refused.comment = retcode_comment(mt5::TRADE_RETCODE_ERROR);
    m.succeed();
    return refused;
  }
  if (m.faulted("order_send", &request.symbol, 0, /*after_execution=*/true)) return std::nullopt;
  m.succeed();
  return out;
}

void SimulatedTerminal::set_trade_allowed(bool allowed) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  impl_->trade_allowed = allowed;
  if (impl_->persistent) write_control(impl_->dir, impl_->trade_allowed, impl_->tradeapi_disabled);
}

void SimulatedTerminal::set_tradeapi_disabled(bool disabled) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  impl_->tradeapi_disabled = disabled;
  if (impl_->persistent) write_control(impl_->dir, impl_->trade_allowed, impl_->tradeapi_disabled);
}

void SimulatedTerminal::replay_history(const std::string& symbol, ReplayBars bars) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl::Symbol* s = impl_->find_symbol(symbol);
  if (s == nullptr) throw Error("Symbole inconnu du simulateur: " + symbol);
  if (s->market) throw Error("Historique rejoue trop tard: " + symbol + " est deja en cours");
  s->replay = std::move(bars);
}

void SimulatedTerminal::push_tick(const std::string& symbol, double bid, double ask) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  Impl& m = *impl_;
  Impl::Symbol* s = m.find_symbol(symbol);
  if (s == nullptr) throw Error("Symbole inconnu du simulateur: " + symbol);
  if (!(bid > 0) || !(ask >= bid) || !std::isfinite(ask))
    throw Error("Prix invalides pour " + symbol + ": un prix positif et fini, ask au moins egal au bid");
  SymbolMarket& market = m.market(*s);
  mt5::Tick t;
  t.time = std::max(static_cast<int64_t>(m.now()), market.tick().time);
  t.time_msc = t.time * 1000;
  t.bid = bid;
  t.ask = ask;
  market.apply_tick(t);
  m.on_tick(*s, market.tick());
  m.sync();
}

void SimulatedTerminal::inject_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  impl_->faults.push_back(std::move(fault));
}

void SimulatedTerminal::queue_retcode(const std::string& operation, int retcode, std::string comment) {
  std::lock_guard lock(impl_->mu);
  const Impl::Changing changing(*impl_);
  impl_->queued.push_back({operation, retcode, std::move(comment)});
}

size_t SimulatedTerminal::market_memory_bytes() {
  std::lock_guard lock(impl_->mu);
  size_t total = 0;
  // Counts only markets that already exist and creates none, so measuring does not change the
  // result.
  for (auto& s : impl_->symbols)
    if (s.market) total += s.market->memory_bytes();
  return total;
}

}  // namespace veltrano::sim
