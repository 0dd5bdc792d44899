#include "tester/metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace veltrano::tester {
namespace {

constexpr double kDaysPerYear = 365.0;

}  // namespace

TradeFigures trade_figures(const std::vector<const Trade*>& trades) {
  TradeFigures f;
  double durations = 0.0;
  double mae = 0.0;
  double mfe = 0.0;
  for (const Trade* t : trades) {
    ++f.trades;
    f.net_profit += t->profit;
    if (t->profit > 0) {
      ++f.wins;
      f.gross_profit += t->profit;
      f.largest_win = std::max(f.largest_win.value_or(t->profit), t->profit);
    } else if (t->profit < 0) {
      ++f.losses;
      f.gross_loss -= t->profit;
      f.largest_loss = std::min(f.largest_loss.value_or(t->profit), t->profit);
    }
    const int64_t duration = t->close_time - t->open_time;
    durations += static_cast<double>(duration);
    f.longest_duration = std::max(f.longest_duration.value_or(duration), duration);
    mae += t->mae;
    mfe += t->mfe;
  }
  if (f.trades == 0) return f;
  const auto n = static_cast<double>(f.trades);
  f.win_rate = 100.0 * static_cast<double>(f.wins) / n;
  f.expectancy = f.net_profit / n;
  if (f.gross_loss > 0) f.profit_factor = f.gross_profit / f.gross_loss;
  if (f.wins > 0) f.average_win = f.gross_profit / static_cast<double>(f.wins);
  if (f.losses > 0) f.average_loss = -f.gross_loss / static_cast<double>(f.losses);
  f.average_duration = durations / n;
  f.average_mae = mae / n;
  f.average_mfe = mfe / n;
  return f;
}

Figures compute_figures(const TestResult& r) {
  Figures f;
  f.net_profit = r.end_equity - r.start_balance;
  f.return_percent = r.start_balance > 0 ? 100.0 * f.net_profit / r.start_balance : 0.0;
  f.max_drawdown = r.max_drawdown;
  f.max_drawdown_percent = r.max_drawdown_percent;

  std::vector<const Trade*> all, buys, sells;
  int64_t run = 0;
  for (const Trade& t : r.trades) {
    all.push_back(&t);
    (t.side == "BUY" ? buys : sells).push_back(&t);
    if (t.profit < 0) f.longest_losing_run = std::max(f.longest_losing_run, ++run);
    else run = 0;
  }
  f.all = trade_figures(all);
  f.buys = trade_figures(buys);
  f.sells = trade_figures(sells);
  f.trades = f.all.trades;
  f.wins = f.all.wins;
  f.losses = f.all.losses;
  f.win_rate = f.all.win_rate;
  f.expectancy = f.all.expectancy;
  f.profit_factor = f.all.profit_factor;
  std::vector<std::string> symbols = r.symbols;
  for (const Trade& t : r.trades) {
    if (std::find(symbols.begin(), symbols.end(), t.symbol) == symbols.end()) symbols.push_back(t.symbol);
  }
  for (const std::string& symbol : symbols) {
    std::vector<const Trade*> of_symbol;
    for (const Trade& t : r.trades) {
      if (t.symbol == symbol) of_symbol.push_back(&t);
    }
    f.by_symbol.emplace_back(symbol, trade_figures(of_symbol));
  }

  const size_t n = r.days.size();
  if (n >= 1) {
    double sum = 0.0;
    for (const DayResult& d : r.days) sum += d.daily_return;
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    double downside = 0.0;
    for (const DayResult& d : r.days) {
      squares += (d.daily_return - mean) * (d.daily_return - mean);
      if (d.daily_return < 0) downside += d.daily_return * d.daily_return;
    }
    const double dd = std::sqrt(downside / static_cast<double>(n));
    if (dd > 0) f.sortino = mean / dd * std::sqrt(kDaysPerYear);
    if (n >= 2) {
      const double sd = std::sqrt(squares / static_cast<double>(n - 1));
      if (sd > 0) f.sharpe = mean / sd * std::sqrt(kDaysPerYear);
    }
  }
  if (r.samples > 0) f.exposure_percent = 100.0 * static_cast<double>(r.exposed_samples) / static_cast<double>(r.samples);
  if (r.max_drawdown > 0) f.recovery_factor = f.net_profit / r.max_drawdown;
  const double years = static_cast<double>(r.end - r.start) / (86400.0 * kDaysPerYear);
  if (years > 0 && r.start_balance > 0 && r.end_equity > 0) {
    f.cagr_percent = 100.0 * (std::pow(r.end_equity / r.start_balance, 1.0 / years) - 1.0);
  }
  for (const DayResult& d : r.days) {
    const std::string month = d.date.substr(0, 7);
    if (f.months.empty() || f.months.back().month != month) f.months.push_back({month, 0.0, 0.0});
    f.months.back().equity = d.equity;
  }
  double previous = r.start_balance;
  for (MonthResult& m : f.months) {
    m.monthly_return = previous != 0.0 ? m.equity / previous - 1.0 : 0.0;
    previous = m.equity;
  }
  return f;
}

}  // namespace veltrano::tester
