#include "tester/metrics.h"

#include <cmath>
#include <vector>

namespace veltrano::tester {
namespace {

constexpr double kDaysPerYear = 365.0;

}  // namespace

Figures compute_figures(const TestResult& r) {
  Figures f;
  f.net_profit = r.end_equity - r.start_balance;
  f.return_percent = r.start_balance > 0 ? 100.0 * f.net_profit / r.start_balance : 0.0;
  f.max_drawdown = r.max_drawdown;
  f.max_drawdown_percent = r.max_drawdown_percent;

  double gross_profit = 0.0;
  double gross_loss = 0.0;
  double total = 0.0;
  int64_t run = 0;
  for (const Trade& t : r.trades) {
    ++f.trades;
    total += t.profit;
    if (t.profit > 0) {
      ++f.wins;
      gross_profit += t.profit;
      run = 0;
    } else if (t.profit < 0) {
      ++f.losses;
      gross_loss -= t.profit;
      f.longest_losing_run = std::max(f.longest_losing_run, ++run);
    } else {
      run = 0;
    }
  }
  if (f.trades > 0) {
    f.win_rate = 100.0 * static_cast<double>(f.wins) / static_cast<double>(f.trades);
    f.expectancy = total / static_cast<double>(f.trades);
  }
  if (gross_loss > 0) f.profit_factor = gross_profit / gross_loss;

  const size_t n = r.days.size();
  if (n >= 2) {
    double sum = 0.0;
    for (const DayResult& d : r.days) sum += d.daily_return;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    double downside = 0.0;
    for (const DayResult& d : r.days) {
      squares += (d.daily_return - mean) * (d.daily_return - mean);
      if (d.daily_return < 0) downside += d.daily_return * d.daily_return;
    }
    const double sd = std::sqrt(squares / static_cast<double>(n - 1));
    const double dd = std::sqrt(downside / static_cast<double>(n));
    if (sd > 0) f.sharpe = mean / sd * std::sqrt(kDaysPerYear);
    if (dd > 0) f.sortino = mean / dd * std::sqrt(kDaysPerYear);
  }
  if (r.samples > 0) f.exposure_percent = 100.0 * static_cast<double>(r.exposed_samples) / static_cast<double>(r.samples);
  return f;
}

}  // namespace veltrano::tester
