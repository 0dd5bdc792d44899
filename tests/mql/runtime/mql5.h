#pragma once
// The MQL5 side of the layer: a MetaTrader 5 terminal for the tests, whose market is any MT5Terminal
// (the simulated terminal), whose sockets are real loopback sockets, and whose clocks the test drives.
// Every built-in that mql5/VeltranoLink.mq5 calls is here, each with the behaviour the public reference
// gives it; the faults a real terminal can show are switched on through Faults.
//
// Times: the market's records are UTC; the terminal shows them in trade-server time, each shifted by the
// server's offset in force at the record's own time (server_offset), as a broker's history is stamped.
// GetTickCount counts milliseconds since "boot": a start value the test chooses, plus the real time
// elapsed, plus what the test adds with advance(); its 32 bits wrap as the real counter does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <thread>

#include "gateways/mt5/terminal.h"
#include "runtime/mql_common.h"

namespace veltrano::mql::mql5 {

using ENUM_TIMEFRAMES = int;
using ENUM_ORDER_TYPE = int;
using ENUM_TRADE_REQUEST_ACTIONS = int;
using ENUM_ORDER_TYPE_TIME = int;
using ENUM_ORDER_TYPE_FILLING = int;
using ENUM_CRYPT_METHOD = int;

inline constexpr int CRYPT_HASH_SHA256 = 6;
inline constexpr int ERR_NETSOCKET_INVALIDHANDLE = 5270;
inline constexpr int ERR_NETSOCKET_TOO_MANY_OPENED = 5271;
inline constexpr int ERR_NETSOCKET_CANNOT_CONNECT = 5272;
inline constexpr int ERR_NETSOCKET_IO_ERROR = 5273;
inline constexpr int ERR_MARKET_UNKNOWN_SYMBOL = 4301;
inline constexpr int ERR_HISTORY_NOT_FOUND = 4401;
inline constexpr int ERR_ACCOUNT_WRONG_PROPERTY = 4701;
inline constexpr int ERR_TRADE_DISABLED = 4752;
inline constexpr int ERR_TRADE_POSITION_NOT_FOUND = 4753;
inline constexpr int ERR_TRADE_ORDER_NOT_FOUND = 4754;
inline constexpr int ERR_TRADE_DEAL_NOT_FOUND = 4755;
inline constexpr int ERR_TRADE_SEND_FAILED = 4756;
inline constexpr int REASON_REMOVE = 1;

enum ENUM_ACCOUNT_INFO_INTEGER {
  ACCOUNT_LOGIN, ACCOUNT_TRADE_MODE, ACCOUNT_LEVERAGE, ACCOUNT_LIMIT_ORDERS, ACCOUNT_MARGIN_SO_MODE,
  ACCOUNT_TRADE_ALLOWED, ACCOUNT_TRADE_EXPERT, ACCOUNT_MARGIN_MODE, ACCOUNT_CURRENCY_DIGITS
};
enum ENUM_ACCOUNT_INFO_DOUBLE {
  ACCOUNT_BALANCE, ACCOUNT_CREDIT, ACCOUNT_PROFIT, ACCOUNT_EQUITY, ACCOUNT_MARGIN, ACCOUNT_MARGIN_FREE,
  ACCOUNT_MARGIN_LEVEL, ACCOUNT_MARGIN_SO_CALL, ACCOUNT_MARGIN_SO_SO
};
enum ENUM_ACCOUNT_INFO_STRING { ACCOUNT_NAME, ACCOUNT_SERVER, ACCOUNT_CURRENCY, ACCOUNT_COMPANY };
enum ENUM_TERMINAL_INFO_INTEGER {
  TERMINAL_BUILD, TERMINAL_CONNECTED, TERMINAL_TRADE_ALLOWED, TERMINAL_MAXBARS, TERMINAL_PING_LAST
};
enum ENUM_TERMINAL_INFO_STRING {
  TERMINAL_COMPANY, TERMINAL_NAME, TERMINAL_LANGUAGE, TERMINAL_PATH, TERMINAL_DATA_PATH
};
enum ENUM_MQL_INFO_INTEGER { MQL_TRADE_ALLOWED };
enum ENUM_SYMBOL_INFO_INTEGER {
  SYMBOL_VISIBLE, SYMBOL_SELECT, SYMBOL_DIGITS, SYMBOL_SPREAD, SYMBOL_TRADE_STOPS_LEVEL,
  SYMBOL_TRADE_FREEZE_LEVEL, SYMBOL_TRADE_MODE, SYMBOL_TRADE_EXEMODE, SYMBOL_FILLING_MODE
};
enum ENUM_SYMBOL_INFO_DOUBLE {
  SYMBOL_POINT, SYMBOL_TRADE_TICK_SIZE, SYMBOL_TRADE_TICK_VALUE, SYMBOL_TRADE_CONTRACT_SIZE,
  SYMBOL_VOLUME_MIN, SYMBOL_VOLUME_MAX, SYMBOL_VOLUME_STEP, SYMBOL_VOLUME_LIMIT, SYMBOL_BID, SYMBOL_ASK
};
enum ENUM_SYMBOL_INFO_STRING { SYMBOL_CURRENCY_BASE, SYMBOL_CURRENCY_PROFIT };
enum ENUM_POSITION_PROPERTY_INTEGER {
  POSITION_TICKET, POSITION_TIME, POSITION_TYPE, POSITION_MAGIC, POSITION_IDENTIFIER, POSITION_REASON
};
enum ENUM_POSITION_PROPERTY_DOUBLE {
  POSITION_VOLUME, POSITION_PRICE_OPEN, POSITION_SL, POSITION_TP, POSITION_PRICE_CURRENT, POSITION_SWAP,
  POSITION_PROFIT
};
enum ENUM_POSITION_PROPERTY_STRING { POSITION_SYMBOL, POSITION_COMMENT };
enum ENUM_DEAL_PROPERTY_INTEGER {
  DEAL_ORDER, DEAL_TIME, DEAL_TYPE, DEAL_ENTRY, DEAL_MAGIC, DEAL_POSITION_ID, DEAL_REASON
};
// ENUM_DEAL_ENTRY: what a deal did to its position.
inline constexpr int DEAL_ENTRY_IN = 0;      // opened it (or, netting, added to it)
inline constexpr int DEAL_ENTRY_OUT = 1;     // closed it, or part of it
inline constexpr int DEAL_ENTRY_INOUT = 2;   // turned it to the other side (netting)
inline constexpr int DEAL_ENTRY_OUT_BY = 3;  // closed it by an opposite position
// ENUM_DAY_OF_WEEK
enum ENUM_DAY_OF_WEEK { SUNDAY, MONDAY, TUESDAY, WEDNESDAY, THURSDAY, FRIDAY, SATURDAY };
enum ENUM_DEAL_PROPERTY_DOUBLE { DEAL_VOLUME, DEAL_PRICE, DEAL_COMMISSION, DEAL_SWAP, DEAL_PROFIT, DEAL_FEE };
enum ENUM_DEAL_PROPERTY_STRING { DEAL_SYMBOL, DEAL_COMMENT };
enum ENUM_ORDER_PROPERTY_INTEGER {
  ORDER_TICKET, ORDER_TIME_SETUP, ORDER_TIME_DONE, ORDER_TIME_EXPIRATION, ORDER_TYPE, ORDER_TYPE_TIME,
  ORDER_TYPE_FILLING, ORDER_STATE, ORDER_MAGIC, ORDER_POSITION_ID, ORDER_REASON
};
enum ENUM_ORDER_PROPERTY_DOUBLE {
  ORDER_VOLUME_INITIAL, ORDER_VOLUME_CURRENT, ORDER_PRICE_OPEN, ORDER_SL, ORDER_TP, ORDER_PRICE_CURRENT
};
enum ENUM_ORDER_PROPERTY_STRING { ORDER_SYMBOL, ORDER_COMMENT };

struct MqlTick {
  datetime time = 0;
  double bid = 0, ask = 0, last = 0;
  ulong volume = 0;
  mql_long time_msc = 0;
  uint flags = 0;
  double volume_real = 0;
};
struct MqlRates {
  datetime time = 0;
  double open = 0, high = 0, low = 0, close = 0;
  mql_long tick_volume = 0;
  int spread = 0;
  mql_long real_volume = 0;
};
struct MqlTradeRequest {
  int action = 0;
  ulong magic = 0;
  ulong order = 0;
  String symbol;
  double volume = 0, price = 0, stoplimit = 0, sl = 0, tp = 0;
  ulong deviation = 0;
  int type = 0, type_filling = 0, type_time = 0;
  datetime expiration = 0;
  String comment;
  ulong position = 0, position_by = 0;
};
struct MqlTradeResult {
  uint retcode = 0;
  ulong deal = 0, order = 0;
  double volume = 0, price = 0, bid = 0, ask = 0;
  String comment;
  uint request_id = 0;
  int retcode_external = 0;
};
// The terminal's trade transactions, as OnTradeTransaction receives them (the fields the Expert Advisor reads).
using ENUM_TRADE_TRANSACTION_TYPE = int;
inline constexpr int TRADE_TRANSACTION_DEAL_ADD = 6;
inline constexpr int TRADE_TRANSACTION_POSITION = 9;
struct MqlTradeTransaction {
  ulong deal = 0, order = 0;
  String symbol;
  ENUM_TRADE_TRANSACTION_TYPE type = 0;
  double price_sl = 0, price_tp = 0, volume = 0;
  ulong position = 0, position_by = 0;
};
struct MqlTradeCheckResult {
  uint retcode = 0;
  double balance = 0, equity = 0, profit = 0, margin = 0, margin_free = 0, margin_level = 0;
  String comment;
};

// The economic calendar (MQL5 reference, "Economic Calendar"): values (one release of an event at a
// time), events (what is released, its importance, its country) and countries (their currency).
enum ENUM_CALENDAR_EVENT_IMPORTANCE {
  CALENDAR_IMPORTANCE_NONE, CALENDAR_IMPORTANCE_LOW, CALENDAR_IMPORTANCE_MODERATE, CALENDAR_IMPORTANCE_HIGH
};
inline constexpr mql_long kCalendarNoValue = std::numeric_limits<mql_long>::min();  // LONG_MIN: no value yet
inline constexpr int ERR_CALENDAR_TIMEOUT = 5401;
inline constexpr int ERR_CALENDAR_NO_DATA = 5402;
struct MqlCalendarValue {
  ulong id = 0;
  ulong event_id = 0;
  datetime time = 0;    // trade-server time
  datetime period = 0;
  int revision = 0;
  mql_long actual_value = kCalendarNoValue, prev_value = kCalendarNoValue, revised_prev_value = kCalendarNoValue,
           forecast_value = kCalendarNoValue;
  int impact_type = 0;
};
struct MqlCalendarEvent {
  ulong id = 0;
  int type = 0, sector = 0, frequency = 0, time_mode = 0;
  ulong country_id = 0;
  int unit = 0;
  ENUM_CALENDAR_EVENT_IMPORTANCE importance = CALENDAR_IMPORTANCE_NONE;
  int multiplier = 0;
  uint digits = 0;
  String source_url, event_code, name;
};
struct MqlCalendarCountry {
  ulong id = 0;
  String name, code, currency, currency_symbol, url_name;
};

// What the terminal does differently from a quiet day. Set by the test; read by the charts' threads.
struct Faults {
  std::set<std::string> allowed_hosts{"127.0.0.1"};  // Tools > Options > Expert Advisors, the URL list
  // After a read that empties the socket's buffer, the next SocketIsReadable answers 1 once although
  // nothing is there (the reference's speculative answer, here on every idle socket, not only the first).
  bool phantom_readable = false;
  int send_limit = 0;                 // SocketSend accepts at most this many bytes a call (0: all)
  int crypt_failures = 0;             // the next CryptEncode calls that fail
  int history_loading_calls = 0;      // the next CopyRates calls answer while the history downloads...
  int history_ready_bars = 0;         // ...with at most this many bars
  int order_errors = 0;               // the next OrderCheck/OrderSend calls that fail with no retcode...
  int order_error = ERR_TRADE_DISABLED;  // ...setting this error
};

struct TerminalOptions {
  const Clock* clock = nullptr;  // UTC; required
  std::filesystem::path files;   // MQL5\Files
  std::filesystem::path common;  // Common\Files
  int build = 4755;
  bool algo_trading = true;      // TERMINAL_TRADE_ALLOWED, the Algo Trading button
  // Trade-server time minus UTC at a UTC instant (a broker on UTC+2, UTC+3 in summer...).
  std::function<int64_t(int64_t utc)> server_offset = [](int64_t) { return 0; };
  ulong tick_start_ms = 3'600'000;  // GetTickCount64 at construction: an hour after boot
  bool echo = false;
  std::string chart_symbol;  // Symbol(); empty: the chart gets no OnTick
};

class Terminal : public Environment {
 public:
  // The market must outlive the terminal; charts call it from their own threads, one at a time.
  Terminal(mt5::MT5Terminal& market, TerminalOptions options);
  ~Terminal() override;

