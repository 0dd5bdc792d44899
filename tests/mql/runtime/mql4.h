#pragma once
// The MQL4 side of the layer: a MetaTrader 4 terminal for the tests, whose account, orders and quotes
// come from an MT5Terminal (the simulated terminal: an MT4 order is one of its positions), whose common
// Files folder is a real folder, and whose timer the test drives. Every built-in that
// mql4/VeltranoBridge.mq4 calls is here, with the behaviour of the public MQL4 reference.
#include <deque>

#include "gateways/mt5/terminal.h"
#include "runtime/mql_common.h"

namespace veltrano::mql::mql4 {

inline constexpr int SELECT_BY_POS = 0;
inline constexpr int SELECT_BY_TICKET = 1;
inline constexpr int MODE_TRADES = 0;
inline constexpr int MODE_HISTORY = 1;
inline constexpr int OP_BUY = 0;
inline constexpr int OP_SELL = 1;
inline constexpr int MODE_POINT = 11;
inline constexpr int MODE_DIGITS = 12;
inline constexpr int MODE_BID = 9;
inline constexpr int MODE_ASK = 10;
inline constexpr int MODE_LOTSTEP = 24;
inline constexpr int MODE_MINLOT = 23;
inline constexpr int REASON_REMOVE = 1;

// Trade server errors of OrderClose (MQL4 reference, "Trade Server Return Codes").
inline constexpr int ERR_SERVER_BUSY = 4;
inline constexpr int ERR_NO_CONNECTION = 6;
inline constexpr int ERR_TRADE_TIMEOUT = 128;
inline constexpr int ERR_INVALID_PRICE = 129;
inline constexpr int ERR_MARKET_CLOSED = 132;
inline constexpr int ERR_TRADE_DISABLED = 133;
inline constexpr int ERR_PRICE_CHANGED = 135;
inline constexpr int ERR_OFF_QUOTES = 136;
inline constexpr int ERR_BROKER_BUSY = 137;
inline constexpr int ERR_REQUOTE = 138;
inline constexpr int ERR_TRADE_CONTEXT_BUSY = 146;
inline constexpr int ERR_INVALID_TICKET = 4108;

struct TerminalOptions {
  const Clock* clock = nullptr;   // UTC; required
  std::filesystem::path files;    // MQL4\Files
  std::filesystem::path common;   // Common\Files: the bridge folder's parent
  std::string chart_symbol;       // the chart the Expert Advisor is attached to
  int period = 1;                 // the chart's timeframe in minutes (M1)
  bool echo = false;
};

class Terminal : public Environment {
 public:
  // The market must outlive the terminal.
  Terminal(mt5::MT5Terminal& market, TerminalOptions options);

  mt5::MT5Terminal& market() { return market_; }
  const TerminalOptions& options() const { return options_; }
  // The next OrderClose calls fail with these errors, one each, oldest first.
  void fail_closes(std::deque<int> errors) { close_errors_ = std::move(errors); }
  std::optional<int> take_close_error();

 private:
  mt5::MT5Terminal& market_;
  TerminalOptions options_;
  std::deque<int> close_errors_;
};

class Program : public ProgramBase {
 public:
  explicit Program(Terminal& terminal);

  Terminal& terminal() const { return terminal_; }
  int timer_ms() const { return timer_ms_; }

 protected:
  // EventSetTimer(seconds): OnTimer every so many seconds; the test calls it.
  bool EventSetTimer(int seconds) {
    if (seconds <= 0) return false;
    timer_ms_ = seconds * 1000;
    return true;
  }
  void EventKillTimer() { timer_ms_ = 0; }
  // IsTradeAllowed: the AutoTrading button and this program's "Allow live trading".
  bool IsTradeAllowed();
  // RefreshRates: renews the quotes and the chart's series that the program reads.
  bool RefreshRates();

  int AccountNumber();
  String AccountServer();
  double AccountBalance();
  double AccountEquity();
  double AccountFreeMargin();

