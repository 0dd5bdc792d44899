#include "market_analysis/engine.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <span>

#include "common/format.h"
#include "market_analysis/indicators.h"
#include "market_analysis/sell_gate.h"
#include "market_analysis/structure.h"

namespace veltrano {

namespace {

// Must stay above kWindow and kMomentumBars: the window reads back to index n - 21, so fewer than
// 21 bars would underflow the unsigned offset.
constexpr size_t kUsableHistory = 30;
constexpr size_t kSlowPeriod = 50;
constexpr size_t kWindow = 20;      // break and volume windows: the candles before the last
constexpr size_t kMomentumBars = 5;
constexpr int kStrongVoteSum = 4;
constexpr int kTradeThreshold = 70;
// Above kTradeThreshold on purpose: a failed RSI test limits the confidence but does not block the
// trade by itself.
constexpr int kRsiFailCap = 84;
// Just below kTradeThreshold, so a refused SELL always ends as "ATTENDRE". Move the two together.
constexpr int kSellGateCap = 69;

// Equal EMAs abstain: they add to neither side, yet the series still counts as usable.
int vote(const LastEmas& e) {
  if (e.first > e.second) return 1;
  if (e.first < e.second) return -1;
  return 0;
}

// An absent series and one under 30 candles look the same to callers: both give nullptr. The
// pointer refers into the market map, which must outlive its use.
const CandleSeries* usable(const MarketMap& market, std::string_view code) {
  const auto it = market.find(code);
  if (it == market.end() || it->second.size() < kUsableHistory) return nullptr;
  return &it->second;
}

// Confidence 0 and empty levels make formatted() print "--" for each price; the one detail line
// names the codes in the order they were tested.
EngineReport early_report(std::string_view symbol, const std::vector<std::string_view>& missing) {
  std::string detail = "Timeframes obligatoires manquants: ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += missing[i];
  }
  return EngineReport(std::string(symbol), "ATTENDRE", 0, std::nullopt, std::nullopt, std::nullopt, {}, 0.0,
                      "Intraday", {std::move(detail)});
}

std::string price_text(const std::optional<double>& price) {
  return price ? format_fixed(*price, 5) : std::string("--");
}

}  // namespace

EngineReport::EngineReport(std::string symbol, std::string direction, int confidence,
                           std::optional<double> entry, std::optional<Zone> zone,
                           std::optional<double> stop_loss, std::vector<double> take_profits, double ratio,
                           std::string duration, std::vector<std::string> details)
    : symbol_(std::move(symbol)),
      direction_(std::move(direction)),
      confidence_(confidence),
      entry_(entry),
      zone_(zone),
      stop_loss_(stop_loss),
      take_profits_(std::move(take_profits)),
      ratio_(ratio),
      duration_(std::move(duration)),
      details_(std::move(details)) {}

// Each detail writes its line break before itself, so the text ends without one.
std::string EngineReport::formatted() const {
  std::string out;
  out.reserve(1024);
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("Actif : " + symbol_);
  line("");
  line("Direction : " + direction_);
  line("");
  line("Confiance : " + std::to_string(confidence_) + " %");
  line("");
  line("Entree ideale : " + price_text(entry_));
  line("");
  line("Zone d'entree : " +
       (zone_ ? format_fixed(zone_->first, 5) + " - " + format_fixed(zone_->second, 5) : std::string("--")));
  line("");
  line("Stop Loss : " + price_text(stop_loss_));
  line("");
  // Three target lines are printed whatever the list holds: missing targets show "--", and any
  // beyond the third are left out.
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<double> target =
        i < take_profits_.size() ? std::optional<double>(take_profits_[i]) : std::nullopt;
    line("Take Profit " + std::to_string(i + 1) + " : " + price_text(target));
  }
  line("");
  line("Ratio Risque/Rendement : 1:" + format_fixed(ratio_, 1));
  line("");
  line("Duree estimee : " + duration_);
  line("");
  out += "Analyse detaillee :";
  // An empty list still gets one blank bullet.
  if (details_.empty()) {
    out += "\n* ";
  }
  for (const std::string& detail : details_) {
    out += "\n* ";
    out += detail;
  }
  return out;
}