  mt5::MT5Terminal& market() { return market_; }
  const TerminalOptions& options() const { return options_; }
  int64_t server_offset(int64_t utc) const { return options_.server_offset(utc); }

  // The boot counter in milliseconds (GetTickCount64); advance() moves it on without waiting.
  ulong tick_ms() const;
  void advance(std::chrono::milliseconds by);
  // Waits (really) until tick_ms() reaches `when`, or advance() or wake() is called, or `limit` passes.
  void wait_tick(ulong when, std::chrono::milliseconds limit);
  void wake();

  Faults faults() const;
  void set_faults(Faults faults);
  // Takes one from a fault's counter; false when it is spent.
  bool take(int Faults::*counter);

  // Terminal global variables (GlobalVariable*), shared by the charts.
  std::optional<double> global(const std::string& name) const;
  void set_global(const std::string& name, double value);
  bool set_global_if(const std::string& name, double value, double expected);

  // One market call at a time, whatever chart asks.
  std::mutex& market_mutex() { return market_mutex_; }

 private:
  mt5::MT5Terminal& market_;
  TerminalOptions options_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> advanced_ms_{0};
  mutable std::mutex mutex_;  // guards faults_, globals_ and wakes_
  std::condition_variable changed_;
  uint64_t wakes_ = 0;
  Faults faults_;
  std::map<std::string, double> globals_;
  std::mutex market_mutex_;
};

class Program : public ProgramBase {
 public:
  explicit Program(Terminal& terminal);
  ~Program() override;

