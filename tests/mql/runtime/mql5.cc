#include <algorithm>
// The MQL5 built-ins over the market of an MT5Terminal and real POSIX sockets. The market is called under
// the terminal's market lock, one call at a time, as the simulated terminal requires.
#include "runtime/mql5.h"

#include "terminal_sim/simulated_terminal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrano::mql::mql5 {

// ---- the terminal ----

Terminal::Terminal(mt5::MT5Terminal& market, TerminalOptions options)
    : Environment(Environment::Options{options.clock, options.files, options.common, options.echo}),
      market_(market),
      options_(std::move(options)) {}

Terminal::~Terminal() = default;

ulong Terminal::tick_ms() const {
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  return options_.tick_start_ms + static_cast<ulong>(real.count()) + static_cast<ulong>(advanced_ms_.load());
}

void Terminal::advance(std::chrono::milliseconds by) {
  advanced_ms_ += by.count();
  wake();
}

void Terminal::wake() {
  {
    std::lock_guard guard(mutex_);
    ++wakes_;
  }
  changed_.notify_all();
}

void Terminal::wait_tick(ulong when, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const uint64_t seen = wakes_;
  const ulong now = tick_ms();
  if (now >= when) return;
  const auto wait = std::min(limit, std::chrono::milliseconds(when - now));
  changed_.wait_for(lock, wait, [&] { return wakes_ != seen; });
}

Faults Terminal::faults() const {
  std::lock_guard guard(mutex_);
  return faults_;
}

void Terminal::set_faults(Faults faults) {
  std::lock_guard guard(mutex_);
  faults_ = std::move(faults);
}

bool Terminal::take(int Faults::*counter) {
  std::lock_guard guard(mutex_);
  if (faults_.*counter <= 0) return false;
  --(faults_.*counter);
  return true;
}

std::optional<double> Terminal::global(const std::string& name) const {
  std::lock_guard guard(mutex_);
  const auto it = globals_.find(name);
  if (it == globals_.end()) return std::nullopt;
  return it->second;
}

void Terminal::set_global(const std::string& name, double value) {
  std::lock_guard guard(mutex_);
  globals_[name] = value;
}

bool Terminal::set_global_if(const std::string& name, double value, double expected) {
  std::lock_guard guard(mutex_);
  const auto it = globals_.find(name);
  if (it == globals_.end() || it->second != expected) return false;
  it->second = value;
  return true;
}

// ---- the program ----

struct Program::Socket {
  int fd = -1;
  bool connected = false;
  bool peer_closed = false;
  bool asked = false;     // SocketIsReadable was called once already
  bool phantom = false;   // the next SocketIsReadable on an empty buffer answers 1
};

Program::Program(Terminal& terminal) : ProgramBase(terminal), terminal_(terminal), started_ms_(terminal.tick_ms()) {}

Program::~Program() {
  for (auto& [handle, s] : sockets_) {
    if (s->fd >= 0) ::close(s->fd);
  }
}

bool Program::GlobalVariableTemp(const String& name) {
  if (!terminal_.global(name.utf8())) terminal_.set_global(name.utf8(), 0.0);
  return true;
}

bool Program::GlobalVariableSetOnCondition(const String& name, double value, double check) {
  return terminal_.set_global_if(name.utf8(), value, check);
}

datetime Program::GlobalVariableSet(const String& name, double value) {
  terminal_.set_global(name.utf8(), value);
  return TimeGMT();
}

Program::Socket* Program::socket(int handle) {
  const auto it = sockets_.find(handle);
  if (it == sockets_.end()) {
    SetError(ERR_NETSOCKET_INVALIDHANDLE);
    return nullptr;
  }
  return it->second.get();
}

int Program::SocketCreate(uint) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetError(ERR_NETSOCKET_TOO_MANY_OPENED);
    return INVALID_HANDLE;
  }
  auto s = std::make_unique<Socket>();
  s->fd = fd;
  const int handle = next_socket_++;
  sockets_[handle] = std::move(s);
  ++sockets_opened_;
  return handle;
}

bool Program::SocketConnect(int handle, const String& server, uint port, uint timeout_ms) {
  Socket* s = socket(handle);
  if (!s) return false;
  if (!terminal_.faults().allowed_hosts.count(server.utf8())) {
    SetError(ERR_FUNCTION_NOT_ALLOWED);
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, server.utf8().c_str(), &address.sin_addr) != 1) {
    SetError(ERR_NETSOCKET_CANNOT_CONNECT);
    return false;
  }
  const int flags = ::fcntl(s->fd, F_GETFL, 0);
  ::fcntl(s->fd, F_SETFL, flags | O_NONBLOCK);
  int result = ::connect(s->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (result != 0 && errno == EINPROGRESS) {
    pollfd p{s->fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_ms)) == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &error, &length);
      result = error == 0 ? 0 : -1;
    }
  }
  if (result != 0) {
    SetError(ERR_NETSOCKET_CANNOT_CONNECT);
    return false;
  }
  s->connected = true;
  return true;
}

