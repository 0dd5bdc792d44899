// TradingApi: the engine report of one symbol, and the ranked scan.
#include <algorithm>
#include <exception>

#include "api/trading_api.h"
#include "common/text.h"

namespace veltrano {

namespace {

constexpr size_t kScanLimit = 15;

std::string quality(int64_t confidence) {
  if (confidence >= 85) return "PREMIUM";
  if (confidence >= 70) return "STANDARD";
  return "ATTENDRE";
}

}  // namespace

// The lock covers the gateway reads only: the engine runs on this call's own copy of the candles, so a
// dashboard refresh or an order never waits for it.
Json TradingApi::analyze(const std::string& symbol) {
  std::string resolved;
  MarketMap market;
  {
    std::lock_guard guard(lock);
    if (!gateway) return disconnected_answer();
    resolved = gateway->resolve_symbol(symbol);
    market = gateway->analysis_candles(resolved, kAnalysisCandleCount);
  }
  EngineView report = _engine_report(resolved, market);
  Json result = std::move(report.fields);
  result["ok"] = true;
  result["formatted"] = std::move(report.formatted);
  return result;
}

// One hold of the lock for the symbol list, then one per symbol for its candles; the engine runs between
// holds. A session that ends or changes between two symbols ends the scan as if it had never been
// connected: no row from an account that is no longer the one shown.
Json TradingApi::scan(const std::string& query) {
  std::vector<std::string> listed;
  uint64_t session = 0;
  {
    std::lock_guard guard(lock);
    if (!gateway) return Json::array();
    session = session_serial_;
    listed = gateway->available_symbols();
  }
  const std::string folded_query = casefold(query);
  std::vector<std::string> kept;
  for (std::string& name : listed) {
    if (kept.size() == kScanLimit) break;
    if (casefold(name).find(folded_query) != std::string::npos) kept.push_back(std::move(name));
  }
  struct Row {
    std::string symbol;
    std::string direction;
    int64_t confidence;
    Json strategy;
  };
  std::vector<Row> ranked;
  for (const std::string& name : kept) {
    MarketMap market;
    {
      std::lock_guard guard(lock);
      if (!gateway || session_serial_ != session) return Json::array();
      try {
        market = gateway->analysis_candles(name, kAnalysisCandleCount);
      } catch (const std::exception&) {
        continue;  // one symbol that cannot be read leaves the scan without its row, silently
      }
    }
    try {
      const EngineView report = _engine_report(name, market);
      // The scan ranks the engine's report; "Executer le signal" runs the systematic strategy. Each row
      // also says what the strategy concludes on the same candles, so the two never look alike.
      Json strategy = nullptr;
      try {
        const PlanView plan = _strategy_plan(name, market);
        const bool confirmed = (plan.signal == "BUY" || plan.signal == "SELL") && plan.confidence >= 85 &&
                               plan.entry && *plan.entry != 0.0 && plan.invalidation && *plan.invalidation != 0.0;
        std::string reason;
        for (size_t i = 0; i < plan.reasons.size(); ++i) reason += (i ? "; " : "") + plan.reasons[i];
        strategy = Json{{"confirmed", confirmed}, {"signal", plan.signal}, {"confidence", plan.confidence},
                        {"reason", reason}};
      } catch (const std::exception& failure) {
        strategy = Json{{"confirmed", false}, {"signal", ""}, {"confidence", 0}, {"reason", failure.what()}};
      }
      ranked.push_back(Row{name, report.fields.at("direction").get<std::string>(),
                           report.fields.at("confidence").get<int64_t>(), std::move(strategy)});
    } catch (const std::exception&) {
      // Likewise for one that cannot be evaluated.
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Row& a, const Row& b) { return a.confidence > b.confidence; });
  Json rows = Json::array();
  for (const Row& row : ranked) {
    rows.push_back(Json{{"symbol", row.symbol},
                        {"direction", row.direction},
                        {"confidence", row.confidence},
                        {"quality", quality(row.confidence)},
                        {"strategy", row.strategy}});
  }
  return rows;
}

}  // namespace veltrano
