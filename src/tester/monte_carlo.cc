#include "tester/monte_carlo.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "common/error.h"
#include "common/format.h"
#include "common/time_zone.h"

namespace veltrano::tester {
namespace {

// splitmix64: small, fast, and the same sequence everywhere (std::uniform_*_distribution is not).
class Draw {
 public:
  explicit Draw(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), without the modulo's bias towards small values.
  uint64_t below(uint64_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t x = next();
    while (x >= limit) x = next();
    return x % n;
  }
  // Uniform in [0, 1) on the 53 bits a double holds.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_;
};

// Each path's own stream, so that path k is the same whatever the number of paths asked for.
uint64_t path_seed(uint64_t seed, int path) {
  Draw d(seed ^ (0xD1B54A32D192ED03ULL * static_cast<uint64_t>(path + 1)));
  return d.next();
}

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {percentile(values, 0.05), percentile(values, 0.50), percentile(values, 0.95)};
}

void check_options(const MonteCarloOptions& o) {
  if (o.paths < 100 || o.paths > 50000) {
    throw Error("Monte Carlo: le nombre de tirages doit etre compris entre 100 et 50000 (recu " +
                std::to_string(o.paths) + ")");
  }
  if (o.block < 1 || o.block > 1000) {
    throw Error("Monte Carlo: la taille des blocs doit etre comprise entre 1 et 1000 (recu " +
                std::to_string(o.block) + ")");
  }
  if (!(o.skip_share >= 0.0 && o.skip_share <= 0.9)) {
    throw Error("Monte Carlo: la part de trades omis doit etre comprise entre 0 et 90 % (recu " +
                format_g(100.0 * o.skip_share) + " %)");
  }
}

constexpr size_t kBandPoints = 200;

// What one path tells the guard's rules.
struct PathRules {
  bool daily_broken = false;
  bool total_broken = false;
  bool target_reached = false;
};

}  // namespace

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const double h = p * static_cast<double>(sorted.size() - 1);
  const auto low = static_cast<size_t>(std::floor(h));
  const size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (h - static_cast<double>(low)) * (sorted[high] - sorted[low]);
}

std::vector<double> trade_returns(const TestResult& result) {
  std::vector<const Trade*> order;
  for (const Trade& t : result.trades) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(),
                   [](const Trade* a, const Trade* b) { return a->close_time < b->close_time; });
  std::vector<double> out;
  double balance = result.start_balance;
  for (const Trade* t : order) {
    // A balance gone to nothing leaves no base for the trades after it: the test itself was ruined.
    if (balance <= 0.0) break;
    out.push_back(t->profit / balance);
    balance += t->profit;
  }
  return out;
}

std::vector<int> trades_per_day(const TestResult& result) {
  std::vector<int64_t> closes;
  for (const Trade& t : result.trades) closes.push_back(t.close_time);
  std::sort(closes.begin(), closes.end());
  const TimeZone zone = TimeZone::named(result.options.tz);
  std::vector<int> counts;
  int64_t current = 0;
  for (size_t i = 0; i < closes.size(); ++i) {
    const int64_t local = closes[i] + zone.offset_at(static_cast<double>(closes[i]));
    const int64_t day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    if (i == 0 || day != current) counts.push_back(0);
    current = day;
    ++counts.back();
  }
  return counts;
}