bool Program::SocketClose(int handle) {
  Socket* s = socket(handle);
  if (!s) return false;
  ::close(s->fd);
  sockets_.erase(handle);
  return true;
}

namespace {
// Bytes waiting in the socket's buffer; -1 once the peer has closed with nothing left to read.
int waiting(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) return -1;
  if (count > 0) return count;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
    char byte;
    const ssize_t peek = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peek == 0 || (peek < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return -1;
  }
  return 0;
}
}  // namespace

bool Program::SocketIsConnected(int handle) {
  Socket* s = socket(handle);
  if (!s || !s->connected) return false;
  if (waiting(s->fd) < 0) s->peer_closed = true;
  return !s->peer_closed;
}

uint Program::SocketIsReadable(int handle) {
  Socket* s = socket(handle);
  if (!s || !s->connected) return 0;
  const int count = waiting(s->fd);
  const bool first = !s->asked;
  s->asked = true;
  if (count < 0) {
    s->peer_closed = true;
    SetError(ERR_NETSOCKET_IO_ERROR);
    return 0;
  }
  if (count == 0 && (first || s->phantom)) {
    s->phantom = false;
    return 1;
  }
  return static_cast<uint>(count);
}

int Program::SocketRead(int handle, Array<uchar>& buffer, uint maxlen, uint timeout_ms) {
  Socket* s = socket(handle);
  if (!s) return -1;
  if (!s->connected || s->peer_closed) {
    SetError(ERR_NETSOCKET_IO_ERROR);
    return -1;
  }
  pollfd p{s->fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout_ms)) != 1) {
    ++read_timeouts_;
    return -1;  // nothing in time: the connection is fine
  }
  std::vector<uchar> bytes(maxlen);
  const ssize_t got = ::recv(s->fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (got <= 0) {
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    s->peer_closed = true;
    SetError(ERR_NETSOCKET_IO_ERROR);
    return -1;
  }
  if (!buffer.fixed()) buffer.items().resize(static_cast<size_t>(got));
  const size_t n = std::min(static_cast<size_t>(got), static_cast<size_t>(buffer.size()));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(n), buffer.items().begin());
  lines_received_ += static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<long>(n), '\n'));
  if (terminal_.faults().phantom_readable && waiting(s->fd) == 0) s->phantom = true;
  return static_cast<int>(got);
}

int Program::SocketSend(int handle, const Array<uchar>& buffer, uint len) {
  Socket* s = socket(handle);
  if (!s) return -1;
  if (!s->connected) {
    SetError(ERR_NETSOCKET_IO_ERROR);
    return -1;
  }
  size_t n = std::min(static_cast<size_t>(len), static_cast<size_t>(buffer.size()));
  const int limit = terminal_.faults().send_limit;
  if (limit > 0) n = std::min(n, static_cast<size_t>(limit));
  pollfd p{s->fd, POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return 0;
  const ssize_t sent = ::send(s->fd, buffer.items().data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SetError(ERR_NETSOCKET_IO_ERROR);
    return -1;
  }
  return static_cast<int>(sent);
}

int Program::CryptEncode(ENUM_CRYPT_METHOD method, const Array<uchar>& data, const Array<uchar>&, Array<uchar>& result) {
  if (terminal_.take(&Faults::crypt_failures)) {
    SetError(ERR_INTERNAL_ERROR);
    return 0;
  }
  if (method != CRYPT_HASH_SHA256) {
    SetError(ERR_INVALID_PARAMETER);
    return 0;
  }
  if (sodium_init() < 0) {
    SetError(ERR_INTERNAL_ERROR);
    return 0;
  }
  std::vector<uchar> hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hash.data(), data.items().data(), data.items().size());
  result.items() = std::move(hash);
  return result.size();
}

// ---- account and terminal ----

std::optional<mt5::AccountInfo> Program::account() {
  std::lock_guard guard(terminal_.market_mutex());
  auto info = terminal_.market().account_info();
  if (!info) SetError(ERR_ACCOUNT_WRONG_PROPERTY);
  return info;
}

