// Speed of the analysis core. Goals: each indicator within 1.1x of a plain loop over the same doubles
// (the Plain* rows; the *Into rows, the caller's-buffer forms, at or under it) at 220 values and 1.2x at a million (atr: its column form against three arrays),
// evaluate under 10 us on a strategy map of 5 x 220 bars, evaluate_engine under 20 us on an analysis
// map of 9 x 220 bars, and no allocation in the indicator loops beyond the result (the "allocs"
// counter: allocations per call).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "market_analysis/engine.h"
#include "market_analysis/indicators.h"
#include "market_analysis/strategy.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veltrano;

std::vector<double> walk(size_t n) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.5);
  std::vector<double> v(n);
  double p = 1000.0;
  for (double& x : v) x = p += step(rng);
  return v;
}

CandleSeries candles(size_t n) {
  const std::vector<double> closes = walk(n + 1);
  CandleSeries out;
  out.reserve(n);
  for (size_t i = 1; i <= n; ++i) {
    const double o = closes[i - 1];
    const double c = closes[i];
    out.emplace_back(static_cast<int64_t>(i) * 60, o, std::max(o, c) + 0.2, std::min(o, c) - 0.2, c, 100.0);
  }
  return out;
}

void per_call_allocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- indicators against plain loops over the same doubles -----------------------------------------------

void BM_Ema(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(ema(v, 50));
  per_call_allocations(state, before);
}

// The caller's-buffer form, into a buffer allocated once as the plain loop's is.
void BM_EmaInto(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  std::vector<double> out(v.size());
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ema(v, 50, out).data());
    benchmark::ClobberMemory();
  }
  per_call_allocations(state, before);
}

void BM_RsiInto(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  std::vector<double> out(v.size());
  const long before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rsi(v, 14, out).data());
    benchmark::ClobberMemory();
  }
  per_call_allocations(state, before);
}

// The same recurrence written inline into a buffer allocated once, outside the timing.
void BM_PlainEma(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  std::vector<double> out(v.size());
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < 50; ++i) sum += v[i];
    double e = sum / 50;
    const double m = 2.0 / 51.0;
    out[0] = e;
    for (size_t i = 50; i < v.size(); ++i) out[i - 49] = e = (v[i] - e) * m + e;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same loop returning a fresh result, as ema must: for long series the result's first touch of new
