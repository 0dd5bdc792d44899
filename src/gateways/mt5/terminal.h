#pragma once
// MT5Terminal: the operations, records and constants of a MetaTrader 5 terminal that MT5Gateway uses.
// MT5Gateway reaches the terminal only through this interface. Backends: the simulated terminal
// (terminal_sim), and later a link to a real terminal.
//
// An absent result (std::nullopt, or false) means failure; last_error() then tells why. Record fields
// default to what the gateway must assume when a real terminal's record lacks them.
// Not thread-safe: the gateway calls it under TradingApi's lock.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateways/mt5/terminal_events.h"

namespace veltrano::mt5 {

// Timeframe codes as the terminal numbers them.
inline constexpr int TIMEFRAME_M1 = 1;
inline constexpr int TIMEFRAME_M5 = 5;
inline constexpr int TIMEFRAME_M15 = 15;
inline constexpr int TIMEFRAME_M30 = 30;
inline constexpr int TIMEFRAME_H1 = 16385;
inline constexpr int TIMEFRAME_H4 = 16388;
inline constexpr int TIMEFRAME_D1 = 16408;
inline constexpr int TIMEFRAME_W1 = 32769;
inline constexpr int TIMEFRAME_MN1 = 49153;

inline constexpr int POSITION_TYPE_BUY = 0;
inline constexpr int POSITION_TYPE_SELL = 1;
inline constexpr int ORDER_TYPE_BUY = 0;
inline constexpr int ORDER_TYPE_SELL = 1;
inline constexpr int ORDER_TYPE_BUY_LIMIT = 2;
inline constexpr int ORDER_TYPE_SELL_LIMIT = 3;
inline constexpr int ORDER_TYPE_BUY_STOP = 4;
inline constexpr int ORDER_TYPE_SELL_STOP = 5;
inline constexpr int ORDER_TIME_GTC = 0;
inline constexpr int ORDER_TIME_DAY = 1;
inline constexpr int ORDER_TIME_SPECIFIED = 2;
inline constexpr int ORDER_TIME_SPECIFIED_DAY = 3;
inline constexpr int ORDER_STATE_STARTED = 0;
inline constexpr int ORDER_STATE_PLACED = 1;
inline constexpr int ORDER_STATE_CANCELED = 2;
inline constexpr int ORDER_STATE_PARTIAL = 3;
inline constexpr int ORDER_STATE_FILLED = 4;
inline constexpr int ORDER_STATE_REJECTED = 5;
inline constexpr int ORDER_STATE_EXPIRED = 6;
// Filling values of an order request.
inline constexpr int ORDER_FILLING_FOK = 0;
inline constexpr int ORDER_FILLING_IOC = 1;
inline constexpr int ORDER_FILLING_RETURN = 2;
// Filling flags of a symbol record.
inline constexpr int SYMBOL_FILLING_FOK = 1;
inline constexpr int SYMBOL_FILLING_IOC = 2;
inline constexpr int TRADE_ACTION_DEAL = 1;
inline constexpr int TRADE_ACTION_PENDING = 5;
inline constexpr int TRADE_ACTION_SLTP = 6;
inline constexpr int TRADE_ACTION_MODIFY = 7;
inline constexpr int TRADE_ACTION_REMOVE = 8;
inline constexpr int DEAL_TYPE_BUY = 0;
inline constexpr int DEAL_TYPE_SELL = 1;
inline constexpr int DEAL_TYPE_BALANCE = 2;
inline constexpr int DEAL_ENTRY_IN = 0;
inline constexpr int DEAL_ENTRY_OUT = 1;
inline constexpr int DEAL_ENTRY_INOUT = 2;
inline constexpr int DEAL_ENTRY_OUT_BY = 3;
inline constexpr int DEAL_REASON_CLIENT = 0;
inline constexpr int DEAL_REASON_EXPERT = 3;
inline constexpr int DEAL_REASON_SL = 4;
inline constexpr int DEAL_REASON_TP = 5;
inline constexpr int DEAL_REASON_SO = 6;
inline constexpr int SYMBOL_TRADE_MODE_DISABLED = 0;
inline constexpr int SYMBOL_TRADE_MODE_LONGONLY = 1;
inline constexpr int SYMBOL_TRADE_MODE_SHORTONLY = 2;
inline constexpr int SYMBOL_TRADE_MODE_CLOSEONLY = 3;
inline constexpr int SYMBOL_TRADE_MODE_FULL = 4;
inline constexpr int SYMBOL_TRADE_EXECUTION_REQUEST = 0;
inline constexpr int SYMBOL_TRADE_EXECUTION_INSTANT = 1;
inline constexpr int SYMBOL_TRADE_EXECUTION_MARKET = 2;
inline constexpr int SYMBOL_TRADE_EXECUTION_EXCHANGE = 3;
inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_NETTING = 0;
inline constexpr int ACCOUNT_MARGIN_MODE_EXCHANGE = 1;
inline constexpr int ACCOUNT_MARGIN_MODE_RETAIL_HEDGING = 2;

// Trade server return codes.
inline constexpr int TRADE_RETCODE_REQUOTE = 10004;
inline constexpr int TRADE_RETCODE_REJECT = 10006;
inline constexpr int TRADE_RETCODE_CANCEL = 10007;
inline constexpr int TRADE_RETCODE_PLACED = 10008;
inline constexpr int TRADE_RETCODE_DONE = 10009;
inline constexpr int TRADE_RETCODE_DONE_PARTIAL = 10010;
inline constexpr int TRADE_RETCODE_ERROR = 10011;
inline constexpr int TRADE_RETCODE_TIMEOUT = 10012;
inline constexpr int TRADE_RETCODE_INVALID = 10013;
inline constexpr int TRADE_RETCODE_INVALID_VOLUME = 10014;
inline constexpr int TRADE_RETCODE_INVALID_PRICE = 10015;
inline constexpr int TRADE_RETCODE_INVALID_STOPS = 10016;
inline constexpr int TRADE_RETCODE_TRADE_DISABLED = 10017;
inline constexpr int TRADE_RETCODE_MARKET_CLOSED = 10018;
inline constexpr int TRADE_RETCODE_NO_MONEY = 10019;
inline constexpr int TRADE_RETCODE_PRICE_CHANGED = 10020;
inline constexpr int TRADE_RETCODE_PRICE_OFF = 10021;
inline constexpr int TRADE_RETCODE_INVALID_EXPIRATION = 10022;
inline constexpr int TRADE_RETCODE_NO_CHANGES = 10025;
inline constexpr int TRADE_RETCODE_SERVER_DISABLES_AT = 10026;
inline constexpr int TRADE_RETCODE_CLIENT_DISABLES_AT = 10027;
inline constexpr int TRADE_RETCODE_FROZEN = 10029;
inline constexpr int TRADE_RETCODE_INVALID_FILL = 10030;
inline constexpr int TRADE_RETCODE_LIMIT_ORDERS = 10033;
inline constexpr int TRADE_RETCODE_CONNECTION = 10031;
inline constexpr int TRADE_RETCODE_LIMIT_VOLUME = 10034;
inline constexpr int TRADE_RETCODE_INVALID_ORDER = 10035;
inline constexpr int TRADE_RETCODE_POSITION_CLOSED = 10036;
inline constexpr int TRADE_RETCODE_INVALID_CLOSE_VOLUME = 10038;
inline constexpr int TRADE_RETCODE_LIMIT_POSITIONS = 10040;

// last_error codes.
inline constexpr int RES_S_OK = 1;
inline constexpr int RES_E_FAIL = -1;
inline constexpr int RES_E_INVALID_PARAMS = -2;
inline constexpr int RES_E_NO_MEMORY = -3;
inline constexpr int RES_E_NOT_FOUND = -4;
inline constexpr int RES_E_INVALID_VERSION = -5;
inline constexpr int RES_E_AUTH_FAILED = -6;
inline constexpr int RES_E_UNSUPPORTED = -7;
inline constexpr int RES_E_AUTO_TRADING_DISABLED = -8;
inline constexpr int RES_E_INTERNAL_FAIL = -10000;
inline constexpr int RES_E_INTERNAL_FAIL_SEND = -10001;
inline constexpr int RES_E_INTERNAL_FAIL_RECEIVE = -10002;
inline constexpr int RES_E_INTERNAL_FAIL_INIT = -10003;
inline constexpr int RES_E_INTERNAL_FAIL_CONNECT = -10004;
inline constexpr int RES_E_INTERNAL_FAIL_TIMEOUT = -10005;

struct LastError {
  int code = RES_S_OK;
  std::string text = "Success";
};

// Options of initialize. Without login the terminal reuses the session it is logged in to.
struct InitializeOptions {
  std::string path;  // terminal executable; "" lets the terminal be found
  int timeout = 60000;  // milliseconds
  std::optional<int64_t> login;
  std::optional<std::string> password;
  std::optional<std::string> server;
};

struct AccountInfo {
  int64_t login = 0;
  int trade_mode = 0;  // 0 demo, 1 contest, 2 real
  int64_t leverage = 0;
  int limit_orders = 0;
  int margin_so_mode = 0;
  bool trade_allowed = true;  // absent counts as true
  bool trade_expert = true;   // absent counts as true
  int margin_mode = ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
  int currency_digits = 2;
  double balance = 0.0;
  double credit = 0.0;
  double profit = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;  // equity / margin x 100; 0.0 with no margin in use
  double margin_so_call = 0.0;
  double margin_so_so = 0.0;
  std::string name;
  std::string server;
  std::string currency;
  std::string company;
};

struct TerminalInfo {
  bool connected = false;
  bool trade_allowed = false;       // the Algo Trading button; absent counts as false
  bool tradeapi_disabled = false;   // absent counts as false
  int build = 0;
  int maxbars = 0;
  int64_t ping_last = 0;  // microseconds
  std::string company;
  std::string name;
  std::string language;
  std::string path;
  std::string data_path;
};

struct SymbolInfo {
  std::string name;
  bool visible = false;  // in the Market Watch; absent counts as false
  bool select = false;
  double point = 0.0;
  int digits = 0;
  int spread = 0;  // points
  double trade_tick_size = 0.0;
  double trade_tick_value = 0.0;
  double trade_contract_size = 0.0;
  int trade_stops_level = 0;   // points; absent counts as 0
  int trade_freeze_level = 0;  // points
  double volume_min = 0.0;
  double volume_max = 0.0;
  double volume_step = 0.0;
  double volume_limit = 0.0;
  int trade_mode = SYMBOL_TRADE_MODE_FULL;
  int trade_exemode = SYMBOL_TRADE_EXECUTION_MARKET;
  int filling_mode = 0;  // flags SYMBOL_FILLING_FOK | SYMBOL_FILLING_IOC
  std::string currency_base;
  std::string currency_profit;
  std::string path;
  std::string description;
};

struct Tick {
  int64_t time = 0;  // seconds since the epoch, UTC
  double bid = 0.0;
  double ask = 0.0;
  double last = 0.0;
  double volume = 0.0;
  int64_t time_msc = 0;
};

struct Position {
  int64_t ticket = 0;
  int64_t time = 0;
  int type = POSITION_TYPE_BUY;
  int64_t magic = 0;  // absent counts as 0
  int64_t identifier = 0;
  int reason = 0;
  double volume = 0.0;
  double price_open = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  double price_current = 0.0;
  double swap = 0.0;
  double profit = 0.0;
  std::string symbol;
  std::string comment;
};

// One bar of copy_rates_from_pos.
struct Rate {
  int64_t time = 0;  // opening time, seconds since the epoch, UTC
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  int64_t tick_volume = 0;
  int spread = 0;
  int64_t real_volume = 0;
};

struct Deal {
  int64_t ticket = 0;       // absent counts as 0
  int64_t order = 0;        // absent counts as 0
  int64_t time = 0;
  int type = DEAL_TYPE_BUY;
  int entry = -1;           // absent counts as -1: never a closing deal
  int64_t magic = 0;        // absent counts as 0
  int64_t position_id = 0;  // absent counts as 0
  int reason = 0;
  double volume = 0.0;
  double price = 0.0;
  double commission = 0.0;  // absent counts as 0
  double swap = 0.0;        // absent counts as 0
  double profit = 0.0;
  double fee = 0.0;
  std::string symbol;
  std::string comment;
};

// An order request. Fields keep the order in which the gateway fills them.
struct TradeRequest {
  int action = TRADE_ACTION_DEAL;
  std::string symbol;
  double volume = 0.0;
  int type = ORDER_TYPE_BUY;
  double price = 0.0;
  double sl = 0.0;
  double tp = 0.0;
  int deviation = 0;
  int64_t magic = 0;
  std::string comment;
  int type_time = ORDER_TIME_GTC;
  int type_filling = ORDER_FILLING_FOK;
  int64_t position = 0;  // the position to close or modify; 0 for none
  int64_t order = 0;       // the pending order to modify or remove (TRADE_ACTION_MODIFY, _REMOVE)
  int64_t expiration = 0;  // ORDER_TIME_SPECIFIED(_DAY): seconds since the epoch, UTC
};

// A pending order (orders_get) or an order of the history (history_orders_get).
struct Order {
  int64_t ticket = 0;
  int64_t time_setup = 0;       // seconds since the epoch, UTC
  int64_t time_done = 0;        // 0 while the order is pending
  int64_t time_expiration = 0;  // 0: no expiry
  int type = ORDER_TYPE_BUY_LIMIT;
  int type_time = ORDER_TIME_GTC;
  int type_filling = ORDER_FILLING_RETURN;
  int state = ORDER_STATE_PLACED;
  int64_t magic = 0;
  int64_t position_id = 0;  // the position a filled order opened; 0 otherwise
  int reason = DEAL_REASON_EXPERT;
  double volume_initial = 0.0;
  double volume_current = 0.0;
  double price_open = 0.0;  // the trigger price
  double sl = 0.0;
  double tp = 0.0;
  double price_current = 0.0;
  std::string symbol;
  std::string comment;
};

// Selects orders_get's answer: all pending orders, those of one symbol, or one ticket.
struct OrderFilter {
  std::optional<std::string> symbol;
  std::optional<int64_t> ticket;
};

struct OrderCheckResult {
  int retcode = -1;  // absent counts as -1
  double balance = 0.0;
  double equity = 0.0;
  double profit = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
  std::string comment;
};

struct OrderSendResult {
  int retcode = 0;
  int64_t deal = 0;
  int64_t order = 0;
  double volume = 0.0;
  double price = 0.0;
  double bid = 0.0;
  double ask = 0.0;
  std::string comment;
  int64_t request_id = 0;
  int retcode_external = 0;
};

// Selects positions_get's answer: all positions, those of one symbol, or one ticket.
struct PositionFilter {
  std::optional<std::string> symbol;
  std::optional<int64_t> ticket;
};

// Whether a symbol trades now by its trading sessions, and when it opens next.
struct SymbolSession {
  bool open = true;
  int64_t next_open = 0;  // epoch seconds; the current time while open
};

// Importance of an economic calendar event, as the terminal's calendar numbers it.
inline constexpr int CALENDAR_IMPORTANCE_NONE = 0;
inline constexpr int CALENDAR_IMPORTANCE_LOW = 1;
inline constexpr int CALENDAR_IMPORTANCE_MODERATE = 2;
inline constexpr int CALENDAR_IMPORTANCE_HIGH = 3;

// One event of the terminal's economic calendar.
struct CalendarEvent {
  std::string name;
  std::string currency;  // the currency of the event's country ("USD", "EUR")
  int64_t time = 0;      // seconds since the epoch, UTC
  int importance = CALENDAR_IMPORTANCE_NONE;
};

// Selects calendar_events' answer: events whose time lies in [from, to], of one of `currencies` (all when
// empty), of at least `min_importance`.
struct CalendarQuery {
  int64_t from = 0;
  int64_t to = 0;
  std::vector<std::string> currencies;
  int min_importance = CALENDAR_IMPORTANCE_NONE;
};

// Reads that the gateway is about to make, which a backend paying a round trip per call may ask for
// together (read_ahead); each is the same call as the method of that name.
struct ReadAhead {
  struct Rates {
    std::string symbol;
    int timeframe = TIMEFRAME_M1;
    int start = 0;
    int count = 0;
  };
  bool account = false;
  bool terminal = false;
  bool symbols = false;
  bool positions = false;               // positions_get() of every position
  bool orders = false;                  // orders_get() of every pending order (supports_orders() only)
  std::vector<std::string> select;      // symbol_select(name, true)
  std::vector<std::string> symbol_info;
  std::vector<std::string> ticks;       // symbol_info_tick
  std::vector<std::string> sessions;    // symbol_session
  std::vector<Rates> rates;
  std::optional<std::pair<double, double>> deals;  // history_deals_get(from, to)
  // copy_closed_rates_after(symbol, timeframe, after, count)
  struct ClosedRatesRead {
    std::string symbol;
    int timeframe = TIMEFRAME_M1;
    int64_t after = 0;
    int count = 0;
  };
  std::vector<ClosedRatesRead> closed_rates;
};

// What an order_send that answered nothing did.
enum class SendFate {
  NotSent,  // the request never reached the terminal
  Expired,  // it reached the terminal after its deadline and was refused unexecuted
  Unknown,  // it may have executed: its answer was lost on the way back
};

// The answer of an order_send whose fate was Unknown, when it comes after all.
struct LateSend {
  enum class State { Waiting, Answered, Lost } state = State::Lost;
  std::optional<OrderSendResult> result;  // when answered with a result
  LastError error;                        // when answered with an error
};

class MT5Terminal {
 public:
  MT5Terminal() = default;
  MT5Terminal(const MT5Terminal&) = delete;
  MT5Terminal& operator=(const MT5Terminal&) = delete;
  virtual ~MT5Terminal() = default;

