// Report figures are rounded where a reader reads them (money to the cent, ratios and percentages to
// four decimals) and prices are kept as the terminal gave them, so the JSON reads as the page does.
#include "tester/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/calendar.h"
#include "common/file_read.h"
#include "common/format.h"
#include "common/resource_root.h"
#include "tester/metrics.h"
#include "tester/monte_carlo.h"

namespace veltrano::tester {
namespace {

double money(double v) { return round_half_even(v, 2); }
double ratio(double v) { return round_half_even(v, 4); }
Json optional_ratio(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(ratio(*v)) : Json(nullptr);
}
Json optional_money(const std::optional<double>& v) { return v ? Json(money(*v)) : Json(nullptr); }
Json optional_count(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json optional_seconds(const std::optional<double>& v) { return v ? Json(std::llround(*v)) : Json(nullptr); }

Json trade_figures_json(const TradeFigures& f) {
  return Json{{"trades", f.trades},
              {"wins", f.wins},
              {"losses", f.losses},
              {"net_profit", money(f.net_profit)},
              {"gross_profit", money(f.gross_profit)},
              {"gross_loss", money(f.gross_loss)},
              {"win_rate", ratio(f.win_rate)},
              {"profit_factor", optional_ratio(f.profit_factor)},
              {"expectancy", money(f.expectancy)},
              {"average_win", optional_money(f.average_win)},
              {"average_loss", optional_money(f.average_loss)},
              {"largest_win", optional_money(f.largest_win)},
              {"largest_loss", optional_money(f.largest_loss)},
              {"average_duration_seconds", optional_seconds(f.average_duration)},
              {"longest_duration_seconds", optional_count(f.longest_duration)},
              {"average_mae", optional_money(f.average_mae)},
              {"average_mfe", optional_money(f.average_mfe)}};
}

Json limits_json(const BrokerConfigFields& f) {
  return Json{{"max_risk_percent", f.max_risk_percent},
              {"daily_loss_percent", f.daily_loss_percent},
              {"max_auto_positions", f.max_auto_positions},
              {"max_auto_positions_per_symbol", f.max_auto_positions_per_symbol},
              {"max_daily_auto_trades", f.max_daily_auto_trades},
              {"auto_cooldown_minutes", f.auto_cooldown_minutes},
              {"max_auto_volume", f.max_auto_volume},
              {"break_even_r", f.break_even_r},
              {"max_consecutive_losses", f.max_consecutive_losses}};
}

constexpr const char* kCurrency = "USD";  // the test account's

// The stops in a fixed order, every one present, so that reports compare line by line.
constexpr const char* kStops[] = {"daily_loss",      "consecutive_losses", "margin_floor",
                                  "position_limits", "daily_trade_limit",  "cooldown"};

std::string escape_html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// JSON inside a script element: "</" would end the element early.
std::string script_safe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '<') {
      out += "\\u003c";
    } else {
      out += json[i];
    }
  }
  return out;
}

