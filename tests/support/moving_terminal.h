#pragma once
// A terminal that hands every call to another one and lets a test act just before an order leaves: the
// price moving between the last tick an order was prepared from and its fill, as on a live market.
#include <functional>
#include <memory>
#include <utility>

#include "gateways/mt5/terminal.h"

namespace veltrano::testing {

class MovingTerminal final : public mt5::MT5Terminal {
 public:
  // Owned, or shared with the test so that one terminal outlives the gateways built on it (a program
  // restart meeting the same account).
  explicit MovingTerminal(std::shared_ptr<mt5::MT5Terminal> inner) : inner_(std::move(inner)) {}

  // Runs before each order_send that opens or closes (not a stop or target change).
  std::function<void(const mt5::TradeRequest&)> before_deal;
  // Changes each terminal_info answer (a terminal whose link to its trade server drops).
  std::function<void(mt5::TerminalInfo&)> adjust_terminal_info;

  bool initialize(const mt5::InitializeOptions& options) override { return inner_->initialize(options); }
  void shutdown() override { inner_->shutdown(); }
  mt5::LastError last_error() const override { return inner_->last_error(); }
  std::optional<mt5::AccountInfo> account_info() override { return inner_->account_info(); }
  std::optional<mt5::TerminalInfo> terminal_info() override {
    auto info = inner_->terminal_info();
    if (info && adjust_terminal_info) adjust_terminal_info(*info);
    return info;
  }
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get() override { return inner_->symbols_get(); }
  bool symbol_select(const std::string& name, bool enable) override { return inner_->symbol_select(name, enable); }
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& name) override { return inner_->symbol_info(name); }
  std::optional<mt5::Tick> symbol_info_tick(const std::string& name) override {
    return inner_->symbol_info_tick(name);
  }
  std::optional<std::vector<mt5::Position>> positions_get(const mt5::PositionFilter& filter = {}) override {
    return inner_->positions_get(filter);
  }
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                            int count) override {
    return inner_->copy_rates_from_pos(symbol, timeframe, start, count);
  }
  std::optional<std::vector<mt5::Deal>> history_deals_get(double from, double to) override {
    return inner_->history_deals_get(from, to);
  }
  std::optional<std::vector<mt5::Order>> orders_get(const mt5::OrderFilter& filter = {}) override {
    return inner_->orders_get(filter);
  }
  std::optional<mt5::OrderCheckResult> order_check(const mt5::TradeRequest& request) override {
    return inner_->order_check(request);
  }
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& request) override {
    if (before_deal && request.action == mt5::TRADE_ACTION_DEAL) before_deal(request);
    return inner_->order_send(request);
  }
  std::vector<std::string> take_notices() override { return inner_->take_notices(); }
  std::optional<mt5::SymbolSession> symbol_session(const std::string& name) override {
    return inner_->symbol_session(name);
  }

 private:
  std::shared_ptr<mt5::MT5Terminal> inner_;
};

}  // namespace veltrano::testing