  // The trading pool: open market orders (the market's positions), in the terminal's order.
  int OrdersTotal();
  // OrderSelect(index or ticket, SELECT_BY_POS or SELECT_BY_TICKET, MODE_TRADES): false when there is
  // none, the selected order unchanged then.
  bool OrderSelect(int index, int select, int pool = MODE_TRADES);
  int OrderType() const { return selected_ ? selected_->type : -1; }
  String OrderSymbol() const { return selected_ ? String::from_utf8(selected_->symbol) : String(); }
  int OrderTicket() const { return selected_ ? static_cast<int>(selected_->ticket) : 0; }
  double OrderLots() const { return selected_ ? selected_->volume : 0; }
  double OrderOpenPrice() const { return selected_ ? selected_->price_open : 0; }
  double OrderStopLoss() const { return selected_ ? selected_->sl : 0; }
  double OrderTakeProfit() const { return selected_ ? selected_->tp : 0; }
  double OrderProfit() const { return selected_ ? selected_->profit : 0; }
  // OrderCloseTime: 0 for an open order (the pool holds open ones only).
  datetime OrderCloseTime() const { return 0; }
  // OrderClose(ticket, lots, price, slippage, arrow_color): false with the server's error (GetLastError).
  bool OrderClose(int ticket, double lots, double price, int slippage, color arrow_color);

  // MarketInfo(symbol, MODE_...): the symbol's property, 0 for an unknown symbol.
  double MarketInfo(const String& symbol, int type);
  String Symbol() const { return String::from_utf8(terminal_.options().chart_symbol); }
  int Period() const { return terminal_.options().period; }
  int Digits = 0;  // the chart symbol's digits, a predefined variable
  // iBars(symbol, timeframe) and iClose(symbol, timeframe, shift): the series as of the last RefreshRates,
  // shift 0 being the bar still forming.
  int iBars(const String& symbol, int timeframe);
  double iClose(const String& symbol, int timeframe, int shift);
  // MQL4's StringTrimRight answers the trimmed copy (MQL5's trims in place).
  String StringTrimRight(const String& text) const;

 private:
  const std::vector<mt5::Rate>& series(const String& symbol, int timeframe);

  Terminal& terminal_;
  int timer_ms_ = 0;
  std::optional<mt5::Position> selected_;
  std::map<std::pair<std::string, int>, std::vector<mt5::Rate>> series_;
};

// The chart: OnInit, OnTimer and OnDeinit as the terminal calls them; a critical error removes the
// Expert Advisor without OnDeinit.
template <class EA>
class Chart {
 public:
  explicit Chart(Terminal& terminal) : terminal_(terminal), ea_(terminal) {}
  ~Chart() { deinit(); }
  EA& ea() { return ea_; }
  int init() {
    const int code = guarded([this] { return ea_.OnInit(); }, INIT_FAILED);
    attached_ = code == INIT_SUCCEEDED && !critical_;
    return code;
  }
  bool timer() {
    if (!attached_) return false;
    if (ea_.timer_ms() > 0) guarded([this] {
        ea_.OnTimer();
        return 0;
      }, 0);
    if (critical_) attached_ = false;
    return attached_;
  }
  void deinit(int reason = REASON_REMOVE) {
    if (!attached_) return;
    attached_ = false;
    guarded([&] {
      ea_.OnDeinit(reason);
      return 0;
    }, 0);
  }
  std::optional<std::string> critical_error() const { return critical_text_; }

 private:
  template <class F>
  int guarded(F f, int on_error) {
    try {
      return f();
    } catch (const CriticalError& error) {
      critical_ = true;
      critical_text_ = error.what();
      terminal_.print(std::string("critical error: ") + error.what());
      return on_error;
    }
  }
  Terminal& terminal_;
  EA ea_;
  bool attached_ = false;
  bool critical_ = false;
  std::optional<std::string> critical_text_;
};

}  // namespace veltrano::mql::mql4