// The equity (above) and drawdown (below) curves on one time axis, in the account's currency.
std::string curve_svg(const TestResult& r) {
  if (r.curve.size() < 2) return "<p>Courbe indisponible : test trop court.</p>";
  const double left = 70, w = 880, h = 260, dh = 110, gap = 40;
  double lo = r.curve.front().equity, hi = lo, worst = 0;
  for (const auto& p : r.curve) {
    lo = std::min(lo, p.equity);
    hi = std::max(hi, p.equity);
    worst = std::max(worst, p.drawdown);
  }
  if (hi - lo < 1e-9) hi = lo + 1;
  const double t0 = static_cast<double>(r.curve.front().time);
  const double t1 = std::max(static_cast<double>(r.curve.back().time), t0 + 1);
  auto x_of = [&](double t) { return left + (t - t0) / (t1 - t0) * w; };
  std::string eq, dd;
  char buf[96];
  for (const auto& p : r.curve) {
    const double x = x_of(static_cast<double>(p.time));
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, h - (p.equity - lo) / (hi - lo) * (h - 10) - 5);
    eq += buf;
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, worst > 0 ? p.drawdown / worst * (dh - 5) : 0.0);
    dd += buf;
  }
  const double total = h + gap + dh + 24;
  std::snprintf(buf, sizeof buf, "<svg viewBox=\"0 0 960 %d\" class=\"curve\" role=\"img\" ", static_cast<int>(total));
  std::string svg = buf;
  svg += "aria-label=\"Equity et drawdown en " + std::string(kCurrency) + "\">";
  svg += "<polyline fill=\"none\" stroke=\"#3fb950\" stroke-width=\"1.5\" points=\"" + eq + "\"/>";
  svg += "<g transform=\"translate(0," + std::to_string(static_cast<int>(h + gap)) + ")\">";
  svg += "<polyline fill=\"none\" stroke=\"#f85149\" stroke-width=\"1\" points=\"" + dd + "\"/></g>";
  auto label = [&](double x, double y, const std::string& text, const char* anchor = "start") {
    std::snprintf(buf, sizeof buf, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"#8b949e\" font-size=\"11\">", x, y,
                  anchor);
    return std::string(buf) + escape_html(text) + "</text>";
  };
  svg += label(left + 6, 14, std::string("Equity (") + kCurrency + ")");
  svg += label(left - 4, 14, format_fixed(hi, 2), "end");
  svg += label(left - 4, h, format_fixed(lo, 2), "end");
  svg += label(left + 6, h + gap - 6, std::string("Drawdown (") + kCurrency + ", pire " + format_fixed(worst, 2) + ")");
  // The time axis: six dates (UTC) evenly spread over the test.
  const double axis = h + gap + dh + 18;
  for (int k = 0; k <= 5; ++k) {
    const double t = t0 + (t1 - t0) * k / 5.0;
    const std::string when = iso_utc(static_cast<int64_t>(t)).substr(0, (t1 - t0) <= 3 * 86400 ? 16 : 10);
    std::snprintf(buf, sizeof buf, "<line x1=\"%.1f\" x2=\"%.1f\" y1=\"0\" y2=\"%.1f\" stroke=\"#1f2a3a\"/>", x_of(t), x_of(t),
                  axis - 12);
    svg += buf;
    svg += label(x_of(t), axis, when, k == 0 ? "start" : k == 5 ? "end" : "middle");
  }
  return svg + "</svg>";
}

// The library's own text cannot hold a closing script tag, or the page would end it early.
std::string script_safe_library(std::string text) {
  for (size_t at = text.find("</script"); at != std::string::npos; at = text.find("</script", at + 2)) {
    text.replace(at, 2, "<\\/");
  }
  return text;
}

// The news blackout's part of the report, when it was on.
Json news_json(const TestResult& r) {
  return Json{{"settings", news_blackout_to_json(r.options.news_blackout)},
              {"calendar", r.news.calendar ? "scenario" : "none"},
              {"events", r.news.events},
              {"paused_cycles", r.news.paused_cycles},
              {"note", r.news.note}};
}

}  // namespace

std::string iso_utc(int64_t seconds) {
  const int64_t days = floor_div(seconds, 86400);
  const int64_t rem = seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02lld:%02lld:%02lldZ", static_cast<long long>(date.year), date.month,
                date.day, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return text;
}

Json guard_json(const TestResult& r) {
  Json rules = Json::array();
  for (const GuardRuleReport& g : r.guard) {
    auto day = [](const std::string& d) { return d.empty() ? Json(nullptr) : Json(d); };
    rules.push_back(Json{{"rule", g.rule},
                         {"limit", money(g.limit)},
                         {"worst_left", money(g.worst_left)},
                         {"worst_day", day(g.worst_day)},
                         {"fired_day", day(g.fired_day)},
                         {"ended_day", day(g.ended_day)},
                         {"reason", g.reason}});
  }
  bool ended = false;
  for (const GuardRuleReport& g : r.guard) ended = ended || !g.ended_day.empty();
  return Json{{"rules", std::move(rules)}, {"halts", r.guard_halts}, {"account_ended", ended}};
}