  // True when a session is open.
  virtual bool initialize(const InitializeOptions& options) = 0;
  virtual void shutdown() = 0;
  virtual LastError last_error() const = 0;

  virtual std::optional<AccountInfo> account_info() = 0;
  virtual std::optional<TerminalInfo> terminal_info() = 0;
  // Symbols in terminal order.
  virtual std::optional<std::vector<SymbolInfo>> symbols_get() = 0;
  // True when the symbol can be queried (it joins the Market Watch).
  virtual bool symbol_select(const std::string& name, bool enable) = 0;
  virtual std::optional<SymbolInfo> symbol_info(const std::string& name) = 0;
  virtual std::optional<Tick> symbol_info_tick(const std::string& name) = 0;
  // An empty vector when there is no position; nullopt on error.
  virtual std::optional<std::vector<Position>> positions_get(const PositionFilter& filter = {}) = 0;
  // Bars oldest first; start 0 is the bar still forming.
  virtual std::optional<std::vector<Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                               int count) = 0;
  // The closed bars of copy_rates_from_pos(symbol, timeframe, 1, count) (the newest `count`, oldest
  // first), for a caller that already holds the bars up to the one opened at `after`. A terminal whose
  // closed bars never change may answer only the later bars (`later_only`); this default answers the
  // whole window. `window` is the number of bars in the whole window either way.
  struct ClosedRates {
    std::vector<Rate> bars;
    bool later_only = false;
    size_t window = 0;
  };
  virtual std::optional<ClosedRates> copy_closed_rates_after(const std::string& symbol, int timeframe, int64_t after,
                                                             int count) {
    (void)after;
    auto rates = copy_rates_from_pos(symbol, timeframe, 1, count);
    if (!rates) return std::nullopt;
    const size_t window = rates->size();
    return ClosedRates{std::move(*rates), false, window};
  }
  // Deals whose time lies in [from, to], both seconds since the epoch (the gateway derives them from the
  // local clock).
  virtual std::optional<std::vector<Deal>> history_deals_get(double from, double to) = 0;
  virtual std::optional<OrderCheckResult> order_check(const TradeRequest& request) = 0;
  virtual std::optional<OrderSendResult> order_send(const TradeRequest& request) = 0;

