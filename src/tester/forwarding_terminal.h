#pragma once
// A terminal interface that forwards to a terminal owned elsewhere. The gateway owns the terminal it is
// given, but the tester and the soak must keep reading the same simulated account after TradingApi has
// dropped or replaced its gateway, so the gateway gets this stand-in and the caller keeps the simulator.
#include "gateways/mt5/terminal.h"

namespace veltrano::tester {

class ForwardingTerminal final : public mt5::MT5Terminal {
 public:
  explicit ForwardingTerminal(mt5::MT5Terminal& target) : target_(target) {}

  bool initialize(const mt5::InitializeOptions& options) override { return target_.initialize(options); }
  void shutdown() override { target_.shutdown(); }
  mt5::LastError last_error() const override { return target_.last_error(); }
  std::optional<mt5::AccountInfo> account_info() override { return target_.account_info(); }
  std::optional<mt5::TerminalInfo> terminal_info() override { return target_.terminal_info(); }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get() override { return target_.symbols_get(); }
  bool symbol_select(const std::string& name, bool enable) override { return target_.symbol_select(name, enable); }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& name) override { return target_.symbol_info(name); }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& name) override {
    return target_.symbol_info_tick(name);
  }
  std::optional<std::vector<mt5::Position>> positions_get(const mt5::PositionFilter& filter) override {
    return target_.positions_get(filter);
  }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                           int count) override {
    return target_.copy_rates_from_pos(symbol, timeframe, start, count);
  }
  std::optional<ClosedRates> copy_closed_rates_after(const std::string& symbol, int timeframe, int64_t after,
                                                     int count) override {
    return target_.copy_closed_rates_after(symbol, timeframe, after, count);
  }
  std::optional<std::vector<mt5::Deal>> history_deals_get(double from, double to) override {
    return target_.history_deals_get(from, to);
  }
  std::optional<mt5::OrderCheckResult> order_check(const mt5::TradeRequest& request) override {
    return target_.order_check(request);
  }
  // The account guard's close-all deletes pending orders: a scenario may hold some.
  std::optional<std::vector<mt5::Order>> orders_get(const mt5::OrderFilter& filter = {}) override {
    return target_.orders_get(filter);
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& request) override {
    return target_.order_send(request);
  }
  // The replay's sessions are its catalogue symbol's: a closed market in the replay is closed to the
  // ticket too.
  std::optional<mt5::SymbolSession> symbol_session(const std::string& name) override {
    return target_.symbol_session(name);
  }
  bool supports_calendar() const override { return target_.supports_calendar(); }
  std::optional<std::vector<mt5::CalendarEvent>> calendar_events(const mt5::CalendarQuery& query) override {
    return target_.calendar_events(query);
  }

 private:
  mt5::MT5Terminal& target_;
};

}  // namespace veltrano::tester