Json report_json(const TestResult& r, const MonteCarloResult* monte_carlo) {
  const TestOptions& o = r.options;
  const Figures f = compute_figures(r);
  Json test{{"mode", mode_name(o.mode)},
            {"source", source_name(o.source)},
            {"symbols", r.symbols},
            {"from", iso_utc(r.start)},
            {"to", iso_utc(r.end)},
            {"tz", o.tz},
            {"balance", o.balance},
            {"currency", kCurrency},
            {"leverage", o.leverage},
            {"interval", o.mode == Mode::Auto ? Json(o.interval) : Json(nullptr)},
            {"refresh", refresh_seconds(o)},
            {"seed", o.source == Source::Generated ? Json(o.seed) : Json(nullptr)},
            {"server_offset_hours", o.source == Source::History ? Json(static_cast<double>(o.server_offset_seconds) / 3600.0)
                                                               : Json(nullptr)},
            {"settings", limits_json(o.limits)},
            {"cancelled", r.cancelled}};
  // Only a test that manages its positions says how: the reports of the others stay as they were.
  const ManageOptions& m = o.manage;
  if (m.any()) {
    test["management"] = Json{{"trailing_points", m.trailing_points},   {"trailing_start_r", m.trailing_start_r},
                              {"trailing_step", m.trailing_step},       {"break_even_r", m.break_even_r},
                              {"break_even_offset", m.break_even_offset}, {"scale_out_percent", m.scale_out_percent},
                              {"scale_out_r", m.scale_out_r},           {"scale_out_break_even", m.scale_out_break_even}};
  }
  Json figures{{"net_profit", money(f.net_profit)},
               {"return_percent", ratio(f.return_percent)},
               {"max_drawdown", money(f.max_drawdown)},
               {"max_drawdown_percent", ratio(f.max_drawdown_percent)},
               {"win_rate", ratio(f.win_rate)},
               {"profit_factor", optional_ratio(f.profit_factor)},
               {"expectancy", money(f.expectancy)},
               {"sharpe", optional_ratio(f.sharpe)},
               {"sortino", optional_ratio(f.sortino)},
               {"trades", f.trades},
               {"wins", f.wins},
               {"losses", f.losses},
               {"longest_losing_run", f.longest_losing_run},
               {"exposure_percent", ratio(f.exposure_percent)},
               {"recovery_factor", optional_ratio(f.recovery_factor)},
               {"cagr_percent", optional_ratio(f.cagr_percent)},
               {"gross_profit", money(f.all.gross_profit)},
               {"gross_loss", money(f.all.gross_loss)},
               {"average_win", optional_money(f.all.average_win)},
               {"average_loss", optional_money(f.all.average_loss)},
               {"largest_win", optional_money(f.all.largest_win)},
               {"largest_loss", optional_money(f.all.largest_loss)},
               {"average_duration_seconds", optional_seconds(f.all.average_duration)},
               {"longest_duration_seconds", optional_count(f.all.longest_duration)},
               {"average_mae", optional_money(f.all.average_mae)},
               {"average_mfe", optional_money(f.all.average_mfe)},
               {"start_balance", money(r.start_balance)},
               {"end_balance", money(r.end_balance)},
               {"end_equity", money(r.end_equity)}};
  Json stops = Json::object();
  for (const char* name : kStops) {
    const auto fired = r.stops_fired.find(name);
    const auto cycles = r.stop_cycles.find(name);
    stops[name] = Json{{"fired", fired == r.stops_fired.end() ? 0 : fired->second},
                       {"cycles", cycles == r.stop_cycles.end() ? 0 : cycles->second}};
  }
  Json states = Json::object();
  for (const auto& [state, count] : r.states) states[state] = count;
  if (m.any()) {
    // With management, how the trades ended: the trailing stop's and the scale-outs' share of them.
    std::map<std::string, int64_t> exits;
    for (const Trade& t : r.trades) ++exits[t.exit_reason];
    Json by_exit = Json::object();
    for (const auto& [reason, count] : exits) by_exit[reason] = count;
    figures["exits"] = std::move(by_exit);
  }
  Json trades = Json::array();
  for (const Trade& t : r.trades) {
    trades.push_back(Json{{"position", t.position},
                          {"symbol", t.symbol},
                          {"side", t.side},
                          {"volume", t.volume},
                          {"open_time", iso_utc(t.open_time)},
                          {"close_time", iso_utc(t.close_time)},
                          {"entry", t.entry},
                          {"exit", t.exit},
                          {"initial_stop", t.initial_stop},
                          {"stop", t.stop},
                          {"target", t.target},
                          {"profit", money(t.profit)},
                          {"exit_reason", t.exit_reason},
                          {"duration_seconds", t.close_time - t.open_time},
                          {"mae", money(t.mae)},
                          {"mfe", money(t.mfe)}});
  }
  Json days = Json::array();
  for (const DayResult& d : r.days) {
    days.push_back(Json{{"date", d.date}, {"equity", money(d.equity)}, {"return", round_half_even(d.daily_return, 8)}});
  }
  Json curve = Json::array();
  for (const EquityPoint& p : r.curve) curve.push_back(Json::array({p.time, money(p.equity), money(p.drawdown)}));
  Json sides{{"BUY", trade_figures_json(f.buys)}, {"SELL", trade_figures_json(f.sells)}};
  Json by_symbol = Json::array();
  for (const auto& [symbol, figures_of] : f.by_symbol) {
    Json entry{{"symbol", symbol}};
    entry.update(trade_figures_json(figures_of));
    by_symbol.push_back(entry);
  }
  Json months = Json::array();
  for (const MonthResult& m : f.months) {
    months.push_back(Json{{"month", m.month}, {"equity", money(m.equity)}, {"return", round_half_even(m.monthly_return, 8)}});
  }
  Json report{{"test", test},          {"warnings", r.warnings},    {"figures", figures},
              {"by_side", sides},      {"by_symbol", by_symbol},     {"monthly_returns", months},
              {"money_management", stops}, {"cycles", r.cycles},    {"states", states},
              {"trades", trades},      {"days", days},              {"equity_curve", curve}};
  // Only with the guard on: a report without it stays as it always was.
  if (r.guard_on) report["guard"] = guard_json(r);
  if (monte_carlo) report["monte_carlo"] = monte_carlo_json(*monte_carlo);
  // Only a test that asked for the blackout says what it did: the reports of every other test stay as
  // they were.
  if (r.news.enabled) report["news_blackout"] = news_json(r);
  return report;
}