mql_long Program::AccountInfoInteger(ENUM_ACCOUNT_INFO_INTEGER property) {
  const auto a = account();
  if (!a) return 0;
  switch (property) {
    case ACCOUNT_LOGIN: return a->login;
    case ACCOUNT_TRADE_MODE: return a->trade_mode;
    case ACCOUNT_LEVERAGE: return a->leverage;
    case ACCOUNT_LIMIT_ORDERS: return a->limit_orders;
    case ACCOUNT_MARGIN_SO_MODE: return a->margin_so_mode;
    case ACCOUNT_TRADE_ALLOWED: return a->trade_allowed;
    case ACCOUNT_TRADE_EXPERT: return a->trade_expert;
    case ACCOUNT_MARGIN_MODE: return a->margin_mode;
    case ACCOUNT_CURRENCY_DIGITS: return a->currency_digits;
  }
  return 0;
}

double Program::AccountInfoDouble(ENUM_ACCOUNT_INFO_DOUBLE property) {
  const auto a = account();
  if (!a) return 0;
  switch (property) {
    case ACCOUNT_BALANCE: return a->balance;
    case ACCOUNT_CREDIT: return a->credit;
    case ACCOUNT_PROFIT: return a->profit;
    case ACCOUNT_EQUITY: return a->equity;
    case ACCOUNT_MARGIN: return a->margin;
    case ACCOUNT_MARGIN_FREE: return a->margin_free;
    case ACCOUNT_MARGIN_LEVEL: return a->margin_level;
    case ACCOUNT_MARGIN_SO_CALL: return a->margin_so_call;
    case ACCOUNT_MARGIN_SO_SO: return a->margin_so_so;
  }
  return 0;
}

String Program::AccountInfoString(ENUM_ACCOUNT_INFO_STRING property) {
  const auto a = account();
  if (!a) return String();
  switch (property) {
    case ACCOUNT_NAME: return String::from_utf8(a->name);
    case ACCOUNT_SERVER: return String::from_utf8(a->server);
    case ACCOUNT_CURRENCY: return String::from_utf8(a->currency);
    case ACCOUNT_COMPANY: return String::from_utf8(a->company);
  }
  return String();
}

mql_long Program::TerminalInfoInteger(ENUM_TERMINAL_INFO_INTEGER property) {
  if (property == TERMINAL_BUILD) return terminal_.options().build;
  std::lock_guard guard(terminal_.market_mutex());
  const auto t = terminal_.market().terminal_info();
  if (!t) return 0;
  switch (property) {
    case TERMINAL_BUILD: return terminal_.options().build;
    case TERMINAL_CONNECTED: return t->connected;
    case TERMINAL_TRADE_ALLOWED: return terminal_.options().algo_trading && t->trade_allowed;
    case TERMINAL_MAXBARS: return t->maxbars;
    case TERMINAL_PING_LAST: return t->ping_last;
  }
  return 0;
}

String Program::TerminalInfoString(ENUM_TERMINAL_INFO_STRING property) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto t = terminal_.market().terminal_info();
  if (!t) return String();
  switch (property) {
    case TERMINAL_COMPANY: return String::from_utf8(t->company);
    case TERMINAL_NAME: return String::from_utf8(t->name);
    case TERMINAL_LANGUAGE: return String::from_utf8(t->language);
    case TERMINAL_PATH: return String::from_utf8(t->path);
    case TERMINAL_DATA_PATH: return String::from_utf8(t->data_path);
  }
  return String();
}

mql_long Program::MQLInfoInteger(ENUM_MQL_INFO_INTEGER) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto t = terminal_.market().terminal_info();
  return t && !t->tradeapi_disabled;
}

// ---- symbols ----

std::optional<mt5::SymbolInfo> Program::symbol(const String& name) {
  std::lock_guard guard(terminal_.market_mutex());
  auto info = terminal_.market().symbol_info(name.utf8());
  if (!info) SetError(ERR_MARKET_UNKNOWN_SYMBOL);
  return info;
}

int Program::SymbolsTotal(bool) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto all = terminal_.market().symbols_get();
  return all ? static_cast<int>(all->size()) : 0;
}

String Program::SymbolName(int pos, bool) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto all = terminal_.market().symbols_get();
  if (!all || pos < 0 || pos >= static_cast<int>(all->size())) return String();
  return String::from_utf8((*all)[static_cast<size_t>(pos)].name);
}

bool Program::SymbolSelect(const String& name, bool select) {
  std::lock_guard guard(terminal_.market_mutex());
  if (terminal_.market().symbol_select(name.utf8(), select)) return true;
  SetError(ERR_MARKET_UNKNOWN_SYMBOL);
  return false;
}

