#pragma once
// Small hand-made candle series for the analysis tests.
#include <cstddef>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano::testing {

// A bar whose four prices are equal.
inline Candle doji(double price, double volume = 1.0) { return Candle(0, price, price, price, price, volume); }

inline Candle bar(double open, double high, double low, double close, double volume = 1.0) {
  return Candle(0, open, high, low, close, volume);
}

// n doji bars with closes start, start + step, ...
inline CandleSeries line(size_t n, double start, double step, double volume = 1.0) {
  CandleSeries out;
  for (size_t i = 0; i < n; ++i) out.push_back(doji(start + static_cast<double>(i) * step, volume));
  return out;
}

inline CandleSeries dojis(const std::vector<double>& closes) {
  CandleSeries out;
  for (double c : closes) out.push_back(doji(c));
  return out;
}

inline CandleSeries concat(CandleSeries a, const CandleSeries& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace veltrano::testing