  Terminal& terminal() const { return terminal_; }
  int timer_ms() const { return timer_ms_; }
  // The sockets this chart has opened so far.
  int sockets_opened() const { return sockets_opened_; }
  // SocketRead calls that found nothing within their timeout.
  int read_timeouts() const { return read_timeouts_; }
  // Every OrderSend call that reached the market (not the ones a fault refused first).
  int order_sends() const { return order_sends_; }
  // Line feeds read from the sockets: the requests received, each a round trip.
  int lines_received() const { return lines_received_; }

 protected:
  // ---- timers: EventSetMillisecondTimer(ms) asks for OnTimer every ms; the chart calls it ----
  bool EventSetMillisecondTimer(int ms) {
    if (ms <= 0) return false;
    timer_ms_ = ms;
    return true;
  }
  void EventKillTimer() { timer_ms_ = 0; }
  // Sleep(ms): the Expert Advisor's thread pauses for real (the counters move with it).
  void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // GetTickCount: milliseconds since boot in 32 bits, wrapping after 49.7 days; GetTickCount64 the same
  // count in 64 bits, never wrapping.
  uint GetTickCount() const { return static_cast<uint>(terminal_.tick_ms()); }
  ulong GetTickCount64() const { return terminal_.tick_ms(); }
  // GetMicrosecondCount: microseconds since the MQL program started.
  ulong GetMicrosecondCount() const { return (terminal_.tick_ms() - started_ms_) * 1000 + 17; }
  void MathSrand(uint seed) { random_ = seed; }
  // MathRand: 0 to 32767.
  int MathRand() {
    random_ = random_ * 214013u + 2531011u;
    return static_cast<int>((random_ >> 16) & 0x7FFF);
  }
  // TimeLocal: the computer's local time (its offset and daylight saving from the clock); TimeGMT, derived
  // by the terminal from it, stays UTC across a local change.
  datetime TimeLocal() const { return TimeGMT() + terminal_.clock().utc_offset(terminal_.clock().now()); }
  // TimeTradeServer: the trade server's clock, UTC shifted by its offset now.
  datetime TimeTradeServer() const { return TimeGMT() + terminal_.server_offset(TimeGMT()); }
  mql_long ChartID() const { return 133'000'000'000'000'001; }
  String Symbol() const { return String::from_utf8(terminal_.options().chart_symbol); }

  // ---- global variables of the terminal ----
  // GlobalVariableTemp(name): creates the variable (value 0) when missing; true when it exists after.
  bool GlobalVariableTemp(const String& name);
  // GlobalVariableSetOnCondition(name, value, check): sets value only when the variable holds check, at once.
  bool GlobalVariableSetOnCondition(const String& name, double value, double check);
  datetime GlobalVariableSet(const String& name, double value);

  // ---- sockets (real loopback sockets) ----
  // SocketCreate: a handle, or INVALID_HANDLE.
  int SocketCreate(uint flags = 0);
  // SocketConnect(socket, server, port, timeout_ms): an address outside the allowed list is refused
  // (ERR_FUNCTION_NOT_ALLOWED); a port nobody listens on is ERR_NETSOCKET_CANNOT_CONNECT.
  bool SocketConnect(int socket, const String& server, uint port, uint timeout_ms);
  bool SocketClose(int socket);
  // SocketIsConnected: false once the peer has closed and everything it sent has been read.
  bool SocketIsConnected(int socket);
  // SocketIsReadable: the bytes that can be read; on an empty buffer it may answer 1 speculatively (the
  // reference says so of the first call; Faults::phantom_readable after every read); 0 on error, with
  // ERR_NETSOCKET_IO_ERROR when the connection is broken.
  uint SocketIsReadable(int socket);
  // SocketRead(socket, buffer[], maxlen, timeout_ms): waits up to timeout_ms for data, then reads what has
  // come, at most maxlen; -1 when nothing came in time (the connection is fine), -1 with
  // ERR_NETSOCKET_IO_ERROR when it is broken (the peer closed, or a system error).
  int SocketRead(int socket, Array<uchar>& buffer, uint maxlen, uint timeout_ms);
  // SocketSend(socket, buffer[], len): the bytes sent, which may be fewer than len; -1 with
  // ERR_NETSOCKET_IO_ERROR on a broken connection.
  int SocketSend(int socket, const Array<uchar>& buffer, uint len);

  // ---- CryptEncode(method, data[], key[], result[]): the bytes put in result, 0 on error ----
  int CryptEncode(ENUM_CRYPT_METHOD method, const Array<uchar>& data, const Array<uchar>& key, Array<uchar>& result);

  // ---- account and terminal: AccountInfo*(property) read the account the terminal is logged in to, 0 or ""
  // with ERR_ACCOUNT_WRONG_PROPERTY when it cannot; TerminalInfoInteger(TERMINAL_TRADE_ALLOWED) is the
  // Algo Trading button, TERMINAL_BUILD the terminal's build ----
  mql_long AccountInfoInteger(ENUM_ACCOUNT_INFO_INTEGER property);
  double AccountInfoDouble(ENUM_ACCOUNT_INFO_DOUBLE property);
  String AccountInfoString(ENUM_ACCOUNT_INFO_STRING property);
  mql_long TerminalInfoInteger(ENUM_TERMINAL_INFO_INTEGER property);
  String TerminalInfoString(ENUM_TERMINAL_INFO_STRING property);
  // MQLInfoInteger(MQL_TRADE_ALLOWED): this program may trade (its "Allow Algo Trading" box).
  mql_long MQLInfoInteger(ENUM_MQL_INFO_INTEGER property);

  // ---- symbols: an unknown name is ERR_MARKET_UNKNOWN_SYMBOL. SymbolsTotal(false) and SymbolName(pos,
  // false) walk every symbol of the server in the terminal's order; SymbolSelect adds one to the Market
  // Watch; SymbolInfoInteger's three-argument form answers false instead of 0 on failure ----
  int SymbolsTotal(bool selected);
  String SymbolName(int pos, bool selected);
  bool SymbolSelect(const String& name, bool select);
  mql_long SymbolInfoInteger(const String& name, ENUM_SYMBOL_INFO_INTEGER property);
  bool SymbolInfoInteger(const String& name, ENUM_SYMBOL_INFO_INTEGER property, mql_long& value);
  double SymbolInfoDouble(const String& name, ENUM_SYMBOL_INFO_DOUBLE property);
  // SymbolInfoString: "" for an unknown symbol (with its error set, as SymbolInfoDouble's 0).
  String SymbolInfoString(const String& name, ENUM_SYMBOL_INFO_STRING property);
  // SymbolInfoTick: the last tick, its times in trade-server time.
  bool SymbolInfoTick(const String& name, MqlTick& tick);
  // SymbolInfoSessionTrade(name, day, index, from, to): the index-th trading session of that day of the
  // week, from and to in seconds since the day's 00:00 in trade-server time (the date part is to be
  // ignored; a session lasting past midnight ends that day at 24:00, to = 86400, and goes on from 00:00
  // the next day); false past the day's last session. A market open all week has one session a day,
  // 00:00 to 24:00. Played by the simulated terminal's sessions, shifted by the server's offset now;
  // false (ERR_MARKET_UNKNOWN_SYMBOL) for an unknown name or a market that cannot tell its sessions.
  bool SymbolInfoSessionTrade(const String& name, ENUM_DAY_OF_WEEK day, uint index, datetime& from, datetime& to);

  // ---- positions: PositionsTotal counts the open positions; PositionGetTicket(index) (0 when there is
  // none) and PositionSelectByTicket (false) select one for PositionGet*, whose times are trade-server time ----
  int PositionsTotal();
  ulong PositionGetTicket(int index);
  bool PositionSelectByTicket(ulong ticket);
  mql_long PositionGetInteger(ENUM_POSITION_PROPERTY_INTEGER property);
  double PositionGetDouble(ENUM_POSITION_PROPERTY_DOUBLE property);
  String PositionGetString(ENUM_POSITION_PROPERTY_STRING property);

  // ---- bars: CopyRates(symbol, timeframe, start_pos, count, rates[]), oldest first whatever the
  // series flag; -1 on error. While the history downloads it answers the bars ready so far, fewer than
  // asked, and more at a later call ----
  template <class T>
  bool ArraySetAsSeries(Array<T>& array, bool flag) {
    array.series = flag;
    return true;
  }
  int CopyRates(const String& symbol, ENUM_TIMEFRAMES timeframe, int start_pos, int count, Array<MqlRates>& rates);

  // ---- deals: HistorySelect(from, to) in trade-server time selects the history; HistoryDealsTotal and
  // HistoryDealGetTicket(index) walk it; HistoryDealGet*(ticket, property) read one deal (0 or "" for a
  // ticket outside the selection), DEAL_TIME in trade-server time ----
  bool HistorySelect(datetime from, datetime to);
  // HistoryDealSelect(ticket): the selection becomes that one deal alone (false, and an empty selection,
  // when no deal has that ticket), for HistoryDealGet* by ticket.
  bool HistoryDealSelect(ulong ticket);
  int HistoryDealsTotal();
  ulong HistoryDealGetTicket(int index);
  mql_long HistoryDealGetInteger(ulong ticket, ENUM_DEAL_PROPERTY_INTEGER property);
  double HistoryDealGetDouble(ulong ticket, ENUM_DEAL_PROPERTY_DOUBLE property);
  String HistoryDealGetString(ulong ticket, ENUM_DEAL_PROPERTY_STRING property);
  // HistorySelect also selects the orders done in the period: HistoryOrdersTotal and
  // HistoryOrderGetTicket(index) walk them, HistoryOrderGet*(ticket, property) read one (0 or "" outside
  // the selection), its times in trade-server time.
  int HistoryOrdersTotal();
  ulong HistoryOrderGetTicket(int index);
  mql_long HistoryOrderGetInteger(ulong ticket, ENUM_ORDER_PROPERTY_INTEGER property);
  double HistoryOrderGetDouble(ulong ticket, ENUM_ORDER_PROPERTY_DOUBLE property);
  String HistoryOrderGetString(ulong ticket, ENUM_ORDER_PROPERTY_STRING property);

  // ---- pending orders: OrdersTotal counts them; OrderGetTicket(index) (0 when there is none) and
  // OrderSelect(ticket) (false, ERR_TRADE_ORDER_NOT_FOUND) select one for OrderGet*, whose times are
  // trade-server time (0 stays 0: no expiry, not done) ----
  int OrdersTotal();
  ulong OrderGetTicket(int index);
  bool OrderSelect(ulong ticket);
  mql_long OrderGetInteger(ENUM_ORDER_PROPERTY_INTEGER property);
  double OrderGetDouble(ENUM_ORDER_PROPERTY_DOUBLE property);
  String OrderGetString(ENUM_ORDER_PROPERTY_STRING property);

  // ---- the economic calendar: CalendarValueHistory(values[], from, to = 0, country_code = NULL,
  // currency = NULL) fills the values whose time lies in [from, to] (trade-server time; to 0: no end),
  // false with ERR_CALENDAR_TIMEOUT when the calendar cannot be read; CalendarEventById and
  // CalendarCountryById describe a value's event and the event's country, false with
  // ERR_CALENDAR_NO_DATA for an unknown id. The market's events get ids that stay the same ----
  bool CalendarValueHistory(Array<MqlCalendarValue>& values, datetime from, datetime to = 0,
                            const String& country_code = String(), const String& currency = String());
  bool CalendarEventById(ulong event_id, MqlCalendarEvent& event);
  bool CalendarCountryById(mql_long country_id, MqlCalendarCountry& country);

  // ---- orders: OrderCheck is true when the request would pass (retcode 0); OrderSend is true when the
  // server executed or placed it, false with its retcode otherwise; false with no retcode and an error
  // when the request never reached the server ----
  template <class T>
  void ZeroMemory(T& value) {
    value = T{};
  }
  bool OrderCheck(const MqlTradeRequest& request, MqlTradeCheckResult& result);
  bool OrderSend(const MqlTradeRequest& request, MqlTradeResult& result);

 private:
  struct Socket;
  Socket* socket(int handle);
  std::optional<mt5::SymbolInfo> symbol(const String& name);
  std::optional<mt5::AccountInfo> account();
  mt5::TradeRequest request_of(const MqlTradeRequest& request) const;
  int64_t shift(int64_t utc) const { return utc + terminal_.server_offset(utc); }

  Terminal& terminal_;
  int timer_ms_ = 0;
  ulong started_ms_;
  uint random_ = 1;
  std::map<int, std::unique_ptr<Socket>> sockets_;
  int next_socket_ = 1;
  std::atomic<int> sockets_opened_{0};
  std::atomic<int> read_timeouts_{0};
  std::atomic<int> order_sends_{0};
  std::atomic<int> lines_received_{0};
  std::optional<mt5::Position> selected_position_;
  std::vector<mt5::Deal> deals_;
  std::map<ulong, size_t> deal_index_;  // ticket -> position in deals_
  // The calendar's ids: event (name, currency) -> id, and one country per currency.
  std::map<std::pair<std::string, std::string>, ulong> calendar_event_ids_;
  std::map<ulong, MqlCalendarEvent> calendar_events_;
  std::map<std::string, ulong> calendar_country_ids_;
  std::map<ulong, MqlCalendarCountry> calendar_countries_;
  ulong calendar_values_ = 0;
  const mt5::Deal* deal(ulong ticket) const;
  std::optional<mt5::Order> selected_order_;
  std::vector<mt5::Order> history_orders_;
  std::map<ulong, size_t> history_order_index_;
  const mt5::Order* history_order(ulong ticket) const;
  int64_t shift_nonzero(int64_t utc) const { return utc == 0 ? 0 : shift(utc); }
  mql_long order_integer(const mt5::Order& o, ENUM_ORDER_PROPERTY_INTEGER property) const;
  static double order_double(const mt5::Order& o, ENUM_ORDER_PROPERTY_DOUBLE property);
};

// One chart with the Expert Advisor attached: the terminal's calls of its event handlers. A critical
// error removes the Expert Advisor, as the terminal does, without OnDeinit.
template <class EA>
class Chart {
 public:
  explicit Chart(Terminal& terminal) : terminal_(terminal), ea_(terminal) {}
  ~Chart() {
    stop();
    if (attached_) deinit();
  }
  Chart(const Chart&) = delete;
  Chart& operator=(const Chart&) = delete;

