#include "market_analysis/strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/format.h"
#include "common/text.h"
#include "market_analysis/indicators.h"
#include "market_analysis/sell_gate.h"
#include "market_analysis/structure.h"

namespace veltrano {

namespace {

constexpr size_t kInvalidationWindow = 10;

const StrategyProfile& named_profile(std::string_view name) {
  for (const auto& [key, value] : PROFILES) {
    if (key == name) return value;
  }
  // An unknown name falls back to the first table entry, so PROFILES must not be empty.
  return PROFILES.front().second;
}

// Unicode upper-casing as a symbol name is matched: ASCII directly, other code points by their Unicode
// upper case. The two "st" ligatures expand to "ST" and "ß" to "SS" (full case mapping), since a broker
// name written with them must still reach its family. Spaces and "/" are removed.
std::string normalised_name(std::string_view symbol) {
  std::string out;
  out.reserve(symbol.size());
  for (std::size_t pos = 0; pos < symbol.size();) {
    const unsigned char byte = static_cast<unsigned char>(symbol[pos]);
    if (byte < 0x80) {
      ++pos;
      if (byte == ' ' || byte == '/') continue;
      out.push_back(static_cast<char>(byte >= 'a' && byte <= 'z' ? byte - 'a' + 'A' : byte));
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(symbol, pos, cp);
    if (len == 0) {  // a damaged byte is kept as it is
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    pos += len;
    // The expansions come before simple_upper, which gives back a single code point and so cannot
    // produce two letters.
    if (cp == 0xDF) {
      out += "SS";
      continue;
    }
    if (cp == 0xFB05 || cp == 0xFB06) {
      out += "ST";
      continue;
    }
    append_utf8(simple_upper(cp), out);
  }
  return out;
}

StrategyPlan no_trade(int confidence, std::vector<std::string> reasons) {
  return StrategyPlan(Signal::NO_TRADE, confidence, std::nullopt, std::nullopt, {}, std::move(reasons));
}

bool has_history(const MarketMap& market) {
  for (const auto& [code, count] : STRATEGY_REQUIRED) {
    const auto it = market.find(code);
    if (it == market.end() || it->second.size() < count) return false;
  }
  return true;
}

// Dereferences the lookup unchecked: call it only after has_history has passed, and only for codes
// listed in STRATEGY_REQUIRED.
const CandleSeries& at(const MarketMap& market, std::string_view code) { return market.find(code)->second; }

const StrategyProfile& profile_of(std::string_view symbol) {
  const std::string name = normalised_name(symbol);
  if (name.find("VOLATILITY75") != std::string::npos) return named_profile("VOLATILITY75");
  for (std::string_view word : {"VOLATILITY", "BOOM", "CRASH", "STEP", "JUMP"}) {
    if (name.find(word) != std::string::npos) return named_profile("SYNTHETIC");
  }
  return named_profile("XAUUSD");
}

}  // namespace

StrategyPlan::StrategyPlan(Signal signal, int confidence, std::optional<double> entry,
                           std::optional<double> invalidation, std::vector<double> take_profits,
                           std::vector<std::string> reasons)
    : signal_(signal),
      confidence_(confidence),
      entry_(entry),
      invalidation_(invalidation),
      take_profits_(std::move(take_profits)),
      reasons_(std::move(reasons)) {}

const StrategyProfile& profile(std::string_view symbol) {
  // Asked at every evaluation, nearly always for the symbol asked last.
  thread_local std::string last_symbol;
  thread_local const StrategyProfile* last_profile = nullptr;
  if (last_profile != nullptr && symbol == last_symbol) return *last_profile;
  last_profile = &profile_of(symbol);
  last_symbol.assign(symbol);
  return *last_profile;
}

// Looks for a close beyond the extreme of the `lookback` candles before it, among the last
// `freshness` candles. With 100 candles, a lookback of 20 and a freshness of 3, it tries indices
// 97 to 99, and index 97 is compared with candles 77 to 96. A freshness below 1 counts as 1.
bool bos(std::span<const Candle> candles, Signal side, int lookback, int freshness) {
  if (side == Signal::NO_TRADE || lookback < 1) return false;
  const size_t n = candles.size();
  const size_t back = static_cast<size_t>(lookback);
  if (n <= back) return false;
  const size_t fresh = static_cast<size_t>(std::max(1, freshness));
  // The size test keeps the unsigned subtraction from wrapping, and the max leaves every tried
  // candle a full window before it.
  const size_t start = std::max(back, n >= fresh ? n - fresh : 0);
  const double last_close = candles.back().close();

  for (size_t i = start; i < n; ++i) {
    const auto before = candles.subspan(i - back, back);
    const double close = candles[i].close();
    if (side == Signal::BUY) {
      double level = before.front().high();
      for (const Candle& c : before) level = std::max(level, c.high());
      // The latest close must still be above the broken level, so a break that price has since
      // given back does not count.
      if (close > level && last_close > level) return true;
    } else {
      double level = before.front().low();
      for (const Candle& c : before) level = std::min(level, c.low());
      if (close < level && last_close < level) return true;
    }
  }
  return false;
}

namespace {

// The last figures read from a series of closes, kept with the closes they came from. A tester step (and
// a live cycle) evaluates at every M1 close, while H1 and M5 change at most every hour and every five
// minutes: the same closes, compared as bytes, give the same figures without walking them again.
template <typename Figures>
struct CloseMemo {
  std::vector<double> closes;
  Figures figures{};
  bool held = false;

  template <typename Compute>
  Figures operator()(std::span<const Candle> candles, Compute compute) {
    if (held && same_closes(candles)) return figures;
    closes.resize(candles.size());
    figures = compute(veltrano::closes(candles, closes));
    held = true;
    return figures;
  }

  // Compared as bytes where they lie, so that an unchanged series is not copied out first.
  bool same_closes(std::span<const Candle> candles) const {
    if (closes.size() != candles.size()) return false;
    for (size_t i = 0; i < candles.size(); ++i) {
      const double close = candles[i].close();
      if (std::memcmp(&closes[i], &close, sizeof close) != 0) return false;
    }
    return true;
  }
};

struct MomentumFigures {
  double rsi;
  double ema50;
};

}  // namespace

StrategyProfile StrategyOverrides::applied_to(const StrategyProfile& base) const {
  return StrategyProfile(rsi_buy_min.value_or(base.rsi_buy_min()), rsi_buy_max.value_or(base.rsi_buy_max()),
                         rsi_sell_min.value_or(base.rsi_sell_min()), rsi_sell_max.value_or(base.rsi_sell_max()),
                         reward_risk.value_or(base.reward_risk()), bos_lookback.value_or(base.bos_lookback()));
}

namespace {
StrategyPlan evaluate_with(const StrategyProfile& prof, const MarketMap& market);
}  // namespace

StrategyPlan evaluate(std::string_view symbol, const MarketMap& market) {
  if (!has_history(market)) return no_trade(0, {"historique multi-timeframes insuffisant"});
  return evaluate_with(profile(symbol), market);
}

StrategyPlan evaluate(std::string_view symbol, const MarketMap& market, const StrategyOverrides& overrides) {
  if (!has_history(market)) return no_trade(0, {"historique multi-timeframes insuffisant"});
  if (overrides.empty()) return evaluate_with(profile(symbol), market);
  return evaluate_with(overrides.applied_to(profile(symbol)), market);
}

namespace {

StrategyPlan evaluate_with(const StrategyProfile& prof, const MarketMap& market) {
  thread_local CloseMemo<LastEmas> h1_memo;
  thread_local CloseMemo<MomentumFigures> m5_memo;

  // Stage 1: the hourly trend picks the side.
  const CandleSeries& h1 = at(market, "H1");
  const LastEmas h1_emas = h1_memo(h1, [](std::span<const double> c) { return last_emas(c, 50, 200); });
  const double h1_ema50 = h1_emas.first;
  const double h1_ema200 = h1_emas.second;
  const double h1_close = h1.back().close();
  const bool bullish = h1_ema50 > h1_ema200 && h1_close > h1_ema50;
  const bool bearish = h1_ema50 < h1_ema200 && h1_close < h1_ema50;
  if (!bullish && !bearish) return no_trade(20, {"EMA 50/200 H1 non alignees"});

  const Signal side = bullish ? Signal::BUY : Signal::SELL;
  std::vector<std::string> reasons;
  reasons.reserve(5);
  reasons.push_back("EMA H1 alignees " + std::string(to_text(side)));

  if (side == Signal::SELL) {
    AnalysisMap analyses;
    analyses.emplace("D1", analyze_timeframe("D1", at(market, "D1")));
    analyses.emplace("H1", analyze_timeframe("H1", h1));
    RuleResult gate = validate_sell(analyses, market);
    if (!gate.allowed()) return no_trade(0, gate.reasons());
  }

  // Stage 2: a fresh M15 break in the side's direction.
  if (!bos(at(market, "M15"), side, prof.bos_lookback(), 3)) {
    reasons.emplace_back("BOS M15 absent");
    return no_trade(25, std::move(reasons));
  }
  reasons.emplace_back("BOS M15 confirme");

  // Stage 3: M5 momentum.
  const CandleSeries& m5 = at(market, "M5");
  const MomentumFigures m5_figures = m5_memo(m5, [](std::span<const double> c) {
    return MomentumFigures{last_rsi(c, 14), last_emas(c, 50, 50).first};
  });
  const double m5_rsi = m5_figures.rsi;
  const double m5_ema50 = m5_figures.ema50;
  const double m5_close = m5.back().close();
  const bool rsi_ok = side == Signal::BUY ? prof.rsi_buy_min() <= m5_rsi && m5_rsi <= prof.rsi_buy_max()
                                          : prof.rsi_sell_min() <= m5_rsi && m5_rsi <= prof.rsi_sell_max();
  const bool ema_ok = side == Signal::BUY ? m5_close > m5_ema50 : m5_close < m5_ema50;
  if (!rsi_ok || !ema_ok) {
    reasons.emplace_back("RSI ou EMA50 M5 non confirme");
    return no_trade(50, std::move(reasons));
  }
  reasons.push_back("RSI M5 valide (" + format_fixed(m5_rsi, 1) + ")");
  reasons.emplace_back("EMA50 M5 confirmee");

  // Stage 4: the M1 trigger.
  const CandleSeries& m1 = at(market, "M1");
  const Candle& m1_last = m1.back();
  const Candle& m1_previous = m1[m1.size() - 2];
  const bool trigger = side == Signal::BUY ? m1_last.close() > m1_previous.high()
                                           : m1_last.close() < m1_previous.low();
  if (!trigger) {
    reasons.emplace_back("declencheur M1 absent");
    return no_trade(75, std::move(reasons));
  }
  reasons.emplace_back("cassure de bougie M1 confirmee");

  // Levels.
  const double entry = m1_last.close();
  const std::span<const Candle> window = std::span<const Candle>(m5).last(kInvalidationWindow);
  double invalidation = side == Signal::BUY ? window.front().low() : window.front().high();
  for (const Candle& c : window) {
    invalidation = side == Signal::BUY ? std::min(invalidation, c.low()) : std::max(invalidation, c.high());
  }
  const double risk = std::abs(entry - invalidation);
  if (!(risk > 0)) return no_trade(0, {"invalidation impossible"});

  const double d = side == Signal::BUY ? 1.0 : -1.0;
  std::vector<double> targets = {entry + d * risk, entry + (d * risk) * prof.reward_risk()};
  return StrategyPlan(side, 100, entry, invalidation, std::move(targets), std::move(reasons));
}

}  // namespace

}  // namespace veltrano
