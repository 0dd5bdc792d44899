#include "gateways/gateway.h"

#include "gateways/cockpit.h"

#include <stdexcept>

namespace veltrano {
namespace {

// Being noreturn, it lets the non-void defaults below end without a return statement.
[[noreturn]] void not_offered(const char* name) {
  throw std::logic_error(std::string("operation non proposee par cette passerelle: ") + name);
}

}  // namespace

const char* level_origin_code(LevelOrigin origin) {
  switch (origin) {
    case LevelOrigin::Initial:
      return "initial";
    case LevelOrigin::Emergency:
      return "emergency_stop";
    case LevelOrigin::BreakEven:
      return "break_even";
    case LevelOrigin::Order:
      return "order";
    case LevelOrigin::AutoPlan:
      return "auto_plan";
    case LevelOrigin::User:
      return "user";
  }
  return "initial";
}

std::optional<LevelOrigin> level_origin_from_code(std::string_view code) {
  for (LevelOrigin origin : {LevelOrigin::Initial, LevelOrigin::Emergency, LevelOrigin::BreakEven, LevelOrigin::Order,
                             LevelOrigin::AutoPlan, LevelOrigin::User}) {
    if (code == level_origin_code(origin)) return origin;
  }
  return std::nullopt;
}

std::vector<ProtectionStep> BrokerGateway::protect_positions(double break_even_r) {
  std::vector<ProtectionStep> steps;
  for (std::string& message : protect_profitable_positions(break_even_r)) steps.push_back({std::move(message), {}});
  return steps;
}

// Json is an ordered type, so the order of these assignments is the order of the keys in the
// output; moving a line changes what the page receives.
Json to_json(const PositionView& p) {
  Json out = Json::object();
  out["ticket"] = p.ticket;
  out["symbol"] = p.symbol;
  out["side"] = p.side;
  out["volume"] = p.volume;
  out["entry"] = p.entry;
  out["current"] = p.current;
  out["stop_loss"] = p.stop_loss;
  out["take_profit"] = p.take_profit;
  // A loss rounded to nothing is -0.0, which the page would print as "-0.00".
  out["profit"] = p.profit == 0.0 ? 0.0 : p.profit;
  return out;
}

Outcome BrokerGateway::execution_status() { not_offered("execution_status"); }
bool BrokerGateway::has_auto_position(const std::string&) { not_offered("has_auto_position"); }
int BrokerGateway::auto_position_count(const std::string&) { not_offered("auto_position_count"); }
double BrokerGateway::normalize_volume(const std::string&, double) { not_offered("normalize_volume"); }
MarketMap BrokerGateway::strategy_candles(const std::string&, int) { not_offered("strategy_candles"); }
KeptMarket BrokerGateway::strategy_market(const std::string& symbol, int count) {
  return {std::make_shared<const MarketMap>(strategy_candles(symbol, count)), 0};
}
TradePreparation BrokerGateway::prepare_market_levels(const std::string&, const std::string&, double, double) {
  not_offered("prepare_market_levels");
}
SymbolQuote BrokerGateway::symbol_quote(const std::string&) { not_offered("symbol_quote"); }
MarketCheck BrokerGateway::check_market(const std::string&, const std::string&, double, double, double) {
  not_offered("check_market");
}
ChartHistory BrokerGateway::chart_history(const std::string&, const std::string&, int64_t, int) {
  not_offered("chart_history");
}
std::vector<DealRecord> BrokerGateway::deal_history(double, double) { not_offered("deal_history"); }
AccountFacts BrokerGateway::account_facts() { not_offered("account_facts"); }

std::optional<std::vector<DealRecord>> BrokerGateway::deal_history_read(double, double) { return std::nullopt; }
std::optional<std::vector<int64_t>> BrokerGateway::pending_order_tickets() { return std::nullopt; }
Outcome BrokerGateway::cancel_pending_order(int64_t) {
  return {false, "Ordres en attente non geres sur cette plateforme"};
}

}  // namespace veltrano