EngineReport evaluate_engine(std::string_view symbol, const MarketMap& market) {
  // Each code looked up once.
  std::array<const CandleSeries*, ENGINE_TIMEFRAMES.size()> found;
  for (size_t k = 0; k < ENGINE_TIMEFRAMES.size(); ++k) found[k] = usable(market, ENGINE_TIMEFRAMES[k]);
  const auto series_of = [&found](std::string_view code) {
    for (size_t k = 0; k < ENGINE_TIMEFRAMES.size(); ++k) {
      if (ENGINE_TIMEFRAMES[k] == code) return found[k];
    }
    return static_cast<const CandleSeries*>(nullptr);
  };

  std::vector<std::string_view> missing;
  for (std::string_view code : ENGINE_MANDATORY_TIMEFRAMES) {
    if (series_of(code) == nullptr) missing.push_back(code);
  }
  if (!missing.empty()) return early_report(symbol, missing);

  // Votes of the usable timeframes, each counting once. The EMAs of all of them are computed in one batch.
  // The closes go to buffers this thread keeps between reports, written in place.
  thread_local std::array<std::vector<double>, ENGINE_TIMEFRAMES.size()> buffers;
  std::array<std::span<const double>, ENGINE_TIMEFRAMES.size()> series_closes;
  std::array<EmaJob, ENGINE_TIMEFRAMES.size()> jobs;
  size_t usable_count = 0;
  size_t m5_index = 0;
  for (size_t t = 0; t < ENGINE_TIMEFRAMES.size(); ++t) {
    const std::string_view code = ENGINE_TIMEFRAMES[t];
    const CandleSeries* series = found[t];
    if (series == nullptr) continue;
    if (code == "M5") m5_index = usable_count;
    std::vector<double>& buffer = buffers[usable_count];
    if (buffer.size() < series->size()) buffer.resize(series->size());
    series_closes[usable_count] = closes(*series, buffer);
    const std::span<const double> c = series_closes[usable_count];
    jobs[usable_count] = EmaJob{c, 20, static_cast<int>(std::min(kSlowPeriod, c.size()))};
    ++usable_count;
  }
  last_emas(std::span<EmaJob>(jobs.data(), usable_count));
  int up = 0;
  int down = 0;
  for (size_t k = 0; k < usable_count; ++k) {
    const int v = vote(jobs[k].result);
    up += v > 0;
    down += v < 0;
  }
  // The reference series: its EMAs serve the side tests too.
  const std::span<const double> m5_closes = series_closes[m5_index];
  const LastEmas m5_ema = jobs[m5_index].result;
  const int vote_sum = up - down;
  const std::string_view trend_word = vote_sum > 0 ? "haussiere" : vote_sum < 0 ? "baissiere" : "range";
  const std::string_view initial = vote_sum > 0 ? "BUY" : vote_sum < 0 ? "SELL" : "ATTENDRE";
  // An initial "ATTENDRE" is tested exactly like a SELL.
  const bool buy_sense = initial == "BUY";

  // The M5 reference series.
  const CandleSeries& m5 = *series_of("M5");
  const size_t n = m5_closes.size();
  const double current = m5_closes.back();
  const double rsi_value = last_rsi(m5_closes, 14);
  const double atr14 = atr(m5, 14);

  const std::span<const Candle> window = std::span<const Candle>(m5).subspan(n - 1 - kWindow, kWindow);
  bool break_ok;
  if (buy_sense) {
    double level = window.front().high();
    for (const Candle& c : window) level = std::max(level, c.high());
    break_ok = current > level;
  } else {
    double level = window.front().low();
    for (const Candle& c : window) level = std::min(level, c.low());
    break_ok = current < level;
  }
  const double momentum = current - m5_closes[n - 1 - kMomentumBars];
  const bool momentum_ok = buy_sense ? momentum > 0 : momentum < 0;
  double volume_sum = 0.0;
  for (const Candle& c : window) volume_sum += c.volume();
  const bool volume_ok = m5.back().volume() > volume_sum / static_cast<double>(kWindow);
  const bool rsi_ok = buy_sense ? 50 < rsi_value && rsi_value < 70 : 30 < rsi_value && rsi_value < 50;
  const bool ema_ok = buy_sense ? m5_ema.first > m5_ema.second : m5_ema.first < m5_ema.second;
  const int aligned = buy_sense ? up : down;

  int score = 5 * aligned + (std::abs(vote_sum) >= kStrongVoteSum ? 20 : 10) + (break_ok ? 20 : 0) +
              (momentum_ok ? 15 : 0) + (volume_ok ? 10 : 0) + (ema_ok ? 10 : 0) + (rsi_ok ? 5 : 0) +
              (atr14 > 0 ? 5 : 0);
  score = std::min(score, 100);
  if (!rsi_ok) score = std::min(score, kRsiFailCap);

  std::vector<std::string> gate_messages;
  if (initial == "SELL") {
    AnalysisMap analyses;
    analyses.emplace("D1", analyze_timeframe("D1", *series_of("D1")));
    analyses.emplace("H1", analyze_timeframe("H1", *series_of("H1")));
    RuleResult gate = validate_sell(analyses, market);
    if (!gate.allowed()) {
      score = std::min(score, kSellGateCap);
      gate_messages = gate.reasons();
    }
  }

  const bool trades = initial != "ATTENDRE" && score >= kTradeThreshold;
  const std::string direction = trades ? std::string(initial) : std::string("ATTENDRE");

  std::optional<double> entry;
  std::optional<EngineReport::Zone> zone;
  std::optional<double> stop_loss;
  std::vector<double> targets;
  double ratio = 0.0;
  if (trades) {
    const double d = initial == "BUY" ? 1.0 : -1.0;
    const double risk = atr14 * 1.5;
    entry = current;
    stop_loss = current - d * risk;
    targets = {current + (d * risk) * 1.0, current + (d * risk) * 2.0, current + (d * risk) * 3.0};
    zone = EngineReport::Zone(current - atr14 * 0.2, current + atr14 * 0.2);
    ratio = 3.0;
  }

  std::vector<std::string> details;
  details.reserve(11 + gate_messages.size());
  details.push_back("Tendance : alignement " + std::to_string(aligned) + "/" + std::to_string(usable_count) +
                    " unites, primaire " + std::string(trend_word));
  details.push_back(std::string("Structure : ") + (break_ok ? "BOS confirme" : "BOS non confirme") +
                    "; CHOCH exige avant entree inverse");
  details.push_back(std::string("Momentum : ") + (momentum_ok ? "confirme" : "insuffisant"));
  details.push_back(std::string("Volume : ") + (volume_ok ? "superieur" : "inferieur") + " a la moyenne");
  details.emplace_back("Liquidite : surveiller les derniers Swing High et Swing Low");
  details.emplace_back("Actualites : calendrier economique a verifier avant toute execution");
  details.emplace_back("Order Blocks / FVG : confluence requise, jamais signal unique");
  details.push_back(std::string("EMA : ") + (ema_ok ? "alignees" : "non alignees"));
  details.push_back("RSI : " + format_fixed(rsi_value, 1) + " (" + (rsi_ok ? "valide" : "non valide") + ")");
  details.push_back("ATR : " + format_fixed(atr14, 5));
  details.push_back(std::string("Conclusion : ") +
                    (trades ? "configuration validee" : "ATTENDRE les confirmations manquantes"));
  for (std::string& message : gate_messages) details.push_back(std::move(message));

  // Every report past the early one has M1 and M5 usable.
  return EngineReport(std::string(symbol), direction, score, entry, zone, stop_loss, std::move(targets), ratio,
                      "Scalping", std::move(details));
}

}  // namespace veltrano