std::string report_json_text(const TestResult& result, const MonteCarloResult* monte_carlo) {
  return report_json(result, monte_carlo).dump(2) + "\n";
}

namespace {

std::string shown(const Json& value, const char* unit = "") {
  if (value.is_null()) return "-";
  std::string text = value.is_number_float() ? format_repr(value.get<double>()) : value.dump();
  if (value.is_string()) text = value.get<std::string>();
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return escape_html(text) + unit;
}

std::string duration_text(const Json& seconds) {
  if (seconds.is_null()) return "-";
  const auto s = static_cast<long long>(seconds.get<int64_t>());
  char text[64];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%lld j %02lld h", s / 86400, s / 3600 % 24);
  } else if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
  }
  return text;
}

std::string row(const std::string& label, const std::string& value) {
  return "<tr><th>" + label + "</th><td>" + value + "</td></tr>";
}

// The figures of a group of trades, one column per group.
std::string groups_table(const std::vector<std::pair<std::string, const Json*>>& groups) {
  const struct {
    const char* key;
    const char* label;
    int kind;  // 0 plain, 1 percent, 2 duration
  } lines[] = {{"trades", "Trades", 0},
               {"wins", "Gagnants", 0},
               {"losses", "Perdants", 0},
               {"net_profit", "Profit net", 0},
               {"win_rate", "Taux de réussite", 1},
               {"profit_factor", "Facteur de profit", 0},
               {"expectancy", "Espérance par trade", 0},
               {"average_win", "Gain moyen", 0},
               {"average_loss", "Perte moyenne", 0},
               {"largest_win", "Plus gros gain", 0},
               {"largest_loss", "Plus grosse perte", 0},
               {"average_duration_seconds", "Durée moyenne", 2},
               {"longest_duration_seconds", "Durée la plus longue", 2},
               {"average_mae", "MAE moyenne (pire latent)", 0},
               {"average_mfe", "MFE moyenne (meilleur latent)", 0}};
  std::string html = "<table><tr><th></th>";
  for (const auto& [name, figures] : groups) html += "<th>" + escape_html(name) + "</th>";
  html += "</tr>";
  for (const auto& line : lines) {
    html += "<tr><th>" + std::string(line.label) + "</th>";
    for (const auto& [name, figures] : groups) {
      const Json& v = (*figures)[line.key];
      html += "<td>" + (line.kind == 2 ? duration_text(v) : shown(v, line.kind == 1 ? " %" : "")) + "</td>";
    }
    html += "</tr>";
  }
  return html + "</table>\n";
}

