#pragma once
// FakeBroker and FakeGateway: a scriptable broker behind the gateway contract, for unit tests of the
// API. The broker (script and call record) is shared by every gateway built on it, so a test keeps
// seeing it after TradingApi has dropped or replaced its gateway.
//
// Scripting: set the fields of `script` before the calls (or inside edit() while another thread may
// call the gateway). Refusals are Outcome values in the script; failures are armed with fail(), which
// makes an operation throw Error with the given message (for one symbol only, when a symbol is given).
// Every call is recorded, in order, with its arguments as JSON.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateways/cockpit.h"
#include "gateways/gateway.h"

namespace veltrano::testing {

struct FakeCall {
  int gateway_id;   // which gateway built on the broker answered (1 for the first)
  std::string op;   // operation name as in the contract
  Json args;        // positional arguments
};

// A position as the script holds it (PositionView's fields are const, so the script keeps its own).
struct FakePosition {
  int64_t ticket = 1;
  std::string symbol = "EURUSD";
  std::string side = "BUY";
  double volume = 0.1;
  double entry = 1.1;
  double current = 1.1;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  double profit = 0.0;
};

struct FakePreparation {
  std::string symbol;  // "" : the symbol asked for
  std::string side;    // "" : the side asked for
  double entry = 100.0;
  double stop_loss = 99.0;
  double take_profit = 102.0;
};

struct FakeScript {
  // connect
  bool connect_ok = true;
  std::string connect_message = "Connexion MT5 reussie";
  std::vector<std::string> connect_notices;
  // account and positions
  double balance = 1000.0;
  double equity = 1000.0;
  double margin_free = 1000.0;
  std::vector<FakePosition> positions;
  Json account = Json{{"login", 123456}, {"server", "Demo"}, {"company", "Demo Broker"},
                      {"currency", "USD"}, {"trade_allowed", true}, {"leverage", 100}};
  // symbols
  std::vector<std::string> symbols = {"EURUSD", "Volatility 75 Index"};
  std::map<std::string, std::string> resolve;  // query -> name; absent: the query itself
  std::string default_symbol = "EURUSD";
  // market data: per symbol; absent symbols get an empty map / array
  std::map<std::string, MarketMap> analysis;
  std::map<std::string, MarketMap> strategy;
  Json chart = Json::array();
  std::vector<double> series;
  Json performance = Json{{"net_profit", 0.0}, {"win_rate", 0.0}, {"profit_factor", 0.0},
                          {"drawdown", 0.0},   {"roi", 0.0},      {"trades", 0.0}};
  // risk and orders
  Outcome guard{true, "Risque autorise"};
  double risk_volume = 0.1;
  Outcome order{true, "Ordre execute"};
  Outcome close{true, "Position fermee"};
  Outcome modify{true, "Position modifiee"};
  std::vector<std::string> protection;
  // MT5-only operations
  Outcome execution{true, "Execution autorisee"};
  std::map<std::string, int> auto_counts;  // symbol ("" for all) -> count; absent: 0
  FakePreparation preparation;
  std::function<double(const std::string&, double)> normalize = [](const std::string&, double volume) {
    return volume;
  };
  // the order ticket and the history: one quote for every symbol (its name is the symbol asked for
  // unless set), one pre-check answer, one page of bars, the deals of any period, the account
  SymbolQuote quote = [] {
    SymbolQuote q;
    q.bid = 1.10000;
    q.ask = 1.10020;
    q.digits = 5;
    q.point = 0.00001;
    q.tick_size = 0.00001;
    q.tick_value = 1.0;
    q.volume_min = 0.01;
    q.volume_step = 0.01;
    q.volume_max = 100.0;
    q.time = 1767225600;
    return q;
  }();
  MarketCheck market_check = [] {
    MarketCheck c;
    c.answered = true;
    c.code = 0;
    c.comment = "Done";
    c.equity = 1000.0;
    c.margin = 110.0;
    c.margin_free = 890.0;
    c.margin_level = 909.09;
    return c;
  }();
  ChartHistory history;
  std::vector<DealRecord> deals;
  AccountFacts facts = [] {
    AccountFacts f;
    f.trade_mode = 0;
    f.algo_trading = true;
    f.balance = 1000.0;
    f.equity = 1000.0;
    f.margin_free = 1000.0;
    return f;
  }();
};

class FakeBroker {
 public:
  FakeScript script;

