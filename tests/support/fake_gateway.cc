#include "support/fake_gateway.h"

#include <stdexcept>

#include "common/error.h"
#include "config/broker_config.h"

namespace veltrano::testing {

void FakeBroker::edit(const std::function<void(FakeScript&)>& change) {
  std::lock_guard guard(mutex_);
  change(script);
}

void FakeBroker::fail(const std::string& op, const std::string& message, const std::string& symbol) {
  std::lock_guard guard(mutex_);
  failures_[symbol.empty() ? op : op + "|" + symbol] = message;
}

void FakeBroker::clear_failures() {
  std::lock_guard guard(mutex_);
  failures_.clear();
}

std::vector<FakeCall> FakeBroker::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}

std::vector<FakeCall> FakeBroker::calls_of(const std::string& op) const {
  std::lock_guard guard(mutex_);
  std::vector<FakeCall> found;
  for (const FakeCall& call : calls_) {
    if (call.op == op) found.push_back(call);
  }
  return found;
}

int FakeBroker::count(const std::string& op) const { return static_cast<int>(calls_of(op).size()); }

void FakeBroker::clear_calls() {
  std::lock_guard guard(mutex_);
  calls_.clear();
}

FakeScript FakeBroker::record(int gateway_id, const std::string& op, Json args, const std::string& symbol) {
  if (on_call) on_call(op);
  std::lock_guard guard(mutex_);
  calls_.push_back(FakeCall{gateway_id, op, std::move(args)});
  for (const std::string& key : {op + "|" + symbol, op}) {
    if (auto it = failures_.find(key); it != failures_.end()) throw Error(it->second);
  }
  return script;
}