std::string percent_of(double fraction) { return format_fixed(100.0 * fraction, 2) + " %"; }

}  // namespace

std::string report_html(const TestResult& r, const std::optional<std::string>& chart_library,
                        const MonteCarloResult* monte_carlo) {
  const Json report = report_json(r, monte_carlo);
  const Json& f = report["figures"];
  const Json& t = report["test"];
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Veltrano - rapport du testeur</title>\n"
      "<style>body{background:#030a17;color:#e6edf3;font:14px system-ui,sans-serif;margin:24px}"
      "h1,h2{font-weight:600}table{border-collapse:collapse;margin:8px 0}th,td{padding:3px 10px;text-align:left;"
      "border-bottom:1px solid #1f2a3a}th{color:#8b949e;font-weight:500}.curve{width:100%;max-width:960px;"
      "background:#07121f}#chart{width:100%;max-width:960px;height:420px}.pos{color:#3fb950}.neg{color:#f85149}"
      ".warn{border:1px solid #d29922;color:#d29922;padding:8px 12px;max-width:940px}"
      "</style></head><body>\n";
  std::string symbols;
  for (const auto& sym : t["symbols"]) symbols += (symbols.empty() ? "" : ", ") + sym.get<std::string>();
  const bool strategy = t["mode"] == "strategy";
  html += "<h1>Rapport du testeur</h1>\n<p>Mode " + std::string(strategy ? "stratégie" : "AUTO") + " | " +
          escape_html(symbols) + " | du " + t["from"].get<std::string>() + " au " + t["to"].get<std::string>() +
          " | fuseau " + escape_html(t["tz"].get<std::string>()) + (r.cancelled ? " | test annulé" : "") + "</p>\n";
  for (const auto& warning : r.warnings) html += "<p class=\"warn\">Avertissement : " + escape_html(warning) + "</p>\n";
  if (r.news.enabled) {
    html += "<p>Blackout des annonces : " + std::to_string(r.news.events) + " événement(s) au calendrier, " +
            std::to_string(r.news.paused_cycles) + " cycle(s) AUTO en pause" +
            (r.news.note.empty() ? "" : " ; " + escape_html(r.news.note)) + "</p>\n";
  }

  const std::string currency = std::string(" ") + kCurrency;
  html += "<h2>Résultats</h2><table>";
  html += row("Profit net", shown(f["net_profit"]) + currency) + row("Rendement", shown(f["return_percent"], " %")) +
          row("Croissance annuelle composée (CAGR)", shown(f["cagr_percent"], " %")) +
          row("Drawdown maximal", shown(f["max_drawdown"]) + currency) +
          row("Drawdown maximal (%)", shown(f["max_drawdown_percent"], " %")) +
          row("Facteur de récupération", shown(f["recovery_factor"])) + row("Trades", shown(f["trades"])) +
          row("Taux de réussite", shown(f["win_rate"], " %")) + row("Facteur de profit", shown(f["profit_factor"])) +
          row("Espérance par trade", shown(f["expectancy"]) + currency) + row("Sharpe", shown(f["sharpe"])) +
          row("Sortino", shown(f["sortino"])) + row("Plus longue série de pertes", shown(f["longest_losing_run"])) +
          row("Exposition", shown(f["exposure_percent"], " %")) +
          row("Solde de départ", shown(f["start_balance"]) + currency) +
          row("Solde final", shown(f["end_balance"]) + currency) + row("Equity finale", shown(f["end_equity"]) + currency);
  html += "</table>\n";

  html += "<h2>Paramètres</h2><table>";
  html += row("Mode", strategy ? "stratégie (à chaque clôture M1)" : "AUTO") +
          row("Source des prix", escape_html(t["source"].get<std::string>())) + row("Symboles", escape_html(symbols)) +
          row("Période", t["from"].get<std::string>() + " → " + t["to"].get<std::string>()) +
          row("Fuseau du jour de trading", escape_html(t["tz"].get<std::string>())) +
          row("Solde de départ", shown(t["balance"]) + currency) + row("Effet de levier", "1:" + shown(t["leverage"])) +
          row("Intervalle AUTO (s)", shown(t["interval"])) + row("Rafraîchissement (s)", shown(t["refresh"])) +
          row("Graine", shown(t["seed"])) + row("Décalage du serveur (h)", shown(t["server_offset_hours"]));
  for (const auto& [key, value] : t["settings"].items()) html += row(escape_html(key), shown(value));
  html += "</table>\n";

  if (r.guard_on) {
    const Json& g = report["guard"];
    html += "<h2>Garde du compte</h2><p>" +
            std::string(g["account_ended"].get<bool>() ? "Une limite aurait mis fin au compte." : "Aucune limite franchie.") +
            " Arrêts du garde : " + shown(g["halts"]) + ".</p><table><tr><th>Règle</th><th>Limite</th>"
            "<th>Pire marge</th><th>Le</th><th>Déclenchée le</th><th>Fin du compte le</th></tr>";
    for (const auto& rule : g["rules"]) {
      auto day = [](const Json& d) { return d.is_null() ? std::string("-") : d.get<std::string>(); };
      html += "<tr><td>" + escape_html(rule["rule"].get<std::string>()) + "</td><td>" + shown(rule["limit"]) +
              "</td><td>" + shown(rule["worst_left"]) + "</td><td>" + day(rule["worst_day"]) + "</td><td>" +
              day(rule["fired_day"]) + "</td><td>" + day(rule["ended_day"]) + "</td></tr>";
    }
    html += "</table>\n";
  }

  html += "<h2>Equity et drawdown</h2>\n" + curve_svg(r) + "\n";
  if (monte_carlo) html += monte_carlo_html(*monte_carlo, r.start_balance);

  html += "<h2>Rendements mensuels</h2>";
  if (report["monthly_returns"].empty()) {
    html += "<p>Aucun mois complet ou entamé.</p>\n";
  } else {
    html += "<table><tr><th>Mois</th><th>Equity de fin</th><th>Rendement</th></tr>";
    for (const auto& m : report["monthly_returns"]) {
      const double change = m["return"].get<double>();
      html += "<tr><td>" + m["month"].get<std::string>() + "</td><td>" + shown(m["equity"]) + currency +
              "</td><td class=\"" + (change < 0 ? "neg" : "pos") + "\">" + percent_of(change) + "</td></tr>";
    }
    html += "</table>\n";
  }

  html += "<h2>Achats et ventes</h2>\n" +
          groups_table({{"Tous", &report["figures"]}, {"Achats", &report["by_side"]["BUY"]},
                        {"Ventes", &report["by_side"]["SELL"]}});
  html += "<h2>Par symbole</h2>\n";
  std::vector<std::pair<std::string, const Json*>> per_symbol;
  for (const auto& entry : report["by_symbol"]) per_symbol.emplace_back(entry["symbol"].get<std::string>(), &entry);
  html += groups_table(per_symbol);

  html += "<h2>Arrêts du money management</h2><table><tr><th>Arrêt</th><th>Déclenchements</th><th>Cycles</th></tr>";
  for (const auto& [name, v] : report["money_management"].items()) {
    html += "<tr><td>" + name + "</td><td>" + v["fired"].dump() + "</td><td>" + v["cycles"].dump() + "</td></tr>";
  }
  html += "</table>\n<h2>États AUTO (pourquoi AUTO a tradé ou non)</h2><table><tr><th>État après le cycle</th>"
          "<th>Cycles</th></tr>";
  for (const auto& [state, count] : report["states"].items()) {
    html += "<tr><td>" + escape_html(state) + "</td><td>" + count.dump() + "</td></tr>";
  }
  html += "<tr><th>Total</th><td>" + report["cycles"].dump() + "</td></tr></table>\n";

  html += "<h2>Graphique</h2>\n";
  bool any_chart = false;
  for (const auto& [symbol, bars] : r.charts) any_chart = any_chart || !bars.empty();
  if (chart_library && any_chart) {
    const int64_t span = 60LL * r.chart_timeframe_minutes;
    Json charts = Json::object();
    for (const std::string& symbol : r.symbols) {
      const auto found = r.charts.find(symbol);
      if (found == r.charts.end() || found->second.empty()) continue;
      Json candles = Json::array();
      for (const auto& c : found->second) {
        candles.push_back(Json{{"time", static_cast<int64_t>(c[0])}, {"open", c[1]}, {"high", c[2]}, {"low", c[3]},
                               {"close", c[4]}});
      }
      Json markers = Json::array();
      for (const Trade& tr : r.trades) {
        if (tr.symbol != symbol) continue;
        const bool buy = tr.side == "BUY";
        markers.push_back(Json{{"time", tr.open_time / span * span}, {"position", buy ? "belowBar" : "aboveBar"},
                               {"color", buy ? "#3fb950" : "#f85149"}, {"shape", buy ? "arrowUp" : "arrowDown"},
                               {"text", tr.side}});
        markers.push_back(Json{{"time", tr.close_time / span * span}, {"position", buy ? "aboveBar" : "belowBar"},
                               {"color", "#8b949e"}, {"shape", "circle"}, {"text", tr.exit_reason}});
      }
      std::stable_sort(markers.begin(), markers.end(),
                       [](const Json& a, const Json& b) { return a["time"].get<int64_t>() < b["time"].get<int64_t>(); });
      charts[symbol] = Json{{"candles", candles}, {"markers", markers}};
    }
    html += "<p><label>Symbole <select id=\"symbol\">";
    for (const auto& [symbol, unused] : charts.items()) {
      html += "<option value=\"" + escape_html(symbol) + "\">" + escape_html(symbol) + "</option>";
    }
    html += "</select></label> bougies de " + std::to_string(r.chart_timeframe_minutes) +
            " min (UTC), entrées et sorties des trades, sur toute la durée du test.</p><div id=\"chart\"></div>\n<script>" +
            *chart_library + "</script>\n<script>(function(){var charts=" + script_safe(charts.dump()) +
            ";var L=LightweightCharts;var box=document.getElementById('chart');"
            "var chart=L.createChart(box,{width:box.clientWidth||960,height:420,layout:{background:{color:'#07121f'},"
            "textColor:'#e6edf3'},grid:{vertLines:{color:'#1f2a3a'},horzLines:{color:'#1f2a3a'}},"
            "timeScale:{timeVisible:true,minBarSpacing:0.001}});"
            "var s=L.CandlestickSeries&&chart.addSeries?chart.addSeries(L.CandlestickSeries):chart.addCandlestickSeries();"
            "var m=L.createSeriesMarkers?L.createSeriesMarkers(s,[]):null;"
            "function show(name){var c=charts[name];s.setData(c.candles);if(m)m.setMarkers(c.markers);"
            "else s.setMarkers(c.markers);chart.timeScale().fitContent();}"
            "var pick=document.getElementById('symbol');pick.addEventListener('change',function(){show(pick.value);});"
            "show(pick.value);})();</script>\n";
  } else if (!any_chart) {
    html += "<p>Graphique des bougies indisponible : aucune bougie dans la période du test.</p>\n";
  } else {
    html += "<p>Graphique des bougies indisponible (bibliothèque lightweight-charts introuvable : réinstallez le "
            "programme ou lancez scripts/setup).</p>\n";
  }

  html += "<h2>Trades</h2><table><tr><th>Ouverture</th><th>Fermeture</th><th>Durée</th><th>Symbole</th><th>Sens</th>"
          "<th>Volume</th><th>Entrée</th><th>Sortie</th><th>Stop</th><th>Objectif</th><th>MAE</th><th>MFE</th>"
          "<th>Profit</th><th>Sortie par</th></tr>\n";
  for (const auto& tr : report["trades"]) {
    const double profit = tr["profit"].get<double>();
    html += "<tr><td>" + tr["open_time"].get<std::string>() + "</td><td>" + tr["close_time"].get<std::string>() +
            "</td><td>" + duration_text(tr["duration_seconds"]) + "</td><td>" +
            escape_html(tr["symbol"].get<std::string>()) + "</td><td>" + tr["side"].get<std::string>() + "</td><td>" +
            format_g(tr["volume"].get<double>()) + "</td><td>" + format_repr(tr["entry"].get<double>()) + "</td><td>" +
            format_repr(tr["exit"].get<double>()) + "</td><td>" + format_repr(tr["stop"].get<double>()) + "</td><td>" +
            format_repr(tr["target"].get<double>()) + "</td><td>" + format_fixed(tr["mae"].get<double>(), 2) +
            "</td><td>" + format_fixed(tr["mfe"].get<double>(), 2) + "</td><td class=\"" + (profit < 0 ? "neg" : "pos") +
            "\">" + format_fixed(profit, 2) + "</td><td>" + tr["exit_reason"].get<std::string>() + "</td></tr>\n";
  }
  html += "</table>\n<script type=\"application/json\" id=\"report\">" + script_safe(report.dump()) +
          "</script>\n</body></html>\n";
  return html;
}

std::optional<std::string> find_chart_library() {
  namespace fs = std::filesystem;
  const fs::path vendored = fs::path("web") / "v3" / "vendor" / "lightweight-charts.standalone.production.js";
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("VELTRANO_CHART_LIBRARY"); env && *env) candidates.emplace_back(env);
  // Where the program finds its page: beside it (the Windows zip), the installed data folder, or the
  // project it was built from, where the build copies the file from the project's npm folder.
  const fs::path root = resource_root();
  candidates.push_back(root / vendored);
  candidates.push_back(root / "web" / "node_modules" / "lightweight-charts" / "dist" /
                       "lightweight-charts.standalone.production.js");
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    try {
      std::string text = read_regular_file(file, 8u << 20, file.string());
      if (!text.empty()) return script_safe_library(std::move(text));
    } catch (const std::exception&) {
      continue;  // too large or unreadable: the next place may hold it
    }
  }
  return std::nullopt;
}

}  // namespace veltrano::tester