mql_long Program::SymbolInfoInteger(const String& name, ENUM_SYMBOL_INFO_INTEGER property) {
  mql_long value = 0;
  SymbolInfoInteger(name, property, value);
  return value;
}

bool Program::SymbolInfoInteger(const String& name, ENUM_SYMBOL_INFO_INTEGER property, mql_long& value) {
  const auto s = symbol(name);
  if (!s) return false;
  switch (property) {
    case SYMBOL_VISIBLE: value = s->visible; break;
    case SYMBOL_SELECT: value = s->select; break;
    case SYMBOL_DIGITS: value = s->digits; break;
    case SYMBOL_SPREAD: value = s->spread; break;
    case SYMBOL_TRADE_STOPS_LEVEL: value = s->trade_stops_level; break;
    case SYMBOL_TRADE_FREEZE_LEVEL: value = s->trade_freeze_level; break;
    case SYMBOL_TRADE_MODE: value = s->trade_mode; break;
    case SYMBOL_TRADE_EXEMODE: value = s->trade_exemode; break;
    case SYMBOL_FILLING_MODE: value = s->filling_mode; break;
  }
  return true;
}

String Program::SymbolInfoString(const String& name, ENUM_SYMBOL_INFO_STRING property) {
  const auto s = symbol(name);
  if (!s) return String();
  return String::from_utf8(property == SYMBOL_CURRENCY_BASE ? s->currency_base : s->currency_profit);
}

double Program::SymbolInfoDouble(const String& name, ENUM_SYMBOL_INFO_DOUBLE property) {
  const auto s = symbol(name);
  if (!s) return 0;
  switch (property) {
    case SYMBOL_POINT: return s->point;
    case SYMBOL_TRADE_TICK_SIZE: return s->trade_tick_size;
    case SYMBOL_TRADE_TICK_VALUE: return s->trade_tick_value;
    case SYMBOL_TRADE_CONTRACT_SIZE: return s->trade_contract_size;
    case SYMBOL_VOLUME_MIN: return s->volume_min;
    case SYMBOL_VOLUME_MAX: return s->volume_max;
    case SYMBOL_VOLUME_STEP: return s->volume_step;
    case SYMBOL_VOLUME_LIMIT: return s->volume_limit;
    case SYMBOL_BID:
    case SYMBOL_ASK: {
      MqlTick tick;
      if (!SymbolInfoTick(name, tick)) return 0;
      return property == SYMBOL_BID ? tick.bid : tick.ask;
    }
  }
  return 0;
}

bool Program::SymbolInfoTick(const String& name, MqlTick& tick) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto t = terminal_.market().symbol_info_tick(name.utf8());
  if (!t) {
    SetError(ERR_MARKET_UNKNOWN_SYMBOL);
    return false;
  }
  const int64_t offset = terminal_.server_offset(t->time);
  tick = MqlTick{};
  tick.time = t->time + offset;
  tick.bid = t->bid;
  tick.ask = t->ask;
  tick.last = t->last;
  tick.volume = static_cast<ulong>(t->volume);
  tick.time_msc = t->time_msc + offset * 1000;
  return true;
}

bool Program::SymbolInfoSessionTrade(const String& name, ENUM_DAY_OF_WEEK day, uint index, datetime& from,
                                     datetime& to) {
  std::optional<sim::SimulatedTerminal::TradingWeek> week;
  {
    std::lock_guard guard(terminal_.market_mutex());
    if (auto* simulated = dynamic_cast<sim::SimulatedTerminal*>(&terminal_.market())) {
      week = simulated->trading_week(name.utf8());
    }
  }
  if (!week || day < SUNDAY || day > SATURDAY) {
    SetError(ERR_MARKET_UNKNOWN_SYMBOL);
    return false;
  }
  uint found = 0;
  for (const sim::DaySession& piece : sim::sessions_by_day(week->session, terminal_.server_offset(TimeGMT()))) {
    if (piece.day != static_cast<int>(day) || found++ != index) continue;
    from = piece.from;
    to = piece.to;
    return true;
  }
  return false;
}

// ---- positions ----

int Program::PositionsTotal() {
  std::lock_guard guard(terminal_.market_mutex());
  const auto all = terminal_.market().positions_get();
  return all ? static_cast<int>(all->size()) : 0;
}