  EA& ea() { return ea_; }
  int init() {
    const int code = guarded([this] { return ea_.OnInit(); }, INIT_FAILED);
    attached_ = code == INIT_SUCCEEDED && !critical_;
    return code;
  }
  void deinit(int reason = REASON_REMOVE) {
    if (!attached_) return;
    attached_ = false;
    guarded([&] {
      ea_.OnDeinit(reason);
      return 0;
    }, 0);
  }
  // One timer event, when the timer is set; false once the Expert Advisor is gone.
  bool timer() {
    if (!attached_) return false;
    if (ea_.timer_ms() > 0) guarded([this] {
        ea_.OnTimer();
        return 0;
      }, 0);
    if (critical_) attached_ = false;
    return attached_;
  }
  // Timer events on a thread of their own, every timer_ms of the terminal's counter.
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        const ulong due = terminal_.tick_ms() + static_cast<ulong>(std::max(1, ea_.timer_ms()));
        if (!timer()) break;
        events();
        if (running_) terminal_.wait_tick(due, std::chrono::milliseconds(200));
      }
    });
  }
  void stop() {
    running_ = false;
    terminal_.wake();
    if (thread_.joinable()) thread_.join();
  }
  // The terminal's event queue, between two timer calls on the chart's thread: OnTradeTransaction with
  // TRADE_TRANSACTION_DEAL_ADD for each deal added to the history since the last look (an opening, a
  // close, a partial close: the deal says which), TRADE_TRANSACTION_POSITION for each position whose
  // stop or target moved, and OnTick when the chart symbol's tick changed. The first look only records
  // what is there.
  void events() {
    if (!attached_) return;
    std::map<int64_t, mt5::Position> now;
    std::optional<mt5::Tick> tick;
    std::vector<mt5::Deal> added;
    {
      std::lock_guard guard(terminal_.market_mutex());
      if (const auto positions = terminal_.market().positions_get()) {
        for (const mt5::Position& p : *positions) now[p.ticket] = p;
      }
      const std::string& symbol = terminal_.options().chart_symbol;
      if (!symbol.empty()) tick = terminal_.market().symbol_info_tick(symbol);
      added = new_deals();
    }
    std::vector<MqlTradeTransaction> transactions;
    if (looked_) {
      for (const mt5::Deal& d : added) transactions.push_back(deal_added(d));
      for (const auto& [ticket, p] : now) {
        const auto before = positions_.find(ticket);
        if (before != positions_.end() && (before->second.sl != p.sl || before->second.tp != p.tp)) {
          transactions.push_back(transaction(TRADE_TRANSACTION_POSITION, p));
        }
      }
    }
    const bool ticked = looked_ && tick && (!tick_ || tick->time_msc != tick_->time_msc || tick->bid != tick_->bid ||
                                            tick->ask != tick_->ask);
    looked_ = true;
    positions_ = std::move(now);
    if (tick) tick_ = tick;
    if constexpr (requires(EA& e, const MqlTradeTransaction& t, const MqlTradeRequest& q, const MqlTradeResult& r) {
                    e.OnTradeTransaction(t, q, r);
                  }) {
      for (const MqlTradeTransaction& t : transactions) {
        if (!attached_) break;
        guarded([&] {
          const MqlTradeRequest request{};
          const MqlTradeResult result{};
          ea_.OnTradeTransaction(t, request, result);
          return 0;
        }, 0);
      }
    }
    if constexpr (requires(EA& e) { e.OnTick(); }) {
      if (ticked && attached_) guarded([this] {
          ea_.OnTick();
          return 0;
        }, 0);
    }
    if (critical_) attached_ = false;
  }
  bool attached() const { return attached_; }
  // The critical error that removed the Expert Advisor, if one did.
  std::optional<std::string> critical_error() const {
    std::lock_guard guard(mutex_);
    return critical_text_;
  }

 private:
  template <class F>
  int guarded(F f, int on_error) {
    try {
      return f();
    } catch (const CriticalError& error) {
      std::lock_guard guard(mutex_);
      critical_ = true;
      critical_text_ = error.what();
      terminal_.print(std::string("critical error: ") + error.what());
      return on_error;
    }
  }

  // The deals the history gained since the last look (the first look only learns what is there). The
  // window moves on with the newest deal seen, so a long history is not read again at every look.
  std::vector<mt5::Deal> new_deals() {
    std::vector<mt5::Deal> out;
    const double now = terminal_.clock().now();
    if (!looked_) deals_from_ = now - 1;
    const auto deals = terminal_.market().history_deals_get(deals_from_, now + 86400);
    if (!deals) return out;
    int64_t newest = static_cast<int64_t>(deals_from_);
    for (const mt5::Deal& d : *deals) {
      newest = std::max(newest, d.time);
      if (seen_deals_.emplace(d.ticket, d.time).second && looked_) out.push_back(d);
    }
    deals_from_ = static_cast<double>(newest);
    std::erase_if(seen_deals_, [&](const auto& entry) { return static_cast<double>(entry.second) < deals_from_; });
    return out;
  }

  static MqlTradeTransaction deal_added(const mt5::Deal& d) {
    MqlTradeTransaction t;
    t.type = TRADE_TRANSACTION_DEAL_ADD;
    t.deal = static_cast<ulong>(d.ticket);
    t.order = static_cast<ulong>(d.order);
    t.position = static_cast<ulong>(d.position_id);
    t.symbol = String::from_utf8(d.symbol);
    t.volume = d.volume;
    return t;
  }

  static MqlTradeTransaction transaction(int type, const mt5::Position& p) {
    MqlTradeTransaction t;
    t.type = type;
    t.position = static_cast<ulong>(p.ticket);
    t.symbol = String::from_utf8(p.symbol);
    t.price_sl = p.sl;
    t.price_tp = p.tp;
    t.volume = p.volume;
    return t;
  }

  Terminal& terminal_;
  EA ea_;
  bool looked_ = false;  // the chart thread's own
  std::map<int64_t, mt5::Position> positions_;
  double deals_from_ = 0;                 // the history's window starts here (UTC)
  std::map<int64_t, int64_t> seen_deals_;  // ticket -> time, of the deals inside the window
  std::optional<mt5::Tick> tick_;
  std::atomic<bool> attached_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> critical_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> critical_text_;
  std::thread thread_;
};

}  // namespace veltrano::mql::mql5