MonteCarloResult monte_carlo(const std::vector<double>& returns, const std::vector<int>& day_counts,
                             double start_balance, const MonteCarloOptions& options,
                             const std::optional<guard::Rules>& rules) {
  check_options(options);
  MonteCarloResult out;
  out.options = options;
  out.trades = static_cast<int64_t>(returns.size());
  if (returns.empty() || !(start_balance > 0.0)) {
    out.note = "Monte Carlo : aucun trade clos, aucun tirage possible";
    return out;
  }
  const size_t n = returns.size();
  const size_t block = std::min<size_t>(static_cast<size_t>(options.block), n);
  const double initial = rules && rules->initial_balance ? *rules->initial_balance : start_balance;

  std::vector<double> finals(options.paths);
  std::vector<double> drawdowns(options.paths);
  // The bands are read at no more than kBandPoints + 1 evenly spaced trade counts, so that their memory
  // does not grow with the test's length.
  std::vector<int64_t> slots;
  for (size_t j = 0; j <= std::min<size_t>(n, kBandPoints); ++j) {
    slots.push_back(static_cast<int64_t>(n <= kBandPoints ? j : (j * n + kBandPoints / 2) / kBandPoints));
  }
  std::vector<std::vector<double>> at(slots.size(), std::vector<double>(options.paths));
  int ruined = 0;
  int daily_broken = 0;
  int total_broken = 0;
  int target_reached = 0;
  std::vector<double> path(n);
  for (int p = 0; p < options.paths; ++p) {
    Draw draw(path_seed(options.seed, p));
    // The moving-block redraw: blocks of consecutive trades, each from a random start.
    for (size_t filled = 0; filled < n;) {
      const size_t start = static_cast<size_t>(draw.below(n - block + 1));
      for (size_t k = 0; k < block && filled < n; ++k) path[filled++] = returns[start + k];
    }
    double balance = start_balance;
    double peak = balance;
    double highest = std::max(balance, initial);
    double worst = 0.0;
    PathRules seen;
    size_t day = 0;
    int left_in_day = day_counts.empty() ? static_cast<int>(n) : day_counts[0];
    double day_start = balance;
    at[0][p] = 1.0;
    size_t slot = 1;
    for (size_t k = 0; k < n; ++k) {
      if (left_in_day == 0) {
        ++day;
        left_in_day = day < day_counts.size() ? day_counts[day] : static_cast<int>(n);
        day_start = balance;
      }
      --left_in_day;
      if (draw.unit() >= options.skip_share && balance > 0.0) {
        balance = std::max(0.0, balance * (1.0 + path[k]));
      }
      peak = std::max(peak, balance);
      highest = std::max(highest, balance);
      worst = std::max(worst, peak > 0.0 ? (peak - balance) / peak : 0.0);
      if (slot < slots.size() && slots[slot] == static_cast<int64_t>(k + 1)) at[slot++][p] = balance / start_balance;
      if (!rules) continue;
      if (rules->daily_loss && day_start - balance >= rules->daily_loss->limit.money(day_start)) {
        seen.daily_broken = true;
      }
      if (rules->total_loss) {
        const guard::TotalLossRule& rule = *rules->total_loss;
        const double limit = rule.limit.money(initial);
        double floor = initial - limit;
        if (rule.mode == guard::TotalLossMode::Trailing) {
          floor = highest - limit;
          if (rule.lock_at_initial) floor = std::min(floor, initial);
        }
        if (balance <= floor) seen.total_broken = true;
      }
      if (rules->profit_target && balance - initial >= rules->profit_target->money(initial)) {
        seen.target_reached = true;
      }
    }
    finals[p] = 100.0 * (balance / start_balance - 1.0);
    drawdowns[p] = 100.0 * worst;
    if (balance <= 0.0) ++ruined;
    daily_broken += seen.daily_broken;
    total_broken += seen.total_broken;
    target_reached += seen.target_reached;
  }

  out.return_percent = spread_of(std::move(finals));
  out.max_drawdown_percent = spread_of(std::move(drawdowns));
  out.ruin_share = static_cast<double>(ruined) / options.paths;
  out.band_trades = slots;
  out.bands.reserve(slots.size());
  for (auto& values : at) out.bands.push_back(spread_of(std::move(values)));
  if (rules) {
    const auto share = [&](int count) { return static_cast<double>(count) / options.paths; };
    if (rules->daily_loss) {
      out.rules.push_back({"daily_loss", share(daily_broken),
                           "sur les résultats clos de chaque jour : les pertes latentes d'un jour ne sont pas "
                           "connues d'un tirage"});
    }
    if (rules->total_loss) {
      out.rules.push_back({"total_loss", share(total_broken),
                           rules->total_loss->trailing_from == guard::TrailingFrom::Equity &&
                                   rules->total_loss->mode == guard::TotalLossMode::Trailing
                               ? "plus haut pris sur le solde après chaque trade (l'equity entre deux trades "
                                 "n'est pas connue d'un tirage)"
                               : ""});
    }
    if (rules->profit_target) out.rules.push_back({"profit_target", share(target_reached), ""});
  }
  return out;
}

MonteCarloResult monte_carlo(const TestResult& result, const MonteCarloOptions& options,
                             const std::optional<guard::Rules>& rules) {
  return monte_carlo(trade_returns(result), trades_per_day(result), result.start_balance, options, rules);
}

Json monte_carlo_json(const MonteCarloResult& r) {
  const auto spread = [](const Spread& s) {
    return Json{{"p5", round_half_even(s.p5, 4)}, {"p50", round_half_even(s.p50, 4)}, {"p95", round_half_even(s.p95, 4)}};
  };
  Json rules = Json::array();
  for (const RuleChance& c : r.rules) {
    rules.push_back({{"rule", c.rule}, {"chance", round_half_even(c.chance, 4)}, {"note", c.note}});
  }
  Json bands = Json::array();
  for (size_t i = 0; i < r.bands.size(); ++i) {
    Json band = spread(r.bands[i]);
    band["trades"] = r.band_trades[i];
    bands.push_back(band);
  }
  return Json{{"paths", r.options.paths},
              {"block", r.options.block},
              {"skip_percent", round_half_even(100.0 * r.options.skip_share, 4)},
              {"seed", r.options.seed},
              {"trades", r.trades},
              {"return_percent", spread(r.return_percent)},
              {"max_drawdown_percent", spread(r.max_drawdown_percent)},
              {"ruin_share", round_half_even(r.ruin_share, 4)},
              {"guard", rules},
              {"note", r.note},
              {"bands", bands}};
}