ulong Program::PositionGetTicket(int index) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto all = terminal_.market().positions_get();
  if (!all || index < 0 || index >= static_cast<int>(all->size())) {
    SetError(ERR_TRADE_POSITION_NOT_FOUND);
    selected_position_.reset();
    return 0;
  }
  selected_position_ = (*all)[static_cast<size_t>(index)];
  return static_cast<ulong>(selected_position_->ticket);
}

bool Program::PositionSelectByTicket(ulong ticket) {
  std::lock_guard guard(terminal_.market_mutex());
  mt5::PositionFilter filter;
  filter.ticket = static_cast<int64_t>(ticket);
  const auto found = terminal_.market().positions_get(filter);
  if (!found || found->empty()) {
    SetError(ERR_TRADE_POSITION_NOT_FOUND);
    selected_position_.reset();
    return false;
  }
  selected_position_ = found->front();
  return true;
}

mql_long Program::PositionGetInteger(ENUM_POSITION_PROPERTY_INTEGER property) {
  if (!selected_position_) return 0;
  const mt5::Position& p = *selected_position_;
  switch (property) {
    case POSITION_TICKET: return p.ticket;
    case POSITION_TIME: return shift(p.time);
    case POSITION_TYPE: return p.type;
    case POSITION_MAGIC: return p.magic;
    case POSITION_IDENTIFIER: return p.identifier;
    case POSITION_REASON: return p.reason;
  }
  return 0;
}

double Program::PositionGetDouble(ENUM_POSITION_PROPERTY_DOUBLE property) {
  if (!selected_position_) return 0;
  const mt5::Position& p = *selected_position_;
  switch (property) {
    case POSITION_VOLUME: return p.volume;
    case POSITION_PRICE_OPEN: return p.price_open;
    case POSITION_SL: return p.sl;
    case POSITION_TP: return p.tp;
    case POSITION_PRICE_CURRENT: return p.price_current;
    case POSITION_SWAP: return p.swap;
    case POSITION_PROFIT: return p.profit;
  }
  return 0;
}

String Program::PositionGetString(ENUM_POSITION_PROPERTY_STRING property) {
  if (!selected_position_) return String();
  return String::from_utf8(property == POSITION_SYMBOL ? selected_position_->symbol : selected_position_->comment);
}

// ---- bars ----

int Program::CopyRates(const String& symbol, ENUM_TIMEFRAMES timeframe, int start_pos, int count, Array<MqlRates>& rates) {
  std::optional<std::vector<mt5::Rate>> bars;
  {
    std::lock_guard guard(terminal_.market_mutex());
    bars = terminal_.market().copy_rates_from_pos(symbol.utf8(), timeframe, start_pos, count);
  }
  if (!bars) {
    SetError(ERR_HISTORY_NOT_FOUND);
    return -1;
  }
  if (terminal_.take(&Faults::history_loading_calls)) {
    const size_t ready = static_cast<size_t>(std::max(0, terminal_.faults().history_ready_bars));
    // The bars nearest the present come first from the server: the oldest are still missing.
    if (bars->size() > ready) bars->erase(bars->begin(), bars->end() - static_cast<long>(ready));
  }
  rates.items().clear();
  for (const mt5::Rate& r : *bars) {
    MqlRates m;
    m.time = shift(r.time);
    m.open = r.open;
    m.high = r.high;
    m.low = r.low;
    m.close = r.close;
    m.tick_volume = r.tick_volume;
    m.spread = r.spread;
    m.real_volume = r.real_volume;
    rates.items().push_back(m);
  }
  return rates.size();
}

// ---- deals ----

bool Program::HistorySelect(datetime from, datetime to) {
  std::lock_guard guard(terminal_.market_mutex());
  // The bounds are trade-server time: the market answers in UTC.
  const auto found = terminal_.market().history_deals_get(static_cast<double>(from - terminal_.server_offset(from)),
                                                         static_cast<double>(to - terminal_.server_offset(to)));
  if (!found) {
    SetError(ERR_HISTORY_NOT_FOUND);
    deals_.clear();
    deal_index_.clear();
    return false;
  }
  deals_ = *found;
  deal_index_.clear();
  for (size_t i = 0; i < deals_.size(); ++i) deal_index_.emplace(static_cast<ulong>(deals_[i].ticket), i);
  history_orders_.clear();
  history_order_index_.clear();
  if (terminal_.market().supports_orders()) {
    const auto orders = terminal_.market().history_orders_get(
        static_cast<double>(from - terminal_.server_offset(from)), static_cast<double>(to - terminal_.server_offset(to)));
    if (orders) history_orders_ = *orders;
  }
  for (size_t i = 0; i < history_orders_.size(); ++i)
    history_order_index_.emplace(static_cast<ulong>(history_orders_[i].ticket), i);
  return true;
}

