#include "market_analysis/domain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/error.h"

namespace veltrano {
namespace {

struct CandleCase {
  const char* name;
  double open, high, low, close, volume;
  std::optional<std::string> error;  // nullopt: valid
};

TEST(CandleTest, ValidationOrderAndStrictness) {
  const CandleCase cases[] = {
      {"all equal, zero volume", 1.0, 1.0, 1.0, 1.0, 0.0, std::nullopt},
      {"high and low on the body", 1.10, 1.12, 1.10, 1.12, 0.0, std::nullopt},
      {"high below the close", 1.10, 1.11, 1.10, 1.12, 0.0, "OHLC incoherent"},
      {"low above the open", 1.10, 1.12, 1.11, 1.12, 0.0, "OHLC incoherent"},
      {"low above the high", 1.0, 1.0, 2.0, 1.0, 0.0, "OHLC incoherent"},
      {"negative volume", 1.0, 2.0, 0.5, 1.5, -1.0, "Bougie invalide"},
      {"incoherent and negative volume", 1.0, 0.5, 0.4, 1.0, -1.0, "OHLC incoherent"},
  };
  for (const CandleCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      const Candle candle(7, c.open, c.high, c.low, c.close, c.volume);
      EXPECT_EQ(candle.timestamp(), 7);
      EXPECT_EQ(candle.high(), c.high);
      EXPECT_EQ(candle.low(), c.low);
      continue;
    }
    try {
      Candle(0, c.open, c.high, c.low, c.close, c.volume);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), *c.error);
    }
  }
}

TEST(CandleTest, VolumeDefaultsToZero) { EXPECT_EQ(Candle(0, 1, 2, 0.5, 1.5).volume(), 0.0); }

TEST(DomainTest, AnalysisDefaultsAndTexts) {
  const MarketAnalysis a("H1", Trend::BULLISH, 1.5);
  EXPECT_FALSE(a.bos() || a.choch() || a.bullish_fvg() || a.bearish_fvg() || a.liquidity_sweep_high() ||
               a.liquidity_sweep_low());
  EXPECT_EQ(a.score(), 0);
  EXPECT_TRUE(a.reasons().empty());

  EXPECT_EQ(to_text(Signal::NO_TRADE), "AUCUN TRADE");
  EXPECT_EQ(to_text(Signal::BUY), "BUY");
  EXPECT_EQ(to_text(Signal::SELL), "SELL");
  EXPECT_EQ(to_text(Trend::BULLISH), "BULLISH");
  EXPECT_EQ(to_text(Trend::BEARISH), "BEARISH");
  EXPECT_EQ(to_text(Trend::RANGE), "RANGE");
}

}  // namespace
}  // namespace veltrano
