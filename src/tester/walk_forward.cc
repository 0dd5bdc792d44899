#include "tester/walk_forward.h"

#include <cmath>

#include "common/error.h"
#include "common/format.h"
#include "tester/report.h"

namespace veltrano::tester {
namespace {

constexpr int64_t kDay = 86400;
constexpr int kMaxWindowDays = 3660;

Json optional_figure(const std::optional<double>& v) { return v ? Json(round_half_even(*v, 4)) : Json(nullptr); }

std::string percent_text(const std::optional<double>& v) { return v ? format_fixed(*v, 2) + " %" : "-"; }

}  // namespace

std::vector<WalkForwardWindow> walk_forward_windows(int64_t from, int64_t to, const WalkForwardOptions& o) {
  if (o.in_sample_days < 1 || o.in_sample_days > kMaxWindowDays) {
    throw Error("walk_forward.in_sample_days doit etre un entier entre 1 et " + std::to_string(kMaxWindowDays) +
                " (recu " + std::to_string(o.in_sample_days) + ")");
  }
  if (o.out_of_sample_days < 1 || o.out_of_sample_days > kMaxWindowDays) {
    throw Error("walk_forward.out_of_sample_days doit etre un entier entre 1 et " + std::to_string(kMaxWindowDays) +
                " (recu " + std::to_string(o.out_of_sample_days) + ")");
  }
  const int64_t in = o.in_sample_days * kDay;
  const int64_t out = o.out_of_sample_days * kDay;
  std::vector<WalkForwardWindow> windows;
  for (int64_t k = 0;; ++k) {
    WalkForwardWindow w;
    w.in_to = from + in + k * out;
    w.in_from = o.anchored ? from : w.in_to - in;
    w.out_from = w.in_to;
    w.out_to = w.out_from + out;
    if (w.out_to > to) break;
    windows.push_back(w);
  }
  if (windows.empty()) {
    throw Error("walk_forward: la periode de " + format_g(static_cast<double>(to - from) / kDay) +
                " jour(s) ne contient pas une fenetre de " + std::to_string(o.in_sample_days) + " + " +
                std::to_string(o.out_of_sample_days) + " jours");
  }
  return windows;
}

std::optional<double> annualised_percent(double percent, double days) {
  const double growth = 1.0 + percent / 100.0;
  if (!(days > 0.0) || !(growth > 0.0)) return std::nullopt;
  return 100.0 * (std::pow(growth, 365.0 / days) - 1.0);
}

WalkForwardResult walk_forward(const std::vector<WalkForwardWindow>& windows, const WalkForwardOptions& options,
                               double start_balance, const InSampleSearch& search, const OutOfSampleTest& test) {
  WalkForwardResult out;
  out.options = options;
  out.start_balance = start_balance;
  double scale = 1.0;  // the stitched curve's balance over the start, where the last window ended
  double in_sum = 0.0;
  int in_count = 0;
  double out_days = 0.0;
  bool any_not_found = false;
  for (const WalkForwardWindow& w : windows) {
    WalkForwardWindowResult r;
    r.window = w;
    r.choice = search(w);
    r.in_annual_percent = annualised_percent(r.choice.return_percent, static_cast<double>(w.in_to - w.in_from) / kDay);
    if (!r.choice.found) {
      any_not_found = true;
      out.windows.push_back(r);
      continue;
    }
    const TestResult oos = test(w, r.choice.parameters);
    const double days = static_cast<double>(w.out_to - w.out_from) / kDay;
    const double base = oos.start_balance > 0.0 ? oos.start_balance : start_balance;
    const double end = oos.curve.empty() ? base : oos.curve.back().equity;
    r.out_return_percent = 100.0 * (end / base - 1.0);
    r.out_trades = static_cast<int64_t>(oos.trades.size());
    r.out_annual_percent = annualised_percent(r.out_return_percent, days);
    if (r.in_annual_percent && *r.in_annual_percent > 0.0 && r.out_annual_percent) {
      r.efficiency = *r.out_annual_percent / *r.in_annual_percent;
    }
    if (r.in_annual_percent) {
      in_sum += *r.in_annual_percent;
      ++in_count;
    }
    for (const EquityPoint& p : oos.curve) {
      EquityPoint s = p;
      s.equity = start_balance * scale * (p.equity / base);
      s.drawdown = start_balance * scale * (p.drawdown / base);
      out.stitched.push_back(s);
    }
    scale *= end / base;
    out_days += days;
    out.windows.push_back(r);
  }
  out.out_return_percent = 100.0 * (scale - 1.0);
  out.out_annual_percent = annualised_percent(out.out_return_percent, out_days);
  if (in_count > 0) out.in_annual_percent = in_sum / in_count;
  if (out.in_annual_percent && *out.in_annual_percent > 0.0 && out.out_annual_percent) {
    out.efficiency = *out.out_annual_percent / *out.in_annual_percent;
  } else if (out.in_annual_percent) {
    out.note = "efficacité non définie : le rendement annualisé en échantillon n'est pas positif";
  }
  if (any_not_found) {
    out.note += std::string(out.note.empty() ? "" : "; ") +
                "au moins une fenêtre sans jeu respectant les contraintes : elle n'est pas testée hors échantillon";
  }
  return out;
}

Json walk_forward_json(const WalkForwardResult& r) {
  Json windows = Json::array();
  for (const WalkForwardWindowResult& w : r.windows) {
    windows.push_back(Json{{"in_sample", {{"from", iso_utc(w.window.in_from)}, {"to", iso_utc(w.window.in_to)}}},
                           {"out_of_sample", {{"from", iso_utc(w.window.out_from)}, {"to", iso_utc(w.window.out_to)}}},
                           {"found", w.choice.found},
                           {"parameters", w.choice.parameters},
                           {"in_return_percent", round_half_even(w.choice.return_percent, 4)},
                           {"in_annual_percent", optional_figure(w.in_annual_percent)},
                           {"out_return_percent", w.choice.found ? Json(round_half_even(w.out_return_percent, 4)) : Json(nullptr)},
                           {"out_annual_percent", optional_figure(w.out_annual_percent)},
                           {"out_trades", w.out_trades},
                           {"efficiency", optional_figure(w.efficiency)}});
  }
  Json curve = Json::array();
  for (const EquityPoint& p : r.stitched) {
    curve.push_back(Json::array({p.time, round_half_even(p.equity, 2), round_half_even(p.drawdown, 2)}));
  }
  return Json{{"in_sample_days", r.options.in_sample_days},
              {"out_of_sample_days", r.options.out_of_sample_days},
              {"anchored", r.options.anchored},
              {"windows", windows},
              {"out_return_percent", round_half_even(r.out_return_percent, 4)},
              {"out_annual_percent", optional_figure(r.out_annual_percent)},
              {"in_annual_percent", optional_figure(r.in_annual_percent)},
              {"efficiency", optional_figure(r.efficiency)},
              {"note", r.note},
              {"stitched_curve", curve}};
}

std::string walk_forward_html(const WalkForwardResult& r) {
  std::string html = "<h2>Walk-forward</h2>\n<p>Fenêtres " + std::string(r.options.anchored ? "ancrées" : "glissantes") +
                     " : " + std::to_string(r.options.in_sample_days) + " jours en échantillon, " +
                     std::to_string(r.options.out_of_sample_days) +
                     " jours hors échantillon. Le meilleur jeu de chaque fenêtre est testé sur la suivante.</p>\n";
  html += "<table><tr><th>En échantillon</th><th>Hors échantillon</th><th>Jeu choisi</th><th>Rendement en éch.</th>"
          "<th>Rendement hors éch.</th><th>Trades hors éch.</th><th>Efficacité</th></tr>";
  for (const WalkForwardWindowResult& w : r.windows) {
    std::string set;
    for (const auto& [name, value] : w.choice.parameters.items()) {
      set += (set.empty() ? "" : ", ") + name + " = " + value.dump();
    }
    html += "<tr><td>" + iso_utc(w.window.in_from).substr(0, 10) + " → " + iso_utc(w.window.in_to).substr(0, 10) +
            "</td><td>" + iso_utc(w.window.out_from).substr(0, 10) + " → " + iso_utc(w.window.out_to).substr(0, 10) +
            "</td><td>" + (w.choice.found ? set : "aucun jeu ne respecte les contraintes") + "</td><td>" +
            format_fixed(w.choice.return_percent, 2) + " %</td><td>" +
            (w.choice.found ? format_fixed(w.out_return_percent, 2) + " %" : "-") + "</td><td>" +
            std::to_string(w.out_trades) + "</td><td>" +
            (w.efficiency ? format_fixed(*w.efficiency, 2) : "-") + "</td></tr>";
  }
  html += "</table>\n<p>Hors échantillon, bout à bout : " + format_fixed(r.out_return_percent, 2) +
          " % (annualisé " + percent_text(r.out_annual_percent) + ") ; en échantillon, annualisé en moyenne " +
          percent_text(r.in_annual_percent) + ". Efficacité du walk-forward (annualisé hors échantillon sur en " +
          "échantillon) : " + (r.efficiency ? format_fixed(*r.efficiency, 2) : "-") + ".</p>\n";
  if (r.efficiency && *r.efficiency < 0.5) {
    html += "<p class=\"warn\">Hors échantillon, les réglages rendent moins de la moitié de ce qu'ils rendaient sur "
            "les données où ils ont été choisis : signe de sur-optimisation.</p>\n";
  }
  if (!r.note.empty()) html += "<p>" + r.note + "</p>\n";
  return html;
}

}  // namespace veltrano::tester
