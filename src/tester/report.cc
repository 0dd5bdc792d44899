// Report figures are rounded where a reader reads them (money to the cent, ratios and percentages to
// four decimals) and prices are kept as the terminal gave them, so the JSON reads as the page does.
#include "tester/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/format.h"
#include "tester/metrics.h"

namespace veltrano::tester {
namespace {

double money(double v) { return round_half_even(v, 2); }
double ratio(double v) { return round_half_even(v, 4); }
Json optional_ratio(const std::optional<double>& v) { return v ? Json(ratio(*v)) : Json(nullptr); }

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

std::string curve_svg(const TestResult& r) {
  if (r.curve.size() < 2) return "<p>Courbe indisponible: test trop court.</p>";
  const double w = 960, h = 260, dh = 110;
  double lo = r.curve.front().equity, hi = lo, worst = 0;
  for (const auto& p : r.curve) {
    lo = std::min(lo, p.equity);
    hi = std::max(hi, p.equity);
    worst = std::max(worst, p.drawdown);
  }
  if (hi - lo < 1e-9) hi = lo + 1;
  const double t0 = static_cast<double>(r.curve.front().time);
  const double t1 = std::max(static_cast<double>(r.curve.back().time), t0 + 1);
  std::string eq, dd;
  char buf[64];
  for (const auto& p : r.curve) {
    const double x = (static_cast<double>(p.time) - t0) / (t1 - t0) * w;
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, h - (p.equity - lo) / (hi - lo) * (h - 10) - 5);
    eq += buf;
    std::snprintf(buf, sizeof buf, "%.1f,%.1f ", x, worst > 0 ? p.drawdown / worst * (dh - 5) : 0.0);
    dd += buf;
  }
  std::string svg = "<svg viewBox=\"0 0 960 " + std::to_string(static_cast<int>(h + dh + 20)) +
                    "\" class=\"curve\" role=\"img\" aria-label=\"Equity et drawdown\">";
  svg += "<polyline fill=\"none\" stroke=\"#3fb950\" stroke-width=\"1.5\" points=\"" + eq + "\"/>";
  svg += "<g transform=\"translate(0," + std::to_string(static_cast<int>(h + 15)) + ")\">";
  svg += "<polyline fill=\"none\" stroke=\"#f85149\" stroke-width=\"1\" points=\"" + dd + "\"/></g>";
  svg += "<text x=\"4\" y=\"14\" fill=\"#8b949e\" font-size=\"12\">Equity " + format_fixed(hi, 2) + "</text>";
  svg += "<text x=\"4\" y=\"" + std::to_string(static_cast<int>(h)) + "\" fill=\"#8b949e\" font-size=\"12\">" +
         format_fixed(lo, 2) + "</text>";
  svg += "<text x=\"4\" y=\"" + std::to_string(static_cast<int>(h + dh + 14)) +
         "\" fill=\"#8b949e\" font-size=\"12\">Drawdown (pire point horaire) " + format_fixed(worst, 2) + "</text></svg>";
  return svg;
}

// The library's own text cannot hold a closing script tag, or the page would end it early.
std::string script_safe_library(std::string text) {
  for (size_t at = text.find("</script"); at != std::string::npos; at = text.find("</script", at + 2)) {
    text.replace(at, 2, "<\\/");
  }
  return text;
}

}  // namespace

std::string iso_utc(int64_t seconds) {
  const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  const int64_t rem = seconds - days * 86400;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[96];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return text;
}

Json report_json(const TestResult& r) {
  const TestOptions& o = r.options;
  const Figures f = compute_figures(r);
  Json test{{"mode", mode_name(o.mode)},
            {"source", source_name(o.source)},
            {"symbols", r.symbols},
            {"from", iso_utc(r.start)},
            {"to", iso_utc(r.end)},
            {"tz", o.tz},
            {"balance", o.balance},
            {"leverage", o.leverage},
            {"interval", o.mode == Mode::Auto ? Json(o.interval) : Json(nullptr)},
            {"refresh", refresh_seconds(o)},
            {"seed", o.source == Source::Generated ? Json(o.seed) : Json(nullptr)},
            {"server_offset_hours", o.source == Source::History ? Json(static_cast<double>(o.server_offset_seconds) / 3600.0)
                                                               : Json(nullptr)},
            {"settings", limits_json(o.limits)},
            {"cancelled", r.cancelled}};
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
                          {"exit_reason", t.exit_reason}});
  }
  Json days = Json::array();
  for (const DayResult& d : r.days) {
    days.push_back(Json{{"date", d.date}, {"equity", money(d.equity)}, {"return", round_half_even(d.daily_return, 8)}});
  }
  Json curve = Json::array();
  for (const EquityPoint& p : r.curve) curve.push_back(Json::array({p.time, money(p.equity), money(p.drawdown)}));
  return Json{{"test", test},       {"figures", figures}, {"money_management", stops},
              {"cycles", r.cycles}, {"states", states},   {"trades", trades},
              {"days", days},       {"equity_curve", curve}};
}

