#pragma once
// FakeTerminal: an in-memory MT5Terminal for gateway unit tests. Its answers are plain public members that a
// test sets; any operation can be told to answer nothing with a given last_error (refuse), and every call is
// logged by name, with the requests, bar requests and deal ranges it received, so that tests can check
// what was asked and in which order.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateways/mt5/terminal.h"

namespace veltrano::fakes {

struct RatesCall {
  std::string symbol;
  int timeframe;
  int start;
  int count;
};

class FakeTerminal final : public mt5::MT5Terminal {
 public:
  // --- answers ---
  // initialize answers this unless `on_initialize` is set, which then decides (and may change the state).
  bool initialize_answer = true;
  std::function<bool(const mt5::InitializeOptions&)> on_initialize;
  std::optional<mt5::AccountInfo> account = mt5::AccountInfo{};
  std::optional<mt5::TerminalInfo> terminal = default_terminal();
  std::optional<std::vector<mt5::SymbolInfo>> symbols = std::vector<mt5::SymbolInfo>{};
  std::set<std::string> unselectable;        // symbol_select answers false for these
  std::map<std::string, mt5::Tick> ticks;    // symbol_info_tick; a missing name answers nothing
  std::vector<mt5::Position> positions;      // positions_get filters these
  // copy_rates_from_pos by timeframe: the stored bars are the whole history, oldest first, the last one
  // still forming; a missing timeframe answers nothing.
  std::map<int, std::vector<mt5::Rate>> rates;
  std::vector<mt5::Deal> deals;              // history_deals_get filters these by time
  mt5::OrderCheckResult check_result = done_check();
  mt5::OrderSendResult send_result = done_send();

  // --- faults ---
  // The named operation ("account_info", "order_send", ...) answers nothing (or false) from now on, and
  // last_error becomes `error`.
  void refuse(const std::string& operation, mt5::LastError error = {mt5::RES_E_FAIL, "Terminal: Call failed"});
  void accept(const std::string& operation) { refused_.erase(operation); }

  // --- log ---
  std::vector<std::string> calls;  // operation names in call order
  std::vector<mt5::InitializeOptions> initializations;
  std::vector<mt5::PositionFilter> position_filters;
  std::vector<RatesCall> rate_calls;
  std::vector<std::pair<double, double>> deal_ranges;
  std::vector<mt5::TradeRequest> checked;
  std::vector<mt5::TradeRequest> sent;
  int shutdowns = 0;

  // --- helpers for building state ---
  static mt5::TerminalInfo default_terminal();
  static mt5::OrderCheckResult done_check();
  static mt5::OrderSendResult done_send();
  // A symbol record that trades, with the given digits (point 10^-digits, tick size = point).
  static mt5::SymbolInfo symbol(const std::string& name, int digits = 5, bool visible = true);
  void add_symbol(mt5::SymbolInfo info, double bid, double ask);
  // Count of operations with this name in the log.
  int count(const std::string& operation) const;

  // --- MT5Terminal ---
  bool initialize(const mt5::InitializeOptions& options) override;
  void shutdown() override;
  mt5::LastError last_error() const override { return last_error_; }
  std::optional<mt5::AccountInfo> account_info() override;
  std::optional<mt5::TerminalInfo> terminal_info() override;
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get() override;
  bool symbol_select(const std::string& name, bool enable) override;
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& name) override;
  std::optional<mt5::Tick> symbol_info_tick(const std::string& name) override;
  std::optional<std::vector<mt5::Position>> positions_get(const mt5::PositionFilter& filter = {}) override;
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                            int count) override;
  std::optional<std::vector<mt5::Deal>> history_deals_get(double from, double to) override;
  std::optional<mt5::OrderCheckResult> order_check(const mt5::TradeRequest& request) override;
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& request) override;

 private:
  // Logs the call; false when the operation is refused (last_error then holds the refusal).
  bool enter(const std::string& operation);

  std::map<std::string, mt5::LastError> refused_;
  mt5::LastError last_error_;
};

}  // namespace veltrano::fakes