int Program::HistoryOrdersTotal() { return static_cast<int>(history_orders_.size()); }

ulong Program::HistoryOrderGetTicket(int index) {
  if (index < 0 || index >= static_cast<int>(history_orders_.size())) return 0;
  return static_cast<ulong>(history_orders_[static_cast<size_t>(index)].ticket);
}

const mt5::Order* Program::history_order(ulong ticket) const {
  const auto it = history_order_index_.find(ticket);
  return it == history_order_index_.end() ? nullptr : &history_orders_[it->second];
}

mql_long Program::order_integer(const mt5::Order& o, ENUM_ORDER_PROPERTY_INTEGER property) const {
  switch (property) {
    case ORDER_TICKET: return o.ticket;
    case ORDER_TIME_SETUP: return shift_nonzero(o.time_setup);
    case ORDER_TIME_DONE: return shift_nonzero(o.time_done);
    case ORDER_TIME_EXPIRATION: return shift_nonzero(o.time_expiration);
    case ORDER_TYPE: return o.type;
    case ORDER_TYPE_TIME: return o.type_time;
    case ORDER_TYPE_FILLING: return o.type_filling;
    case ORDER_STATE: return o.state;
    case ORDER_MAGIC: return o.magic;
    case ORDER_POSITION_ID: return o.position_id;
    case ORDER_REASON: return o.reason;
  }
  return 0;
}

double Program::order_double(const mt5::Order& o, ENUM_ORDER_PROPERTY_DOUBLE property) {
  switch (property) {
    case ORDER_VOLUME_INITIAL: return o.volume_initial;
    case ORDER_VOLUME_CURRENT: return o.volume_current;
    case ORDER_PRICE_OPEN: return o.price_open;
    case ORDER_SL: return o.sl;
    case ORDER_TP: return o.tp;
    case ORDER_PRICE_CURRENT: return o.price_current;
  }
  return 0;
}

mql_long Program::HistoryOrderGetInteger(ulong ticket, ENUM_ORDER_PROPERTY_INTEGER property) {
  const mt5::Order* o = history_order(ticket);
  return o ? order_integer(*o, property) : 0;
}

double Program::HistoryOrderGetDouble(ulong ticket, ENUM_ORDER_PROPERTY_DOUBLE property) {
  const mt5::Order* o = history_order(ticket);
  return o ? order_double(*o, property) : 0;
}

String Program::HistoryOrderGetString(ulong ticket, ENUM_ORDER_PROPERTY_STRING property) {
  const mt5::Order* o = history_order(ticket);
  if (!o) return String();
  return String::from_utf8(property == ORDER_SYMBOL ? o->symbol : o->comment);
}

// ---- pending orders ----

int Program::OrdersTotal() {
  std::lock_guard guard(terminal_.market_mutex());
  if (!terminal_.market().supports_orders()) return 0;
  const auto all = terminal_.market().orders_get();
  return all ? static_cast<int>(all->size()) : 0;
}

ulong Program::OrderGetTicket(int index) {
  std::lock_guard guard(terminal_.market_mutex());
  const auto all = terminal_.market().supports_orders() ? terminal_.market().orders_get() : std::nullopt;
  if (!all || index < 0 || index >= static_cast<int>(all->size())) {
    SetError(ERR_TRADE_ORDER_NOT_FOUND);
    selected_order_.reset();
    return 0;
  }
  selected_order_ = (*all)[static_cast<size_t>(index)];
  return static_cast<ulong>(selected_order_->ticket);
}

bool Program::OrderSelect(ulong ticket) {
  std::lock_guard guard(terminal_.market_mutex());
  mt5::OrderFilter filter;
  filter.ticket = static_cast<int64_t>(ticket);
  const auto found = terminal_.market().supports_orders() ? terminal_.market().orders_get(filter) : std::nullopt;
  if (!found || found->empty()) {
    SetError(ERR_TRADE_ORDER_NOT_FOUND);
    selected_order_.reset();
    return false;
  }
  selected_order_ = found->front();
  return true;
}

mql_long Program::OrderGetInteger(ENUM_ORDER_PROPERTY_INTEGER property) {
  return selected_order_ ? order_integer(*selected_order_, property) : 0;
}

double Program::OrderGetDouble(ENUM_ORDER_PROPERTY_DOUBLE property) {
  return selected_order_ ? order_double(*selected_order_, property) : 0;
}