std::string monte_carlo_html(const MonteCarloResult& r, double start_balance) {
  std::string html = "<h2>Monte Carlo</h2>\n";
  if (!r.note.empty()) return html + "<p>" + r.note + "</p>\n";
  const auto percent = [](double v) { return format_fixed(v, 2) + " %"; };
  html += "<p>" + std::to_string(r.options.paths) + " tirages des " + std::to_string(r.trades) +
          " trades, par blocs de " + std::to_string(r.options.block) + " (les séries gardées), " +
          format_g(round_half_even(100.0 * r.options.skip_share, 2)) +
          " % des trades omis au hasard, chaque trade rejoué en part du solde, graine " + std::to_string(r.options.seed) +
          ".</p>\n<table><tr><th></th><th>5e centile</th><th>médiane</th><th>95e centile</th></tr>";
  html += "<tr><td>Rendement</td><td>" + percent(r.return_percent.p5) + "</td><td>" + percent(r.return_percent.p50) +
          "</td><td>" + percent(r.return_percent.p95) + "</td></tr>";
  html += "<tr><td>Drawdown maximal</td><td>" + percent(r.max_drawdown_percent.p5) + "</td><td>" +
          percent(r.max_drawdown_percent.p50) + "</td><td>" + percent(r.max_drawdown_percent.p95) + "</td></tr></table>\n";
  html += "<p>Le vingtième des tirages le plus mauvais finit à " + percent(r.return_percent.p5) +
          " ou moins, et un tirage sur vingt creuse un drawdown de " + percent(r.max_drawdown_percent.p95) +
          " ou plus. Comptes ruinés : " + percent(100.0 * r.ruin_share) + ".</p>\n";
  if (!r.rules.empty()) {
    html += "<table><tr><th>Règle de garde</th><th>Tirages</th><th>Remarque</th></tr>";
    for (const RuleChance& c : r.rules) {
      const std::string what = c.rule == "profit_target" ? "objectif atteint" : "limite dépassée";
      html += "<tr><td>" + c.rule + "</td><td>" + what + " : " + percent(100.0 * c.chance) + "</td><td>" + c.note +
              "</td></tr>";
    }
    html += "</table>\n";
  }
  if (r.bands.size() < 2) return html;
  // x is the number of trades, not time: a path's trades have no dates of their own.
  const double left = 70, w = 880, h = 220;
  double lo = r.bands.front().p5, hi = r.bands.front().p95;
  for (const Spread& s : r.bands) {
    lo = std::min(lo, s.p5);
    hi = std::max(hi, s.p95);
  }
  if (hi - lo < 1e-9) hi = lo + 1e-3;
  const double last = static_cast<double>(std::max<int64_t>(r.band_trades.back(), 1));
  char buf[96];
  const auto point = [&](size_t i, double value) {
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", left + static_cast<double>(r.band_trades[i]) / last * w,
                  h - (value - lo) / (hi - lo) * (h - 10) - 5);
    return std::string(buf);
  };
  std::string band, median;
  for (size_t i = 0; i < r.bands.size(); ++i) {
    band += point(i, r.bands[i].p95);
    median += point(i, r.bands[i].p50);
  }
  for (size_t i = r.bands.size(); i-- > 0;) band += point(i, r.bands[i].p5);
  html += "<svg viewBox=\"0 0 960 250\" class=\"curve\" role=\"img\" aria-label=\"Solde des tirages Monte Carlo "
          "après chaque trade : bande du 5e au 95e centile et médiane\">";
  html += "<polygon fill=\"#1f6feb\" fill-opacity=\"0.25\" stroke=\"none\" points=\"" + band + "\"/>";
  html += "<polyline fill=\"none\" stroke=\"#58a6ff\" stroke-width=\"1.5\" points=\"" + median + "\"/>";
  const auto label = [&](double x, double y, const std::string& text, const char* anchor) {
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"#8b949e\" font-size=\"11\">",
                  x, y, anchor);
    return std::string(buf) + text + "</text>";
  };
  html += label(left - 4, 14, format_fixed(hi * start_balance, 2), "end");
  html += label(left - 4, h, format_fixed(lo * start_balance, 2), "end");
  html += label(left + 6, 14, "Solde (5e-95e centile, médiane)", "start");
  html += label(left, h + 22, "0 trade", "start");
  html += label(left + w, h + 22, std::to_string(r.band_trades.back()) + " trades", "end");
  return html + "</svg>\n";
}

}  // namespace veltrano::tester