  // Pending orders. A backend that does not carry them answers false to supports_orders() and nothing to
  // the two reads (its last_error is then not about them): the caller asks supports_orders() first and
  // tells the user the operation is unsupported.
  virtual bool supports_orders() const { return false; }
  // An empty vector when there is no pending order; nullopt on error.
  virtual std::optional<std::vector<Order>> orders_get(const OrderFilter& /*filter*/ = {}) { return std::nullopt; }
  // Orders done (filled, canceled, expired, rejected) whose time_done lies in [from, to].
  virtual std::optional<std::vector<Order>> history_orders_get(double /*from*/, double /*to*/) { return std::nullopt; }

  // The economic calendar. A backend without one answers false to supports_calendar() and nothing to
  // calendar_events (its last_error is then not about it). Events oldest first.
  virtual bool supports_calendar() const { return false; }
  virtual std::optional<std::vector<CalendarEvent>> calendar_events(const CalendarQuery& /*query*/) {
    return std::nullopt;
  }

  // What the terminal has to tell the user once, in French, oldest first; each is answered only once.
  // The simulator tells here that the passwords of a state file from another platform were reset.
  virtual std::vector<std::string> take_notices() { return {}; }

  // The symbol's trading sessions at the terminal's current time; nullopt when this terminal cannot
  // tell (the answer is then "unknown", never "open").
  virtual std::optional<SymbolSession> symbol_session(const std::string& /*name*/) { return std::nullopt; }

