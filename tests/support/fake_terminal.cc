#include "support/fake_terminal.h"

#include <algorithm>
#include <cmath>

namespace veltrano::fakes {

mt5::TerminalInfo FakeTerminal::default_terminal() {
  mt5::TerminalInfo t;
  t.connected = true;
  t.trade_allowed = true;
  return t;
}

mt5::OrderCheckResult FakeTerminal::done_check() {
  mt5::OrderCheckResult r;
  r.retcode = 0;
  r.comment = "Done";
  return r;
}

mt5::OrderSendResult FakeTerminal::done_send() {
  mt5::OrderSendResult r;
  r.retcode = mt5::TRADE_RETCODE_DONE;
  r.comment = "Request executed";
  return r;
}

mt5::SymbolInfo FakeTerminal::symbol(const std::string& name, int digits, bool visible) {
  mt5::SymbolInfo s;
  s.name = name;
  s.visible = visible;
  s.digits = digits;
  s.point = std::pow(10.0, -digits);
  s.trade_tick_size = s.point;
  s.trade_tick_value = 1.0;
  s.volume_min = 0.01;
  s.volume_step = 0.01;
  s.volume_max = 100.0;
  s.filling_mode = mt5::SYMBOL_FILLING_FOK | mt5::SYMBOL_FILLING_IOC;
  return s;
}

void FakeTerminal::add_symbol(mt5::SymbolInfo info, double bid, double ask) {
  mt5::Tick tick;
  tick.bid = bid;
  tick.ask = ask;
  ticks[info.name] = tick;
  if (!symbols) symbols.emplace();
  symbols->push_back(std::move(info));
}

int FakeTerminal::count(const std::string& operation) const {
  return static_cast<int>(std::count(calls.begin(), calls.end(), operation));
}

void FakeTerminal::refuse(const std::string& operation, mt5::LastError error) { refused_[operation] = error; }

bool FakeTerminal::enter(const std::string& operation) {
  calls.push_back(operation);
  const auto it = refused_.find(operation);
  if (it != refused_.end()) {
    last_error_ = it->second;
    return false;
  }
  last_error_ = mt5::LastError{};
  return true;
}

bool FakeTerminal::initialize(const mt5::InitializeOptions& options) {
  initializations.push_back(options);
  if (!enter("initialize")) return false;
  return on_initialize ? on_initialize(options) : initialize_answer;
}

void FakeTerminal::shutdown() {
  calls.push_back("shutdown");
  ++shutdowns;
}

std::optional<mt5::AccountInfo> FakeTerminal::account_info() {
  if (!enter("account_info")) return std::nullopt;
  return account;
}

std::optional<mt5::TerminalInfo> FakeTerminal::terminal_info() {
  if (!enter("terminal_info")) return std::nullopt;
  return terminal;
}

std::optional<std::vector<mt5::SymbolInfo>> FakeTerminal::symbols_get() {
  if (!enter("symbols_get")) return std::nullopt;
  return symbols;
}

bool FakeTerminal::symbol_select(const std::string& name, bool) {
  if (!enter("symbol_select")) return false;
  return !unselectable.contains(name);
}

std::optional<mt5::SymbolInfo> FakeTerminal::symbol_info(const std::string& name) {
  if (!enter("symbol_info") || !symbols) return std::nullopt;
  for (const mt5::SymbolInfo& s : *symbols) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::optional<mt5::Tick> FakeTerminal::symbol_info_tick(const std::string& name) {
  if (!enter("symbol_info_tick")) return std::nullopt;
  const auto it = ticks.find(name);
  if (it == ticks.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<mt5::Position>> FakeTerminal::positions_get(const mt5::PositionFilter& filter) {
  position_filters.push_back(filter);
  if (!enter("positions_get")) return std::nullopt;
  std::vector<mt5::Position> out;
  for (const mt5::Position& p : positions) {
    if (filter.symbol && p.symbol != *filter.symbol) continue;
    if (filter.ticket && p.ticket != *filter.ticket) continue;
    out.push_back(p);
  }
  return out;
}

std::optional<std::vector<mt5::Rate>> FakeTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                        int start, int count) {
  rate_calls.push_back({symbol, timeframe, start, count});
  if (!enter("copy_rates_from_pos")) return std::nullopt;
  const auto it = rates.find(timeframe);
  if (it == rates.end()) return std::nullopt;
  const auto& bars = it->second;
  // Positions count back from the newest bar: start 0 is the last stored (forming) bar.
  const auto total = static_cast<int>(bars.size());
  const int end = std::max(0, total - start);
  const int begin = std::max(0, end - count);
  return std::vector<mt5::Rate>(bars.begin() + begin, bars.begin() + end);
}

std::optional<std::vector<mt5::Deal>> FakeTerminal::history_deals_get(double from, double to) {
  deal_ranges.emplace_back(from, to);
  if (!enter("history_deals_get")) return std::nullopt;
  std::vector<mt5::Deal> out;
  for (const mt5::Deal& d : deals) {
    if (static_cast<double>(d.time) >= from && static_cast<double>(d.time) <= to) out.push_back(d);
  }
  return out;
}

std::optional<mt5::OrderCheckResult> FakeTerminal::order_check(const mt5::TradeRequest& request) {
  checked.push_back(request);
  if (!enter("order_check")) return std::nullopt;
  return check_result;
}

std::optional<mt5::OrderSendResult> FakeTerminal::order_send(const mt5::TradeRequest& request) {
  sent.push_back(request);
  if (!enter("order_send")) return std::nullopt;
  return send_result;
}

}  // namespace veltrano::fakes