  // Changes the script under the broker's mutex, for tests where another thread calls the gateway.
  void edit(const std::function<void(FakeScript&)>& change);
  // Makes `op` throw Error(message), for every symbol or only for `symbol`.
  void fail(const std::string& op, const std::string& message, const std::string& symbol = "");
  void clear_failures();

  // Called at the start of every gateway call, outside the broker's mutex: a test can block a call
  // here to hold the API's lock.
  std::function<void(const std::string& op)> on_call;

  // The counts of the terminal's own events the gateways answer (nullptr: a terminal without events).
  // Set before connecting.
  std::shared_ptr<mt5::TerminalEvents> events;

  std::vector<FakeCall> calls() const;
  std::vector<FakeCall> calls_of(const std::string& op) const;
  int count(const std::string& op) const;
  void clear_calls();
  int gateways_built() const { return built_.load(); }

  // Used by FakeGateway.
  int next_gateway_id() { return ++built_; }
  FakeScript record(int gateway_id, const std::string& op, Json args, const std::string& symbol = "");

 private:
  mutable std::mutex mutex_;
  std::vector<FakeCall> calls_;
  std::map<std::string, std::string> failures_;  // op or op + "|" + symbol -> message
  std::atomic<int> built_{0};
};

class FakeGateway final : public BrokerGateway {
 public:
  // An MT5-kind gateway offers every MT5-only operation unless `offered` says otherwise; an MT4-kind
  // gateway offers none.
  FakeGateway(std::shared_ptr<FakeBroker> broker, bool mt5_kind,
              std::optional<std::set<Mt5Operation>> offered = std::nullopt);
  ~FakeGateway() override;

  int id() const { return id_; }

  ConnectionStatus connect(const BrokerConfig& config, const std::string& password) override;
  void shutdown() override;
  LiveSnapshot snapshot() override;
  std::vector<std::string> available_symbols() override;
  std::string resolve_symbol(const std::string& query) override;
  std::string default_symbol() override;
  Json account_metadata() override;
  std::vector<double> market_series(const std::string& symbol, int count) override;
  Json chart_candles(const std::string& symbol, const std::string& timeframe, int count) override;
  MarketMap analysis_candles(const std::string& symbol, int count) override;
  Json performance_metrics(int days) override;
  double risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) override;
  Outcome risk_guard(double daily_loss_percent) override;
  Outcome risk_guard(double daily_loss_percent, int max_consecutive_losses, int max_daily_auto_trades) override;
  Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                       double take_profit) override;
  Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                       double take_profit, bool is_auto) override;
  Outcome close_position(int64_t ticket) override;
  Outcome modify_position(int64_t ticket, double stop_loss, double take_profit) override;
  std::vector<std::string> protect_profitable_positions() override;
  std::vector<std::string> protect_profitable_positions(double break_even_r) override;

  std::shared_ptr<mt5::TerminalEvents> terminal_events() override { return broker_->events; }

  bool is_mt5() const override { return mt5_; }
  bool offers(Mt5Operation op) const override { return offered_.count(op) > 0; }

  Outcome execution_status() override;
  bool has_auto_position(const std::string& symbol) override;
  int auto_position_count(const std::string& symbol) override;
  double normalize_volume(const std::string& symbol, double volume) override;
  MarketMap strategy_candles(const std::string& symbol, int count) override;
  TradePreparation prepare_market_levels(const std::string& side, const std::string& symbol, double invalidation,
                                         double reward_risk) override;
  SymbolQuote symbol_quote(const std::string& symbol) override;
  MarketCheck check_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                           double take_profit) override;
  ChartHistory chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                             int count) override;
  std::vector<DealRecord> deal_history(double from, double to) override;
  AccountFacts account_facts() override;

 private:
  void require_offered(Mt5Operation op, const char* name) const;

  std::shared_ptr<FakeBroker> broker_;
  bool mt5_;
  std::set<Mt5Operation> offered_;
  int id_;
};

}  // namespace veltrano::testing