// memory dominates the gap to the warm buffer above.
void BM_PlainEmaFreshResult(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<double> out(v.size() - 49);
    double sum = 0;
    for (size_t i = 0; i < 50; ++i) sum += v[i];
    double e = sum / 50;
    const double m = 2.0 / 51.0;
    out[0] = e;
    for (size_t i = 50; i < v.size(); ++i) out[i - 49] = e = (v[i] - e) * m + e;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Rsi(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(rsi(v, 14));
  per_call_allocations(state, before);
}

void BM_PlainRsi(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  std::vector<double> out(v.size());
  for (auto _ : state) {
    double g = 0, l = 0;
    for (size_t i = 1; i <= 14; ++i) {
      const double d = v[i] - v[i - 1];
      g += d > 0 ? d : 0;
      l += d < 0 ? -d : 0;
    }
    g /= 14;
    l /= 14;
    out[0] = l == 0 ? 100 : 100 - 100 / (1 + g / l);
    for (size_t i = 15; i < v.size(); ++i) {
      const double d = v[i] - v[i - 1];
      g = (g * 13 + (d > 0 ? d : 0)) / 14;
      l = (l * 13 + (d < 0 ? -d : 0)) / 14;
      out[i - 14] = l == 0 ? 100 : 100 - 100 / (1 + g / l);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// atr reads only its last `period` candles; with period n - 1 it walks the whole series.
void BM_Atr(benchmark::State& state) {
  const CandleSeries c = candles(static_cast<size_t>(state.range(0)));
  const int period = static_cast<int>(c.size()) - 1;
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(atr(c, period));
  per_call_allocations(state, before);
}

void BM_PlainAtr(benchmark::State& state) {
  const CandleSeries c = candles(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 1; i < c.size(); ++i) {
      const double pc = c[i - 1].close();
      sum += std::max({c[i].high() - c[i].low(), std::abs(c[i].high() - pc), std::abs(c[i].low() - pc)});
    }
    benchmark::DoNotOptimize(sum / static_cast<double>(c.size() - 1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// atr over three columns of doubles, against the plain loop over the same three arrays.
struct Columns {
  std::vector<double> high, low, close;
};
Columns columns(const CandleSeries& c) {
  Columns out;
  for (const Candle& k : c) {
    out.high.push_back(k.high());
    out.low.push_back(k.low());
    out.close.push_back(k.close());
  }
  return out;
}

void BM_AtrColumns(benchmark::State& state) {
  const Columns c = columns(candles(static_cast<size_t>(state.range(0))));
  const int period = static_cast<int>(c.close.size()) - 1;
  const long before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(atr(PriceColumns{c.high, c.low, c.close}, period));
  per_call_allocations(state, before);
}

void BM_PlainAtrColumns(benchmark::State& state) {
  const Columns c = columns(candles(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 1; i < c.close.size(); ++i) {
      const double pc = c.close[i - 1];
      sum += std::max({c.high[i] - c.low[i], std::abs(c.high[i] - pc), std::abs(c.low[i] - pc)});
    }
    benchmark::DoNotOptimize(sum / static_cast<double>(c.close.size() - 1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Ema)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_EmaInto)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_RsiInto)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_PlainEma)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_PlainEmaFreshResult)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_Rsi)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_PlainRsi)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_Atr)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_PlainAtr)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_AtrColumns)->Arg(220)->Arg(1'000'000);
BENCHMARK(BM_PlainAtrColumns)->Arg(220)->Arg(1'000'000);

// ---- the strategy and the engine on full maps ----------------------------------------------------------

// The bundled sample (9 x 220 bars): a complete BUY for both. Its mirror image (prices reflected, highs
// and lows swapped) takes the SELL paths with the sell gate and its two structure analyses.
MarketMap sample_map(bool mirrored) {
  std::ifstream in(VELTRANO_SAMPLE_MAP);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str());
  MarketMap map;
  for (const auto& [code, bars] : doc["candles"].items()) {
    CandleSeries series;
    for (const auto& b : bars) {
      const double o = b[1], h = b[2], l = b[3], c = b[4];
      if (mirrored) {
        series.emplace_back(b[0].get<int64_t>(), 2500 - o, 2500 - l, 2500 - h, 2500 - c, b[5].get<double>());
      } else {
        series.emplace_back(b[0].get<int64_t>(), o, h, l, c, b[5].get<double>());
      }
    }
    map.emplace(code, std::move(series));
  }
  return map;
}

MarketMap strategy_map(bool mirrored) {
  MarketMap all = sample_map(mirrored);
  MarketMap out;
  for (const char* code : {"D1", "H1", "M15", "M5", "M1"}) out.emplace(code, all.at(code));
  return out;
}

void BM_Evaluate(benchmark::State& state) {
  const MarketMap map = strategy_map(state.range(0) != 0);
  state.SetLabel(std::string(to_text(evaluate("Volatility 75 Index", map).signal())) + " " +
                 std::to_string(evaluate("Volatility 75 Index", map).confidence()));
  for (auto _ : state) benchmark::DoNotOptimize(evaluate("Volatility 75 Index", map));
}

void BM_EvaluateEngine(benchmark::State& state) {
  const MarketMap map = sample_map(state.range(0) != 0);
  const EngineReport r = evaluate_engine("Volatility 75 Index", map);
  state.SetLabel(r.direction() + " " + std::to_string(r.confidence()));
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_engine("Volatility 75 Index", map));
}

void BM_EngineText(benchmark::State& state) {
  const EngineReport r = evaluate_engine("Volatility 75 Index", sample_map(false));
  for (auto _ : state) benchmark::DoNotOptimize(r.formatted());
}

// The single-pass forms the strategy and the engine read.
void BM_LastEmas(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(last_emas(v, 20, 50));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_LastRsi(benchmark::State& state) {
  const std::vector<double> v = walk(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(last_rsi(v, 14));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LastEmas)->Arg(220);
BENCHMARK(BM_LastRsi)->Arg(220);

BENCHMARK(BM_Evaluate)->ArgName("mirrored")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluateEngine)->ArgName("mirrored")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