std::string report_json_text(const TestResult& result) { return report_json(result).dump(2) + "\n"; }

std::string report_html(const TestResult& r, const std::optional<std::string>& chart_library) {
  const Json report = report_json(r);
  const Json& f = report["figures"];
  auto figure = [&](const char* label, const Json& value, const char* unit = "") {
    std::string text = value.is_null() ? "-" : (value.is_number_float() ? format_repr(value.get<double>()) : value.dump());
    if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
    return std::string("<tr><th>") + label + "</th><td>" + escape_html(text) + unit + "</td></tr>";
  };
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Veltrano - rapport du testeur</title>\n"
      "<style>body{background:#030a17;color:#e6edf3;font:14px system-ui,sans-serif;margin:24px}"
      "h1,h2{font-weight:600}table{border-collapse:collapse;margin:8px 0}th,td{padding:3px 10px;text-align:left;"
      "border-bottom:1px solid #1f2a3a}th{color:#8b949e;font-weight:500}.curve{width:100%;max-width:960px;"
      "background:#07121f}#chart{width:100%;max-width:960px;height:420px}.pos{color:#3fb950}.neg{color:#f85149}"
      "</style></head><body>\n";
  const Json& t = report["test"];
  std::string symbols;
  for (const auto& s : t["symbols"]) symbols += (symbols.empty() ? "" : ", ") + s.get<std::string>();
  html += "<h1>Rapport du testeur</h1>\n<p>Mode " + escape_html(t["mode"].get<std::string>()) + " | " +
          escape_html(symbols) + " | du " + t["from"].get<std::string>() + " au " + t["to"].get<std::string>() +
          " | fuseau " + escape_html(t["tz"].get<std::string>()) + (r.cancelled ? " | test annule" : "") + "</p>\n";
  html += "<h2>Resultats</h2><table>";
  html += figure("Profit net", f["net_profit"]) + figure("Rendement", f["return_percent"], " %") +
          figure("Drawdown maximal", f["max_drawdown"]) + figure("Drawdown maximal (%)", f["max_drawdown_percent"], " %") +
          figure("Taux de reussite", f["win_rate"], " %") + figure("Facteur de profit", f["profit_factor"]) +
          figure("Esperance par trade", f["expectancy"]) + figure("Sharpe", f["sharpe"]) +
          figure("Sortino", f["sortino"]) + figure("Trades", f["trades"]) +
          figure("Plus longue serie de pertes", f["longest_losing_run"]) + figure("Exposition", f["exposure_percent"], " %") +
          figure("Solde final", f["end_balance"]) + figure("Equity finale", f["end_equity"]);
  html += "</table>\n<h2>Equity et drawdown</h2>\n" + curve_svg(r) + "\n";
  html += "<h2>Arrets du money management</h2><table><tr><th>Arret</th><th>Declenchements</th><th>Cycles</th></tr>";
  for (const auto& [name, v] : report["money_management"].items()) {
    html += "<tr><td>" + name + "</td><td>" + v["fired"].dump() + "</td><td>" + v["cycles"].dump() + "</td></tr>";
  }
  html += "</table>\n<h2>Graphique</h2>\n";
  if (chart_library && !r.chart.empty()) {
    Json candles = Json::array();
    for (const auto& c : r.chart) {
      candles.push_back(Json{{"time", static_cast<int64_t>(c[0])}, {"open", c[1]}, {"high", c[2]}, {"low", c[3]}, {"close", c[4]}});
    }
    Json markers = Json::array();
    const int64_t span = 60LL * r.chart_timeframe_minutes;
    for (const Trade& tr : r.trades) {
      if (tr.symbol != r.symbols.front()) continue;
      const bool buy = tr.side == "BUY";
      markers.push_back(Json{{"time", tr.open_time / span * span}, {"position", buy ? "belowBar" : "aboveBar"},
                             {"color", buy ? "#3fb950" : "#f85149"}, {"shape", buy ? "arrowUp" : "arrowDown"},
                             {"text", tr.side}});
      markers.push_back(Json{{"time", tr.close_time / span * span}, {"position", buy ? "aboveBar" : "belowBar"},
                             {"color", "#8b949e"}, {"shape", "circle"}, {"text", tr.exit_reason}});
    }
    std::stable_sort(markers.begin(), markers.end(),
                     [](const Json& a, const Json& b) { return a["time"].get<int64_t>() < b["time"].get<int64_t>(); });
    html += "<p>" + escape_html(r.symbols.front()) + ", bougies de " + std::to_string(r.chart_timeframe_minutes) +
            " min, entrees et sorties des trades.</p><div id=\"chart\"></div>\n<script>" + *chart_library +
            "</script>\n<script>(function(){var candles=" + script_safe(candles.dump()) + ";var markers=" +
            script_safe(markers.dump()) +
            ";var chart=LightweightCharts.createChart(document.getElementById('chart'),{layout:{background:{color:'#07121f'},"
            "textColor:'#e6edf3'},grid:{vertLines:{color:'#1f2a3a'},horzLines:{color:'#1f2a3a'}},timeScale:{timeVisible:true}});"
            "var L=LightweightCharts;var s=L.CandlestickSeries&&chart.addSeries?chart.addSeries(L.CandlestickSeries):"
            "chart.addCandlestickSeries();s.setData(candles);if(L.createSeriesMarkers)L.createSeriesMarkers(s,markers);"
            "else s.setMarkers(markers);chart.timeScale().fitContent();})();"
            "</script>\n";
  } else {
    html += "<p>Graphique des bougies indisponible (bibliotheque lightweight-charts introuvable: lancez scripts/setup).</p>\n";
  }
  html += "<h2>Trades</h2><table><tr><th>Ouverture</th><th>Fermeture</th><th>Symbole</th><th>Sens</th><th>Volume</th>"
          "<th>Entree</th><th>Sortie</th><th>Stop</th><th>Objectif</th><th>Profit</th><th>Sortie par</th></tr>\n";
  for (const auto& tr : report["trades"]) {
    const double profit = tr["profit"].get<double>();
    html += "<tr><td>" + tr["open_time"].get<std::string>() + "</td><td>" + tr["close_time"].get<std::string>() +
            "</td><td>" + escape_html(tr["symbol"].get<std::string>()) + "</td><td>" + tr["side"].get<std::string>() +
            "</td><td>" + format_g(tr["volume"].get<double>()) + "</td><td>" + format_repr(tr["entry"].get<double>()) +
            "</td><td>" + format_repr(tr["exit"].get<double>()) + "</td><td>" + format_repr(tr["stop"].get<double>()) +
            "</td><td>" + format_repr(tr["target"].get<double>()) + "</td><td class=\"" + (profit < 0 ? "neg" : "pos") +
            "\">" + format_fixed(profit, 2) + "</td><td>" + tr["exit_reason"].get<std::string>() + "</td></tr>\n";
  }
  html += "</table>\n<script type=\"application/json\" id=\"report\">" + script_safe(report.dump()) +
          "</script>\n</body></html>\n";
  return html;
}

std::optional<std::string> find_chart_library() {
  namespace fs = std::filesystem;
  const char* relative = "lightweight-charts/dist/lightweight-charts.standalone.production.js";
  std::vector<fs::path> candidates;
  if (const char* env = std::getenv("VELTRANO_CHART_LIBRARY"); env && *env) candidates.emplace_back(env);
#ifdef VELTRANO_SOURCE_DIR
  candidates.push_back(fs::path(VELTRANO_SOURCE_DIR) / "web/v3/vendor/lightweight-charts.standalone.production.js");
  candidates.push_back(fs::path(VELTRANO_SOURCE_DIR) / "web/node_modules" / relative);
#endif
  for (const auto& file : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > (8u << 20)) continue;
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) return script_safe_library(text);
  }
  return std::nullopt;
}

}  // namespace veltrano::tester