String Program::OrderGetString(ENUM_ORDER_PROPERTY_STRING property) {
  if (!selected_order_) return String();
  return String::from_utf8(property == ORDER_SYMBOL ? selected_order_->symbol : selected_order_->comment);
}

bool Program::HistoryDealSelect(ulong ticket) {
  std::lock_guard guard(terminal_.market_mutex());
  deals_.clear();
  deal_index_.clear();
  const auto all = terminal_.market().history_deals_get(0.0, static_cast<double>(TimeGMT()) + 86400.0 * 366);
  if (all) {
    for (const mt5::Deal& d : *all) {
      if (static_cast<ulong>(d.ticket) != ticket) continue;
      deals_.push_back(d);
      deal_index_.emplace(ticket, 0);
      return true;
    }
  }
  SetError(ERR_TRADE_DEAL_NOT_FOUND);
  return false;
}

int Program::HistoryDealsTotal() { return static_cast<int>(deals_.size()); }

ulong Program::HistoryDealGetTicket(int index) {
  if (index < 0 || index >= static_cast<int>(deals_.size())) return 0;
  return static_cast<ulong>(deals_[static_cast<size_t>(index)].ticket);
}

const mt5::Deal* Program::deal(ulong ticket) const {
  const auto it = deal_index_.find(ticket);
  return it == deal_index_.end() ? nullptr : &deals_[it->second];
}

mql_long Program::HistoryDealGetInteger(ulong ticket, ENUM_DEAL_PROPERTY_INTEGER property) {
  const mt5::Deal* d = deal(ticket);
  if (!d) return 0;
  switch (property) {
    case DEAL_ORDER: return d->order;
    case DEAL_TIME: return shift(d->time);
    case DEAL_TYPE: return d->type;
    case DEAL_ENTRY: return d->entry;
    case DEAL_MAGIC: return d->magic;
    case DEAL_POSITION_ID: return d->position_id;
    case DEAL_REASON: return d->reason;
  }
  return 0;
}

double Program::HistoryDealGetDouble(ulong ticket, ENUM_DEAL_PROPERTY_DOUBLE property) {
  const mt5::Deal* d = deal(ticket);
  if (!d) return 0;
  switch (property) {
    case DEAL_VOLUME: return d->volume;
    case DEAL_PRICE: return d->price;
    case DEAL_COMMISSION: return d->commission;
    case DEAL_SWAP: return d->swap;
    case DEAL_PROFIT: return d->profit;
    case DEAL_FEE: return d->fee;
  }
  return 0;
}

String Program::HistoryDealGetString(ulong ticket, ENUM_DEAL_PROPERTY_STRING property) {
  const mt5::Deal* d = deal(ticket);
  if (!d) return String();
  return String::from_utf8(property == DEAL_SYMBOL ? d->symbol : d->comment);
}

// ---- orders ----

mt5::TradeRequest Program::request_of(const MqlTradeRequest& r) const {
  mt5::TradeRequest out;
  out.action = r.action;
  out.symbol = r.symbol.utf8();
  out.volume = r.volume;
  out.type = r.type;
  out.price = r.price;
  out.sl = r.sl;
  out.tp = r.tp;
  out.deviation = static_cast<int>(r.deviation);
  out.magic = static_cast<int64_t>(r.magic);
  out.comment = r.comment.utf8();
  out.type_time = r.type_time;
  out.type_filling = r.type_filling;
  out.position = static_cast<int64_t>(r.position);
  out.order = static_cast<int64_t>(r.order);
  // The request's expiration is trade-server time; the market's is UTC.
  const int64_t expiration = static_cast<int64_t>(r.expiration);
  out.expiration = expiration == 0 ? 0 : expiration - terminal_.server_offset(expiration);
  return out;
}

bool Program::OrderCheck(const MqlTradeRequest& request, MqlTradeCheckResult& result) {
  if (terminal_.take(&Faults::order_errors)) {
    SetError(terminal_.faults().order_error);
    return false;
  }
  std::lock_guard guard(terminal_.market_mutex());
  const auto checked = terminal_.market().order_check(request_of(request));
  if (!checked) {
    SetError(ERR_TRADE_SEND_FAILED);
    return false;
  }
  result.retcode = static_cast<uint>(checked->retcode);
  result.balance = checked->balance;
  result.equity = checked->equity;
  result.profit = checked->profit;
  result.margin = checked->margin;
  result.margin_free = checked->margin_free;
  result.margin_level = checked->margin_level;
  result.comment = String::from_utf8(checked->comment);
  return checked->retcode == 0;
}

