#include "market_analysis/strategy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "market_analysis/indicators.h"

namespace veltrano {
namespace {

using testing::bar;
using testing::concat;
using testing::doji;
using testing::line;
using Texts = std::vector<std::string>;
using Prices = std::vector<double>;

// 58 flat M5 bars then two moves. After the flat warm-up both RSI averages are 0, so the RSI is set by the
// two moves alone; binary fractions keep it exact: a fall of 3.0625 then a rise of 5.6875 gives an RSI of
// 66.67, a rise of 8.53125 exactly 75, a rise of 3.0625 then a fall of 11.375 exactly 20.
CandleSeries m5(double first, double second) {
  CandleSeries c = line(58, 100, 0);
  c.push_back(doji(100 + first));
  c.push_back(doji(100 + first + second));
  return c;
}

// A drop long ago, then a small rise: the RSI is back in the BUY window but the close is under the EMA 50.
CandleSeries m5_under_ema() {
  return concat(concat(line(20, 110, 0), line(39, 95, 0)), {doji(97)});
}

CandleSeries m15_break(Signal side) {
  return concat(line(29, 100, 0), {side == Signal::BUY ? bar(100, 101, 100, 101) : bar(100, 100, 99, 99)});
}

// Entry 102 above the previous high 101; the M5 low of the last ten bars is 96.9375.
MarketMap buy_map() {
  return {{"D1", line(30, 100, 0)},
          {"H1", line(210, 100, 0.1)},
          {"M15", m15_break(Signal::BUY)},
          {"M5", m5(-3.0625, 5.6875)},
          {"M1", {doji(100), bar(100, 101, 99, 100.5), doji(102)}}};
}

// Entry 98 under the previous low 99; the M5 high of the last ten bars is 103.0625.
MarketMap sell_map() {
  return {{"D1", line(30, 100, 0)},
          {"H1", line(210, 130, -0.1)},
          {"M15", m15_break(Signal::SELL)},
          {"M5", m5(3.0625, -11.375)},
          {"M1", {doji(100), bar(100, 101, 99, 100), doji(98)}}};
}

MarketMap with(MarketMap map, const std::string& code, CandleSeries candles) {
  map[code] = std::move(candles);
  return map;
}

MarketMap without(MarketMap map, const std::string& code) {
  map.erase(code);
  return map;
}

CandleSeries h1_close_on_ema50() {
  CandleSeries c = line(209, 100, 0.1);
  c.push_back(doji(ema(closes(c), 50).back()));
  return c;
}

const Texts kBuyStages = {"EMA H1 alignees BUY", "BOS M15 confirme", "RSI M5 valide (66.7)", "EMA50 M5 confirmee"};

Texts plus(Texts texts, std::initializer_list<const char*> more) {
  texts.insert(texts.end(), more.begin(), more.end());
  return texts;
}

struct PlanCase {
  const char* name;
  const char* symbol;
  MarketMap market;
  Signal signal;
  int confidence;
  Texts reasons;
  std::optional<double> entry = std::nullopt;
  std::optional<double> invalidation = std::nullopt;
  Prices targets = {};
};

TEST(EvaluateTest, OutcomeTable) {
  const PlanCase cases[] = {
      {"complete BUY", "XAUUSD", buy_map(), Signal::BUY, 100,
       plus(kBuyStages, {"cassure de bougie M1 confirmee"}), 102.0, 96.9375, {107.0625, 112.125}},
      {"complete SELL at an RSI of exactly 20", "XAUUSD", sell_map(), Signal::SELL, 100,
       {"EMA H1 alignees SELL", "BOS M15 confirme", "RSI M5 valide (20.0)", "EMA50 M5 confirmee",
        "cassure de bougie M1 confirmee"},
       98.0, 103.0625, {92.9375, 87.875}},
      {"empty map", "XAUUSD", {}, Signal::NO_TRADE, 0, {"historique multi-timeframes insuffisant"}},
      {"H1 of 209 bars", "XAUUSD", with(buy_map(), "H1", line(209, 100, 0.1)), Signal::NO_TRADE, 0,
       {"historique multi-timeframes insuffisant"}},
      {"no D1 although a BUY", "XAUUSD", without(buy_map(), "D1"), Signal::NO_TRADE, 0,
       {"historique multi-timeframes insuffisant"}},
      {"M1 of 2 bars", "XAUUSD", with(buy_map(), "M1", {doji(100), doji(102)}),
       Signal::NO_TRADE, 0, {"historique multi-timeframes insuffisant"}},
      {"flat H1", "XAUUSD", with(buy_map(), "H1", line(210, 100, 0)), Signal::NO_TRADE, 20,
       {"EMA 50/200 H1 non alignees"}},
      {"H1 close equal to its EMA 50", "XAUUSD", with(buy_map(), "H1", h1_close_on_ema50()), Signal::NO_TRADE, 20,
       {"EMA 50/200 H1 non alignees"}},
      {"SELL refused by D1", "XAUUSD", with(sell_map(), "D1", line(30, 100, 1)), Signal::NO_TRADE, 0,
       {"SELL interdit: tendance D1 haussiere ou indisponible"}},
      {"SELL refused only by M5", "XAUUSD", with(sell_map(), "M5", line(60, 100, 0)), Signal::NO_TRADE, 0,
       {"SELL interdit: M5 n'a pas cloture sous le plus bas precedent"}},
      {"no M15 break", "XAUUSD", with(buy_map(), "M15", line(30, 100, 0)), Signal::NO_TRADE, 25,
       {"EMA H1 alignees BUY", "BOS M15 absent"}},
      {"M5 RSI exactly 75 passes", "XAUUSD", with(buy_map(), "M5", m5(-3.0625, 8.53125)), Signal::BUY, 100,
       {"EMA H1 alignees BUY", "BOS M15 confirme", "RSI M5 valide (75.0)", "EMA50 M5 confirmee",
        "cassure de bougie M1 confirmee"},
       102.0, 96.9375, {107.0625, 112.125}},
      {"M5 RSI above 75", "XAUUSD", with(buy_map(), "M5", m5(-3.0625, 8.6)), Signal::NO_TRADE, 50,
       {"EMA H1 alignees BUY", "BOS M15 confirme", "RSI ou EMA50 M5 non confirme"}},
      {"M5 close under its EMA 50", "XAUUSD", with(buy_map(), "M5", m5_under_ema()), Signal::NO_TRADE, 50,
       {"EMA H1 alignees BUY", "BOS M15 confirme", "RSI ou EMA50 M5 non confirme"}},
      {"M1 close equal to the previous high", "XAUUSD",
       with(buy_map(), "M1", {doji(100), bar(100, 101, 99, 100.5), doji(101)}), Signal::NO_TRADE, 75,
       plus(kBuyStages, {"declencheur M1 absent"})},
      {"entry on the invalidation", "XAUUSD",
       with(buy_map(), "M1", {doji(95), bar(95, 96, 95, 96), doji(96.9375)}), Signal::NO_TRADE, 0,
       {"invalidation impossible"}},
      {"entry under every M5 low: distance without sign", "XAUUSD",
       with(buy_map(), "M1", {doji(90), bar(90, 91, 89, 90), doji(92)}), Signal::BUY, 100,
       plus(kBuyStages, {"cassure de bougie M1 confirmee"}), 92.0, 96.9375, {96.9375, 101.875}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StrategyPlan plan = evaluate(c.symbol, c.market);
    EXPECT_EQ(to_text(plan.signal()), to_text(c.signal));
    EXPECT_EQ(plan.confidence(), c.confidence);
    EXPECT_EQ(plan.reasons(), c.reasons);
    EXPECT_EQ(plan.entry(), c.entry);
    EXPECT_EQ(plan.invalidation(), c.invalidation);
    EXPECT_EQ(plan.take_profits(), c.targets);
  }
}

TEST(EvaluateTest, FixturesHoldTheirPremises) {
  EXPECT_EQ(rsi(closes(m5(-3.0625, 8.53125))).back(), 75.0);
  EXPECT_EQ(rsi(closes(m5(3.0625, -11.375))).back(), 20.0);
  const double r = rsi(closes(m5(-3.0625, 8.6))).back();
  EXPECT_TRUE(r > 75.0 && r < 75.2) << r;
  const std::vector<double> under = closes(m5_under_ema());
  EXPECT_GE(rsi(under).back(), 52.0);
  EXPECT_LT(under.back(), ema(under, 50).back());
}

TEST(EvaluateTest, ProfileDrivesWindowAndTargets) {
  // Volatility 75: entry 100, invalidation 99, the second target at 2.2 risks.
  MarketMap map = buy_map();
  map["M5"] = m5(-1, 2);
  map["M1"] = {doji(99), bar(99, 99.5, 99, 99.5), doji(100)};
  const StrategyPlan plan = evaluate("Volatility 75 Index", map);
  ASSERT_EQ(to_text(plan.signal()), "BUY");
  EXPECT_EQ(plan.entry(), 100.0);
  EXPECT_EQ(plan.invalidation(), 99.0);
  EXPECT_EQ(plan.take_profits(), (Prices{101.0, 102.2}));
  EXPECT_NEAR((plan.take_profits()[1] - *plan.entry()) / (*plan.entry() - *plan.invalidation()), 2.2, 1e-12);

  // RSI 75 is inside the synthetic window (up to 78) but 75.15 is outside the gold one.
  map = with(buy_map(), "M5", m5(-3.0625, 8.6));
  EXPECT_EQ(evaluate("Boom 500 Index", map).confidence(), 100);
  EXPECT_EQ(evaluate("EURUSD", map).confidence(), 50);
}

TEST(EvaluateTest, OverridesReplaceOnlyTheThresholdsGiven) {
  // RSI 75.15 fails the gold window (up to 75) until its upper bound is raised; the targets follow a
  // changed reward/risk while the rest of the profile stays.
  const MarketMap map = with(buy_map(), "M5", m5(-3.0625, 8.6));
  EXPECT_EQ(evaluate("EURUSD", map, StrategyOverrides{}).confidence(), 50);
  StrategyOverrides wider;
  wider.rsi_buy_max = 76;
  EXPECT_EQ(evaluate("EURUSD", map, wider).confidence(), 100);
  StrategyOverrides stricter;
  stricter.rsi_buy_min = 80;
  stricter.rsi_buy_max = 90;
  EXPECT_EQ(evaluate("Boom 500 Index", map, stricter).confidence(), 50);

  MarketMap vol = buy_map();
  vol["M5"] = m5(-1, 2);
  vol["M1"] = {doji(99), bar(99, 99.5, 99, 99.5), doji(100)};
  StrategyOverrides reward;
  reward.reward_risk = 3.0;
  EXPECT_EQ(evaluate("Volatility 75 Index", vol, reward).take_profits(), (Prices{101.0, 103.0}));
  const StrategyProfile applied = reward.applied_to(profile("Volatility 75 Index"));
  EXPECT_EQ(applied.rsi_buy_max(), 78);
  EXPECT_EQ(applied.bos_lookback(), 20);
}

TEST(ProfileTest, FamilyFromTheName) {
  const StrategyProfile* gold = &PROFILES[0].second;
  const StrategyProfile* v75 = &PROFILES[1].second;
  const StrategyProfile* synthetic = &PROFILES[2].second;
  const struct {
    const char* symbol;
    const StrategyProfile* expected;
  } cases[] = {
      {"Volatility 75 Index", v75},  {"Volatility 75 (1s) Index", v75}, {"volatility75", v75},
      {"Volatility 100 Index", synthetic}, {"Boom 500 Index", synthetic}, {"Crash 1000 Index", synthetic},
      {"Step Index", synthetic},     {"Jump 25 Index", synthetic},     {"XAU/USD", gold},
      {"XAUUSD", gold},              {"EURUSD", gold},                  {"", gold},
      {"Vola tility 75", v75},       {"VOLATİLİTY 10", gold},           {"Volatılıty 10", synthetic},
      {"\xC5\xBF" "tep Index", synthetic},  // long s upper-cases to S
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(&profile(c.symbol), c.expected);
  }
  EXPECT_EQ(v75->reward_risk(), 2.2);
  EXPECT_EQ(gold->rsi_buy_max(), 75);
  EXPECT_EQ(synthetic->bos_lookback(), 20);
}

struct BosCase {
  const char* name;
  CandleSeries candles;
  Signal side;
  bool expected;
};

TEST(BosTest, FreshBreakOfItsOwnLevel) {
  const BosCase cases[] = {
      {"break on the last candle", m15_break(Signal::BUY), Signal::BUY, true},
      {"SELL break", m15_break(Signal::SELL), Signal::SELL, true},
      {"wrong side", m15_break(Signal::BUY), Signal::SELL, false},
      {"close on the level", concat(line(29, 100, 0), {doji(100)}), Signal::BUY, false},
      {"break four candles back is stale",
       concat(concat(line(26, 100, 0), {bar(100, 101, 100, 101)}), CandleSeries(3, doji(100.5))), Signal::BUY,
       false},
      {"last close fell back inside the level",
       concat(line(28, 100, 0), {bar(100, 101, 100, 101), doji(99.9)}), Signal::BUY, false},
      {"an older break still holds",
       concat(line(27, 100, 0), {bar(100, 101, 100, 101), bar(101, 104, 101, 104), doji(100.5)}), Signal::BUY,
       true},
      {"lookback + 1 candles: only the last is examined", concat(line(20, 100, 0), {doji(101)}), Signal::BUY,
       true},
      {"lookback candles: none", line(20, 100, 1), Signal::BUY, false},
  };
  for (const BosCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bos(c.candles, c.side, 20), c.expected);
  }
  // With 21 candles the break at position 19 has only 19 predecessors and is not examined.
  EXPECT_FALSE(bos(concat(line(19, 100, 0), {doji(101), doji(100.5)}), Signal::BUY, 20));
}

}  // namespace
}  // namespace veltrano
