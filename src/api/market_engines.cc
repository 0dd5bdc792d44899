// The real analysis behind TradingApi: the multi-timeframe engine report and the systematic strategy.
#include "api/trading_api.h"
#include "market_analysis/engine.h"
#include "market_analysis/json.h"
#include "market_analysis/strategy.h"

namespace veltrano {

MarketEngines default_market_engines() { return default_market_engines(StrategyOverrides{}); }

MarketEngines default_market_engines(const StrategyOverrides& overrides) {
  MarketEngines engines;
  engines.engine = [](const std::string& symbol, const MarketMap& market) {
    const EngineReport report = evaluate_engine(symbol, market);
    return EngineView{fields_to_json(report), report.formatted()};
  };
  engines.strategy = [overrides](const std::string& symbol, const MarketMap& market) {
    const StrategyPlan plan = evaluate(symbol, market, overrides);
    return PlanView{std::string(to_text(plan.signal())), plan.confidence(),   plan.entry(),
                    plan.invalidation(),                 plan.take_profits(), plan.reasons()};
  };
  return engines;
}

}  // namespace veltrano
