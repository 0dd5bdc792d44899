#include "market_analysis/sell_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace veltrano {
namespace {

using testing::bar;
using testing::doji;
using Texts = std::vector<std::string>;

const char* const kD1 = "SELL interdit: tendance D1 haussiere ou indisponible";
const char* const kH1 = "SELL interdit: retournement H1 non confirme";
const char* const kM5 = "SELL interdit: M5 n'a pas cloture sous le plus bas precedent";

const CandleSeries kClosedBelow = {bar(10, 11, 9, 10), doji(8.9)};
const CandleSeries kClosedOnLow = {bar(10, 11, 9, 10), doji(9)};
const CandleSeries kClosedAbove = {bar(10, 11, 9, 10), doji(9.5)};

AnalysisMap analyses(std::optional<Trend> d1, std::optional<Trend> h1, bool h1_bos = false) {
  AnalysisMap out;
  if (d1) out.emplace("D1", MarketAnalysis("D1", *d1, 1.0));
  if (h1) out.emplace("H1", MarketAnalysis("H1", *h1, 1.0, h1_bos));
  return out;
}

TEST(BearishCloseTest, StrictAndNeedsTwoCandles) {
  EXPECT_TRUE(bearish_close_confirmation(kClosedBelow));
  EXPECT_FALSE(bearish_close_confirmation(kClosedOnLow));
  EXPECT_FALSE(bearish_close_confirmation(kClosedAbove));
  EXPECT_FALSE(bearish_close_confirmation(CandleSeries{doji(1)}));
  EXPECT_FALSE(bearish_close_confirmation(CandleSeries{}));
}

struct GateCase {
  const char* name;
  AnalysisMap analyses;
  MarketMap market;
  Texts reasons;
};

TEST(ValidateSellTest, RulesInOrder) {
  const GateCase cases[] = {
      {"nothing at all", {}, {}, {kD1, kH1, kM5}},
      {"all confirmed with a D1 range", analyses(Trend::RANGE, Trend::RANGE),
       {{"H1", kClosedBelow}, {"M5", kClosedBelow}}, {}},
      {"D1 bearish passes", analyses(Trend::BEARISH, std::nullopt), {{"H1", kClosedBelow}, {"M5", kClosedBelow}},
       {}},
      {"D1 bullish", analyses(Trend::BULLISH, Trend::RANGE), {{"H1", kClosedBelow}, {"M5", kClosedBelow}},
       {kD1}},
      {"H1 bearish BOS stands in for the close", analyses(Trend::RANGE, Trend::BEARISH, true),
       {{"H1", kClosedAbove}, {"M5", kClosedBelow}}, {}},
      {"H1 bearish without BOS", analyses(Trend::RANGE, Trend::BEARISH, false),
       {{"H1", kClosedAbove}, {"M5", kClosedBelow}}, {kH1}},
      {"H1 BOS in a bullish trend", analyses(Trend::RANGE, Trend::BULLISH, true),
       {{"H1", kClosedAbove}, {"M5", kClosedBelow}}, {kH1}},
      {"M5 single candle", analyses(Trend::RANGE, Trend::RANGE), {{"H1", kClosedBelow}, {"M5", {doji(1)}}}, {kM5}},
      {"M5 close equal to the previous low", analyses(Trend::RANGE, Trend::RANGE),
       {{"H1", kClosedBelow}, {"M5", kClosedOnLow}}, {kM5}},
      {"D1 missing and M5 above", analyses(std::nullopt, Trend::RANGE), {{"H1", kClosedBelow}, {"M5", kClosedAbove}},
       {kD1, kM5}},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RuleResult r = validate_sell(c.analyses, c.market);
    EXPECT_EQ(r.reasons(), c.reasons);
    EXPECT_EQ(r.allowed(), c.reasons.empty());
  }
}

}  // namespace
}  // namespace veltrano
