// TradingApi: the engine report of one symbol, and the ranked scan.
#include <algorithm>
#include <exception>

#include "app/trading_api.h"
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

Json TradingApi::analyze(const std::string& symbol) {
  std::lock_guard guard(lock);
  if (!gateway) return Json{{"ok", false}, {"message", "Compte deconnecte"}};
  const std::string resolved = gateway->resolve_symbol(symbol);
  const MarketMap market = gateway->analysis_candles(resolved, kAnalysisCandleCount);
  EngineView report = _engine_report(resolved, market);
  Json result = std::move(report.fields);
  result["ok"] = true;
  result["formatted"] = std::move(report.formatted);
  return result;
}

Json TradingApi::scan(const std::string& query) {
  std::lock_guard guard(lock);
  Json rows = Json::array();
  if (!gateway) return rows;
  const std::string folded_query = casefold(query);
  std::vector<std::string> kept;
  for (const std::string& name : gateway->available_symbols()) {
    if (kept.size() == kScanLimit) break;
    if (casefold(name).find(folded_query) != std::string::npos) kept.push_back(name);
  }
  struct Row {
    std::string symbol;
    std::string direction;
    int64_t confidence;
  };
  std::vector<Row> ranked;
  for (const std::string& name : kept) {
    try {
      const MarketMap market = gateway->analysis_candles(name, kAnalysisCandleCount);
      const EngineView report = _engine_report(name, market);
      ranked.push_back(Row{name, report.fields.at("direction").get<std::string>(),
                           report.fields.at("confidence").get<int64_t>()});
    } catch (const std::exception&) {
      // One symbol that cannot be evaluated leaves the scan without its row, silently.
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Row& a, const Row& b) { return a.confidence > b.confidence; });
  for (const Row& row : ranked) {
    rows.push_back(Json{{"symbol", row.symbol},
                        {"direction", row.direction},
                        {"confidence", row.confidence},
                        {"quality", quality(row.confidence)}});
  }
  return rows;
}

}  // namespace veltrano