namespace {

const std::set<Mt5Operation> kAllMt5 = {Mt5Operation::execution_status, Mt5Operation::has_auto_position,
                                        Mt5Operation::auto_position_count, Mt5Operation::normalize_volume,
                                        Mt5Operation::strategy_candles, Mt5Operation::prepare_market_levels,
                                        Mt5Operation::symbol_quote,     Mt5Operation::check_market,
                                        Mt5Operation::chart_history,    Mt5Operation::deal_history,
                                        Mt5Operation::account_facts};

template <typename Map>
auto value_or_empty(const Map& map, const std::string& key) -> typename Map::mapped_type {
  auto it = map.find(key);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

FakeGateway::FakeGateway(std::shared_ptr<FakeBroker> broker, bool mt5_kind,
                         std::optional<std::set<Mt5Operation>> offered)
    : broker_(std::move(broker)),
      mt5_(mt5_kind),
      offered_(offered ? *offered : (mt5_kind ? kAllMt5 : std::set<Mt5Operation>{})),
      id_(broker_->next_gateway_id()) {}

FakeGateway::~FakeGateway() = default;

void FakeGateway::require_offered(Mt5Operation op, const char* name) const {
  if (!offers(op)) throw std::logic_error(std::string(name) + " not offered by this gateway");
}

ConnectionStatus FakeGateway::connect(const BrokerConfig& config, const std::string& password) {
  const FakeScript s = broker_->record(
      id_, "connect", Json::array({config.platform(), config.login(), password.empty() ? "" : "***"}));
  if (!s.connect_ok) return ConnectionStatus{false, s.connect_message};
  return ConnectionStatus{true, s.connect_message, s.balance, s.equity, "Demo", s.connect_notices};
}

void FakeGateway::shutdown() { broker_->record(id_, "shutdown", Json::array()); }

LiveSnapshot FakeGateway::snapshot() {
  const FakeScript s = broker_->record(id_, "snapshot", Json::array());
  std::vector<PositionView> positions;
  for (const FakePosition& p : s.positions) {
    positions.push_back(PositionView{p.ticket, p.symbol, p.side, p.volume, p.entry, p.current, p.stop_loss,
                                     p.take_profit, p.profit});
  }
  return LiveSnapshot{s.balance, s.equity, s.margin_free, std::move(positions)};
}

std::vector<std::string> FakeGateway::available_symbols() {
  return broker_->record(id_, "available_symbols", Json::array()).symbols;
}

std::string FakeGateway::resolve_symbol(const std::string& query) {
  const FakeScript s = broker_->record(id_, "resolve_symbol", Json::array({query}), query);
  auto it = s.resolve.find(query);
  return it == s.resolve.end() ? query : it->second;
}

std::string FakeGateway::default_symbol() { return broker_->record(id_, "default_symbol", Json::array()).default_symbol; }

Json FakeGateway::account_metadata() { return broker_->record(id_, "account_metadata", Json::array()).account; }

std::vector<double> FakeGateway::market_series(const std::string& symbol, int count) {
  return broker_->record(id_, "market_series", Json::array({symbol, count}), symbol).series;
}

Json FakeGateway::chart_candles(const std::string& symbol, const std::string& timeframe, int count) {
  return broker_->record(id_, "chart_candles", Json::array({symbol, timeframe, count}), symbol).chart;
}

MarketMap FakeGateway::analysis_candles(const std::string& symbol, int count) {
  return value_or_empty(broker_->record(id_, "analysis_candles", Json::array({symbol, count}), symbol).analysis,
                        symbol);
}

Json FakeGateway::performance_metrics(int days) {
  return broker_->record(id_, "performance_metrics", Json::array({days})).performance;
}

double FakeGateway::risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) {
  return broker_->record(id_, "risk_volume", Json::array({symbol, entry, stop_loss, risk_percent}), symbol)
      .risk_volume;
}

Outcome FakeGateway::risk_guard(double daily_loss_percent) {
  return broker_->record(id_, "risk_guard", Json::array({daily_loss_percent})).guard;
}

Outcome FakeGateway::risk_guard(double daily_loss_percent, int max_consecutive_losses, int max_daily_auto_trades) {
  return broker_
      ->record(id_, "risk_guard", Json::array({daily_loss_percent, max_consecutive_losses, max_daily_auto_trades}))
      .guard;
}

Outcome FakeGateway::place_market(const std::string& side, const std::string& symbol, double volume,
                                  double stop_loss, double take_profit) {
  return broker_->record(id_, "place_market", Json::array({side, symbol, volume, stop_loss, take_profit}), symbol)
      .order;
}

Outcome FakeGateway::place_market(const std::string& side, const std::string& symbol, double volume,
                                  double stop_loss, double take_profit, bool is_auto) {
  return broker_
      ->record(id_, "place_market", Json::array({side, symbol, volume, stop_loss, take_profit, is_auto}), symbol)
      .order;
}

Outcome FakeGateway::close_position(int64_t ticket) {
  return broker_->record(id_, "close_position", Json::array({ticket})).close;
}

Outcome FakeGateway::modify_position(int64_t ticket, double stop_loss, double take_profit) {
  return broker_->record(id_, "modify_position", Json::array({ticket, stop_loss, take_profit})).modify;
}

std::vector<std::string> FakeGateway::protect_profitable_positions() {
  return broker_->record(id_, "protect_profitable_positions", Json::array()).protection;
}

std::vector<std::string> FakeGateway::protect_profitable_positions(double break_even_r) {
  return broker_->record(id_, "protect_profitable_positions", Json::array({break_even_r})).protection;
}

Outcome FakeGateway::execution_status() {
  require_offered(Mt5Operation::execution_status, "execution_status");
  return broker_->record(id_, "execution_status", Json::array()).execution;
}

bool FakeGateway::has_auto_position(const std::string& symbol) {
  require_offered(Mt5Operation::has_auto_position, "has_auto_position");
  return value_or_empty(broker_->record(id_, "has_auto_position", Json::array({symbol}), symbol).auto_counts,
                        symbol) > 0;
}

int FakeGateway::auto_position_count(const std::string& symbol) {
  require_offered(Mt5Operation::auto_position_count, "auto_position_count");
  return value_or_empty(broker_->record(id_, "auto_position_count", Json::array({symbol}), symbol).auto_counts,
                        symbol);
}

double FakeGateway::normalize_volume(const std::string& symbol, double volume) {
  require_offered(Mt5Operation::normalize_volume, "normalize_volume");
  return broker_->record(id_, "normalize_volume", Json::array({symbol, volume}), symbol).normalize(symbol, volume);
}

MarketMap FakeGateway::strategy_candles(const std::string& symbol, int count) {
  require_offered(Mt5Operation::strategy_candles, "strategy_candles");
  return value_or_empty(broker_->record(id_, "strategy_candles", Json::array({symbol, count}), symbol).strategy,
                        symbol);
}

TradePreparation FakeGateway::prepare_market_levels(const std::string& side, const std::string& symbol,
                                                    double invalidation, double reward_risk) {
  require_offered(Mt5Operation::prepare_market_levels, "prepare_market_levels");
  const FakePreparation p =
      broker_->record(id_, "prepare_market_levels", Json::array({side, symbol, invalidation, reward_risk}), symbol)
          .preparation;
  return TradePreparation{p.symbol.empty() ? symbol : p.symbol, p.side.empty() ? side : p.side, p.entry,
                          p.stop_loss, p.take_profit};
}

SymbolQuote FakeGateway::symbol_quote(const std::string& symbol) {
  require_offered(Mt5Operation::symbol_quote, "symbol_quote");
  SymbolQuote q = broker_->record(id_, "symbol_quote", Json::array({symbol}), symbol).quote;
  if (q.symbol.empty()) q.symbol = symbol;
  return q;
}

MarketCheck FakeGateway::check_market(const std::string& side, const std::string& symbol, double volume,
                                      double stop_loss, double take_profit) {
  require_offered(Mt5Operation::check_market, "check_market");
  return broker_->record(id_, "check_market", Json::array({side, symbol, volume, stop_loss, take_profit}), symbol)
      .market_check;
}

ChartHistory FakeGateway::chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                                        int count) {
  require_offered(Mt5Operation::chart_history, "chart_history");
  return broker_->record(id_, "chart_history", Json::array({symbol, timeframe, before, count}), symbol).history;
}

std::vector<DealRecord> FakeGateway::deal_history(double from, double to) {
  require_offered(Mt5Operation::deal_history, "deal_history");
  return broker_->record(id_, "deal_history", Json::array({from, to})).deals;
}

AccountFacts FakeGateway::account_facts() {
  require_offered(Mt5Operation::account_facts, "account_facts");
  return broker_->record(id_, "account_facts", Json::array()).facts;
}

}  // namespace veltrano::testing
