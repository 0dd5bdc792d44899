#pragma once
// The multi-timeframe engine report: every usable timeframe votes by its EMA 20 against its slow EMA,
// the vote sum picks a side, the M5 series scores it, a SELL passes the sell gate, and levels are placed
// at multiples of the M5 ATR. The engine proposes; it never sends an order. Pure functions.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano {

// All nine codes, from the longest period to the shortest: the order the engine walks.
inline constexpr std::array<std::string_view, 9> ENGINE_TIMEFRAMES = {"MN",  "W1",  "D1", "H4", "H1",
                                                                      "M30", "M15", "M5", "M1"};
// The codes without which the engine answers only "ATTENDRE" (also the order missing ones are listed).
inline constexpr std::array<std::string_view, 7> ENGINE_MANDATORY_TIMEFRAMES = {"D1",  "H4", "H1", "M30",
                                                                                "M15", "M5", "M1"};

class EngineReport {
 public:
  using Zone = std::pair<double, double>;  // low bound first for both sides

  EngineReport(std::string symbol, std::string direction, int confidence, std::optional<double> entry,
               std::optional<Zone> zone, std::optional<double> stop_loss, std::vector<double> take_profits,
               double ratio, std::string duration, std::vector<std::string> details);

  // The symbol as passed, unchanged.
  const std::string& symbol() const { return symbol_; }
  // "BUY", "SELL" or "ATTENDRE".
  const std::string& direction() const { return direction_; }
  // The final score 0..100, also under "ATTENDRE".
  int confidence() const { return confidence_; }
  // The last M5 close; absent under "ATTENDRE".
  const std::optional<double>& entry() const { return entry_; }
  const std::optional<Zone>& zone() const { return zone_; }
  const std::optional<double>& stop_loss() const { return stop_loss_; }
  // Three targets nearest first; empty under "ATTENDRE".
  const std::vector<double>& take_profits() const { return take_profits_; }
  // 3.0 with targets, 0.0 without.
  double ratio() const { return ratio_; }
  // "Scalping" or "Intraday".
  const std::string& duration() const { return duration_; }
  const std::vector<std::string>& details() const { return details_; }

  // The text block the dashboard shows (the report's `format`): lines joined by "\n", none after the
  // last; prices with five decimals or "--", the targets padded to three.
  std::string formatted() const;

 private:
  std::string symbol_;
  std::string direction_;
  int confidence_;
  std::optional<double> entry_;
  std::optional<Zone> zone_;
  std::optional<double> stop_loss_;
  std::vector<double> take_profits_;
  double ratio_;
  std::string duration_;
  std::vector<std::string> details_;
};

// Never throws on maps whose candles are valid: missing or short mandatory history gives the early
// "ATTENDRE" report naming what is missing.
EngineReport evaluate_engine(std::string_view symbol, const MarketMap& market);

}  // namespace veltrano