  // Between begin_reads and end_reads (they nest), a backend may answer a read again with the answer it
  // gave within the same span, and read_ahead may fetch the reads named ahead of use. An order_send
  // drops what it may change (account, positions, deals). The default backend reads every time.
  virtual void begin_reads() {}
  virtual void read_ahead(const ReadAhead& /*reads*/) {}
  virtual void end_reads() {}

  // After an order_send answered nothing: what became of the request. Without a way to tell, a broken
  // transport (timeout, garbled answer) may have lost the answer of an executed order.
  virtual SendFate last_send_fate() const {
    const int code = last_error().code;
    return code == RES_E_INTERNAL_FAIL_TIMEOUT || code == RES_E_INTERNAL_FAIL_RECEIVE ? SendFate::Unknown
                                                                                       : SendFate::NotSent;
  }
  // A number for the last order_send whose fate is Unknown (0: none), and its late answer if it came.
  virtual uint64_t last_send_token() const { return 0; }
  virtual LateSend late_send(uint64_t /*token*/) { return {}; }

  // Whether the terminal told of its own accord that a position appeared or changed without a stop since
  // the last call (cleared by it); always false for a backend without events. Thread-safe.
  virtual bool take_protection_due() { return false; }
  // The counts of the events this terminal tells of its own accord, shared so that a page can wait for
  // the next one (nullptr: a backend without events). Its `live` says whether they come now.
  virtual std::shared_ptr<TerminalEvents> events() { return nullptr; }
  // Whether read_ahead fetches anything (else each read goes on its own when it is made).
  virtual bool reads_ahead() const { return false; }
};

}  // namespace veltrano::mt5