bool Program::OrderSend(const MqlTradeRequest& request, MqlTradeResult& result) {
  if (terminal_.take(&Faults::order_errors)) {
    SetError(terminal_.faults().order_error);
    return false;
  }
  ++order_sends_;
  std::lock_guard guard(terminal_.market_mutex());
  const auto sent = terminal_.market().order_send(request_of(request));
  if (!sent) {
    SetError(ERR_TRADE_SEND_FAILED);
    return false;
  }
  result.retcode = static_cast<uint>(sent->retcode);
  result.deal = static_cast<ulong>(sent->deal);
  result.order = static_cast<ulong>(sent->order);
  result.volume = sent->volume;
  result.price = sent->price;
  result.bid = sent->bid;
  result.ask = sent->ask;
  result.comment = String::from_utf8(sent->comment);
  result.request_id = static_cast<uint>(sent->request_id);
  result.retcode_external = sent->retcode_external;
  const bool done = sent->retcode == mt5::TRADE_RETCODE_DONE || sent->retcode == mt5::TRADE_RETCODE_PLACED ||
                    sent->retcode == mt5::TRADE_RETCODE_DONE_PARTIAL;
  if (!done) SetError(ERR_TRADE_SEND_FAILED);
  return done;
}

}  // namespace veltrano::mql::mql5

namespace veltrano::mql::mql5 {

namespace {
constexpr int64_t kCalendarEnd = 32503680000;  // "no end": the year 3000
}  // namespace

// The calendar server's values, filtered as the reference describes: by country code and by currency
// when they are given, the span's bounds in trade-server time. A real calendar's values carry figures
// (actual, forecast...) that the market here does not know: they stay "no value" (LONG_MIN).
bool Program::CalendarValueHistory(Array<MqlCalendarValue>& values, datetime from, datetime to,
                                   const String& country_code, const String& currency) {
  mt5::CalendarQuery query;
  query.from = from - terminal_.server_offset(from);
  query.to = to == 0 ? kCalendarEnd : to - terminal_.server_offset(to);
  std::optional<std::vector<mt5::CalendarEvent>> found;
  {
    std::lock_guard guard(terminal_.market_mutex());
    found = terminal_.market().calendar_events(query);
  }
  if (!found) {
    SetError(ERR_CALENDAR_TIMEOUT);
    return false;
  }
  const std::string code = country_code.utf8();
  const std::string money = currency.utf8();
  std::vector<MqlCalendarValue> out;
  for (const mt5::CalendarEvent& e : *found) {
    if (!money.empty() && e.currency != money) continue;
    auto [country_it, new_country] = calendar_country_ids_.try_emplace(e.currency, calendar_country_ids_.size() + 1);
    if (new_country) {
      MqlCalendarCountry c;
      c.id = country_it->second;
      c.name = String::from_utf8(e.currency);
      // One country per currency here: its code is the currency's first two letters ("US", "EU").
      c.code = String::from_utf8(e.currency.substr(0, 2));
      c.currency = String::from_utf8(e.currency);
      c.currency_symbol = String::from_utf8(e.currency);
      calendar_countries_[c.id] = c;
    }
    if (!code.empty() && calendar_countries_[country_it->second].code.utf8() != code) continue;
    auto [event_it, new_event] =
        calendar_event_ids_.try_emplace(std::make_pair(e.name, e.currency), calendar_event_ids_.size() + 1);
    MqlCalendarEvent& described = calendar_events_[event_it->second];
    if (new_event) {
      described.id = event_it->second;
      described.country_id = country_it->second;
      described.name = String::from_utf8(e.name);
    }
    described.importance = static_cast<ENUM_CALENDAR_EVENT_IMPORTANCE>(e.importance);
    MqlCalendarValue v;
    v.id = ++calendar_values_;
    v.event_id = event_it->second;
    v.time = shift(e.time);
    out.push_back(v);
  }
  values.items() = std::move(out);
  return true;
}

bool Program::CalendarEventById(ulong event_id, MqlCalendarEvent& event) {
  const auto it = calendar_events_.find(event_id);
  if (it == calendar_events_.end()) {
    SetError(ERR_CALENDAR_NO_DATA);
    return false;
  }
  event = it->second;
  return true;
}

bool Program::CalendarCountryById(mql_long country_id, MqlCalendarCountry& country) {
  const auto it = calendar_countries_.find(static_cast<ulong>(country_id));
  if (it == calendar_countries_.end()) {
    SetError(ERR_CALENDAR_NO_DATA);
    return false;
  }
  country = it->second;
  return true;
}

}  // namespace veltrano::mql::mql5
