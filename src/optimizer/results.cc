// Figures are rounded where a reader reads them, as in a test's report: money to the cent, ratios and
// percentages to four decimals.
#include "optimizer/results.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "tester/report.h"

namespace veltrano::optimizer {
namespace {

Json money(double v) { return round_half_even(v, 2); }
Json ratio(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(round_half_even(*v, 4)) : Json(nullptr);
}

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

Json figures_json(const SetFigures& f) {
  Json j = Json::object();
  j["net_profit"] = money(f.net_profit);
  j["return_percent"] = ratio(f.return_percent);
  j["max_drawdown"] = money(f.max_drawdown);
  j["max_drawdown_percent"] = ratio(f.max_drawdown_percent);
  j["trades"] = f.trades;
  j["win_rate"] = ratio(f.win_rate);
  j["profit_factor"] = ratio(f.profit_factor);
  j["sharpe"] = ratio(f.sharpe);
  j["sortino"] = ratio(f.sortino);
  j["return_over_drawdown"] = ratio(f.return_over_drawdown);
  j["guard_broken"] = f.guard_broken ? Json(*f.guard_broken) : Json(nullptr);
  return j;
}

constexpr const char* kFigureNames[] = {"net_profit", "return_percent", "max_drawdown", "max_drawdown_percent", "trades",
                                        "win_rate",   "profit_factor",  "sharpe",       "sortino",
                                        "return_over_drawdown", "guard_broken"};

Json values_json(const SearchSetup& setup, const std::vector<double>& values) {
  Json j = Json::object();
  for (size_t i = 0; i < setup.parameters.size(); ++i) {
    if (setup.parameters[i].whole) j[setup.parameters[i].name] = static_cast<int64_t>(values[i]);
    else j[setup.parameters[i].name] = values[i];
  }
  return j;
}

Json set_json(const SearchSetup& setup, const SetResult& s) {
  Json j = Json::object();
  j["set"] = s.number;
  j["values"] = values_json(setup, s.values);
  if (s.figures.ran) {
    j["figures"] = figures_json(s.figures);
  } else {
    j["figures"] = nullptr;
  }
  j["feasible"] = s.feasible;
  j["unmet"] = s.figures.ran ? Json(s.unmet) : Json::array();
  j["error"] = s.figures.error.empty() ? Json(nullptr) : Json(s.figures.error);
  return j;
}

Json test_json(const TestOptions& t) {
  Json j = Json::object();
  j["mode"] = tester::mode_name(t.mode);
  j["source"] = tester::source_name(t.source);
  if (t.source == tester::Source::Generated) j["symbols"] = t.symbols;
  j["from"] = t.from ? Json(tester::iso_utc(*t.from)) : Json(nullptr);
  j["to"] = t.to ? Json(tester::iso_utc(*t.to)) : Json(nullptr);
  j["days"] = t.days_set || t.source == tester::Source::Generated ? Json(t.days) : Json(nullptr);
  j["seed"] = t.seed;
  j["tz"] = t.tz;
  j["balance"] = t.balance;
  j["leverage"] = t.leverage;
  j["interval"] = t.interval;
  j["server_offset_hours"] = static_cast<double>(t.server_offset_seconds) / 3600.0;
  j["guard"] = t.guard_rules ? *t.guard_rules : Json(nullptr);
  const BrokerConfigFields& l = t.limits;
  j["settings"] = Json{{"max_risk_percent", l.max_risk_percent},
                       {"daily_loss_percent", l.daily_loss_percent},
                       {"max_auto_positions", l.max_auto_positions},
                       {"max_auto_positions_per_symbol", l.max_auto_positions_per_symbol},
                       {"max_daily_auto_trades", l.max_daily_auto_trades},
                       {"auto_cooldown_minutes", l.auto_cooldown_minutes},
                       {"max_auto_volume", l.max_auto_volume},
                       {"break_even_r", l.break_even_r},
                       {"max_consecutive_losses", l.max_consecutive_losses}};
  // The management every set starts from, only when the setup gave one: the results of the others keep
  // their bytes.
  const tester::ManageOptions& m = t.manage;
  const tester::ManageOptions none;
  if (m.any() || m.trailing_step != none.trailing_step || m.trailing_start_r != none.trailing_start_r ||
      m.break_even_offset != none.break_even_offset || m.scale_out_r != none.scale_out_r ||
      m.scale_out_break_even != none.scale_out_break_even) {
    j["manage"] = Json{{"trailing_points", m.trailing_points},     {"trailing_step", m.trailing_step},
                       {"trailing_start_r", m.trailing_start_r},   {"break_even_r", m.break_even_r},
                       {"break_even_offset", m.break_even_offset}, {"scale_out_percent", m.scale_out_percent},
                       {"scale_out_r", m.scale_out_r},             {"scale_out_break_even", m.scale_out_break_even}};
  }
  return j;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string cell(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Data for the page's script, safe inside <script>: no "</" can close it early.
std::string script_json(const Json& j) {
  std::string text = j.dump();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

}  // namespace

Outcome outcome_of(const SearchResult& r) {
  if (r.cancelled) return Outcome::Cancelled;
  if (!r.best) return Outcome::NoFeasibleSet;
  return Outcome::Found;
}

std::string outcome_text(const SearchResult& r) {
  // A genetic search tries each set once however often its generations meet it: its count is of sets.
  const std::string tried = r.setup.method == Method::Grid
                                ? std::to_string(r.sets.size()) + " jeux essayes sur " + std::to_string(r.planned)
                                : std::to_string(r.sets.size()) + " jeux distincts essayes en " +
                                      std::to_string(r.generations_done) + " generations sur " +
                                      std::to_string(r.setup.genetic.generations);
  switch (outcome_of(r)) {
    case Outcome::Cancelled:
      return "Recherche interrompue: les resultats ne couvrent que les " + tried + (r.best ? "" : ", aucun ne respectant les contraintes");
    case Outcome::NoFeasibleSet: return "Aucun jeu ne respecte les contraintes (" + tried + ")";
    case Outcome::Found: break;
  }
  return "Recherche terminee: " + tried;
}

std::vector<std::string> result_warnings(const SearchResult& r) {
  std::vector<std::string> out;
  if (r.sharp_peak) {
    out.emplace_back("Pic etroit: un pas a cote du meilleur jeu, l'objectif perd plus de la moitie de sa valeur. "
                     "Ce reglage tient probablement du hasard de cet historique (sur-optimisation): preferez une zone "
                     "ou les voisins restent bons.");
  }
  int64_t refused = 0;
  for (const auto& s : r.sets) refused += s.figures.ran ? 0 : 1;
  if (refused > 0) out.push_back(std::to_string(refused) + " jeu(x) refuse(s): reglages incompatibles entre eux (voir error)");
  return out;
}

Json results_json(const SearchResult& r) {
  const SearchSetup& setup = r.setup;
  Json j = Json::object();
  Json search = Json::object();
  search["method"] = method_name(setup.method);
  Json params = Json::array();
  for (const auto& p : setup.parameters) {
    params.push_back(Json{{"name", p.name}, {"from", p.value(0)}, {"to", p.value(p.count - 1)}, {"step", p.step}, {"count", p.count}});
  }
  search["parameters"] = params;
  Json objectives = Json::array();
  for (Objective o : setup.objectives) objectives.push_back(objective_name(o));
  search["objectives"] = objectives;
  search["constraints"] = Json{{"min_trades", setup.constraints.min_trades ? Json(*setup.constraints.min_trades) : Json(nullptr)},
                               {"guard_never_broken", setup.constraints.guard_never_broken},
                               {"max_drawdown_percent", setup.constraints.max_drawdown_percent
                                                            ? Json(*setup.constraints.max_drawdown_percent)
                                                            : Json(nullptr)}};
  if (setup.method != Method::Grid) {
    search["population"] = setup.genetic.population;
    search["generations"] = setup.genetic.generations;
    search["seed"] = setup.genetic.seed;
    search["generations_done"] = r.generations_done;
  }
  search["grid_sets"] = setup.grid_size();
  search["planned"] = r.planned;
  search["tried"] = static_cast<int64_t>(r.sets.size());
  search["cancelled"] = r.cancelled;
  j["search"] = search;
  j["test"] = test_json(setup.test);
  const Outcome outcome = outcome_of(r);
  j["outcome"] = Json{{"status", outcome == Outcome::Found ? "found" : outcome == Outcome::Cancelled ? "cancelled" : "no_feasible_set"},
                      {"message", outcome_text(r)}};
  j["warnings"] = result_warnings(r);
  j["best"] = r.best ? Json(r.sets[*r.best].number) : Json(nullptr);
  Json pareto = Json::array();
  for (size_t i : r.pareto) pareto.push_back(r.sets[i].number);
  j["pareto"] = pareto;
  Json neighbours = Json::array();
  for (const auto& n : r.neighbourhood) {
    neighbours.push_back(Json{{"parameter", n.parameter}, {"direction", n.direction}, {"value", n.value},
                              {"objective", ratio(n.objective)}, {"fall", ratio(n.fall)}});
  }
  j["neighbourhood"] = neighbours;
  j["sharp_peak"] = r.sharp_peak;
  Json sets = Json::array();
  for (const auto& s : r.sets) sets.push_back(set_json(setup, s));
  j["sets"] = sets;
  return j;
}

std::string results_json_text(const SearchResult& r) { return results_json(r).dump(2) + "\n"; }

std::string results_csv(const SearchResult& r) {
  const SearchSetup& setup = r.setup;
  std::string out = "set";
  for (const auto& p : setup.parameters) out += "," + csv_field(p.name);
  for (const char* name : kFigureNames) {
    out += ',';
    out += name;
  }
  out += ",feasible,unmet,error\n";
  for (const auto& s : r.sets) {
    const Json j = set_json(setup, s);
    out += std::to_string(s.number);
    for (const auto& p : setup.parameters) {
      out += ',';
      out += cell(j["values"][p.name]);
    }
    for (const char* name : kFigureNames) {
      out += ',';
      if (!j["figures"].is_null()) out += cell(j["figures"][name]);
    }
    std::string unmet;
    for (const auto& u : s.unmet) {
      if (!unmet.empty()) unmet += ';';
      unmet += u;
    }
    out += s.feasible ? ",true," : ",false,";
    out += csv_field(s.figures.ran ? unmet : std::string());
    out += ',';
    out += csv_field(s.figures.error);
    out += '\n';
  }
  return out;
}

namespace {

// The page's script: sorts the table by a column, draws the heat map of two chosen parameters (each
// cell the best of the first objective over the other parameters), all from the data embedded above.
constexpr const char* kScript = R"JS(
const D = JSON.parse(document.getElementById('data').textContent);
const P = D.search.parameters.map(p => p.name);
const F = ['net_profit','return_percent','max_drawdown','max_drawdown_percent','trades','win_rate','profit_factor','sharpe','sortino','return_over_drawdown','guard_broken'];
const fmt = v => v === null || v === undefined ? '-' : String(v);
function rows() {
  const body = document.querySelector('#sets tbody');
  body.textContent = '';
  for (const s of D.sets) {
    const tr = document.createElement('tr');
    if (s.set === D.best) tr.className = 'best';
    const cells = [s.set].concat(P.map(p => s.values[p])).concat(F.map(f => s.figures ? s.figures[f] : null)).concat([s.feasible ? 'oui' : 'non']);
    for (const c of cells) { const td = document.createElement('td'); td.textContent = fmt(c); tr.appendChild(td); }
    body.appendChild(tr);
  }
}
let sortKey = null, sortDown = true;
function sortBy(k) {
  sortDown = sortKey === k ? !sortDown : true; sortKey = k;
  const get = s => k === 'set' ? s.set : P.includes(k) ? s.values[k] : k === 'feasible' ? (s.feasible ? 1 : 0) : (s.figures ? s.figures[k] : null);
  D.sets.sort((a, b) => { const x = get(a), y = get(b);
    if (x === y) return a.set - b.set; if (x === null) return 1; if (y === null) return -1;
    return sortDown ? y - x : x - y; });
  rows();
}
function heat() {
  const xp = document.getElementById('hx').value, yp = document.getElementById('hy').value;
  const obj = document.getElementById('hobj').value;
  const xs = [...new Set(D.sets.map(s => s.values[xp]))].sort((a, b) => a - b);
  const ys = [...new Set(D.sets.map(s => s.values[yp]))].sort((a, b) => a - b);
  const cell = new Map();
  for (const s of D.sets) {
    if (!s.feasible || !s.figures || s.figures[obj] === null) continue;
    const key = s.values[xp] + '|' + s.values[yp];
    if (!cell.has(key) || cell.get(key) < s.figures[obj]) cell.set(key, s.figures[obj]);
  }
  const vals = [...cell.values()]; const lo = Math.min(...vals), hi = Math.max(...vals);
  const t = document.getElementById('heat'); t.textContent = '';
  const head = document.createElement('tr'); head.appendChild(document.createElement('th')).textContent = yp + ' \\ ' + xp;
  for (const x of xs) head.appendChild(document.createElement('th')).textContent = fmt(x);
  t.appendChild(head);
  for (const y of ys) {
    const tr = document.createElement('tr'); tr.appendChild(document.createElement('th')).textContent = fmt(y);
    for (const x of xs) {
      const td = document.createElement('td'); const v = cell.get(x + '|' + y);
      if (v === undefined) { td.textContent = '-'; } else {
        const f = hi > lo ? (v - lo) / (hi - lo) : 1;
        td.textContent = fmt(v); td.style.background = 'hsl(' + Math.round(120 * f) + ',70%,' + (85 - 25 * f) + '%)';
      }
      tr.appendChild(td);
    }
    t.appendChild(tr);
  }
}
for (const id of ['hx', 'hy']) { const s = document.getElementById(id); for (const p of P) s.add(new Option(p, p)); }
const ho = document.getElementById('hobj'); for (const f of F) ho.add(new Option(f, f));
ho.value = D.search.objectives[0];
document.getElementById('hy').value = P.length > 1 ? P[1] : P[0];
for (const id of ['hx', 'hy', 'hobj']) document.getElementById(id).addEventListener('change', heat);
document.querySelectorAll('#sets th').forEach(th => th.addEventListener('click', () => sortBy(th.dataset.key)));
rows(); heat();
)JS";

}  // namespace

std::string results_html(const SearchResult& r) {
  const SearchSetup& setup = r.setup;
  Json j = results_json(r);
  // A page of millions of rows opens nowhere: beyond kHtmlSets it carries the best sets on the first
  // objective (the JSON and the CSV keep them all).
  const bool trimmed = j["sets"].size() > kHtmlSets;
  if (trimmed) {
    const char* first = objective_name(setup.objectives.front());
    std::vector<size_t> order(j["sets"].size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](size_t i) {
      const Json& f = j["sets"][i]["figures"];
      return f.is_null() || f[first].is_null() ? -std::numeric_limits<double>::infinity() : f[first].get<double>();
    };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
    order.resize(kHtmlSets);
    std::sort(order.begin(), order.end());
    Json kept = Json::array();
    for (size_t i : order) kept.push_back(std::move(j["sets"][i]));
    j["sets"] = std::move(kept);
  }
  std::string h = "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Veltrano - optimisation</title>\n<style>"
                  "body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;margin:.5em 0}"
                  "td,th{border:1px solid #ccc;padding:2px 6px;text-align:right;font-size:13px}th{background:#f3f3f3;cursor:pointer}"
                  "tr.best td{font-weight:bold;background:#eef7ee}.warn{background:#fff3cd;padding:.5em;border:1px solid #e0c060}"
                  "</style></head><body>\n<h1>Optimisation</h1>\n";
  h += "<p>" + escape_html(outcome_text(r)) + " (" + method_name(setup.method) + ", test " + tester::mode_name(setup.test.mode) +
       ", source " + tester::source_name(setup.test.source) + ").</p>\n";
  for (const auto& w : result_warnings(r)) h += "<p class=\"warn\">" + escape_html(w) + "</p>\n";
  h += "<h2>Meilleur jeu</h2>\n";
  if (r.best) {
    const SetResult& b = r.sets[*r.best];
    h += "<table><tr><th>jeu</th>";
    for (const auto& p : setup.parameters) h += "<th>" + escape_html(p.name) + "</th>";
    for (const char* f : kFigureNames) h += std::string("<th>") + f + "</th>";
    h += "</tr><tr><td>" + std::to_string(b.number) + "</td>";
    const Json bj = set_json(setup, b);
    for (const auto& p : setup.parameters) h += "<td>" + cell(bj["values"][p.name]) + "</td>";
    for (const char* f : kFigureNames) h += "<td>" + escape_html(cell(bj["figures"][f])) + "</td>";
    h += "</tr></table>\n<h2>Voisinage du meilleur jeu</h2>\n<p>Objectif " + std::string(objective_name(setup.objectives.front())) +
         " un pas a cote, parametre par parametre (la chute est le meilleur moins le voisin).</p>\n"
         "<table><tr><th>parametre</th><th>sens</th><th>valeur</th><th>objectif</th><th>chute</th></tr>\n";
    for (const auto& n : r.neighbourhood) {
      h += "<tr><td>" + escape_html(n.parameter) + "</td><td>" + (n.direction < 0 ? "-1 pas" : "+1 pas") + "</td><td>" +
           format_g(n.value) + "</td><td>" + cell(ratio(n.objective)) + "</td><td>" + cell(ratio(n.fall)) + "</td></tr>\n";
    }
    h += "</table>\n";
  } else {
    h += "<p>Aucun jeu ne respecte les contraintes.</p>\n";
  }
  if (setup.objectives.size() > 1) {
    h += "<h2>Front de Pareto</h2>\n<p>Jeux qu'aucun autre ne bat sur tous les objectifs a la fois: ";
    for (size_t k = 0; k < r.pareto.size(); ++k) h += (k ? ", " : "") + std::to_string(r.sets[r.pareto[k]].number);
    h += r.pareto.empty() ? "aucun.</p>\n" : ".</p>\n";
  }
  h += "<h2>Carte de chaleur</h2>\n<p>Chaque case: le meilleur des jeux qui respectent les contraintes sur les autres parametres. "
       "<label>horizontal <select id=\"hx\"></select></label> <label>vertical <select id=\"hy\"></select></label> "
       "<label>figure <select id=\"hobj\"></select></label></p>\n<table id=\"heat\"></table>\n";
  h += std::string("<h2>Tous les jeux essayes</h2>\n<p>Un clic sur un titre trie la table.") +
       (trimmed ? " La page montre les " + std::to_string(kHtmlSets) + " meilleurs jeux sur " + std::to_string(r.sets.size()) +
                      " (tous sont dans le JSON et le CSV), la carte de chaleur aussi."
                : std::string()) +
       "</p>\n<table id=\"sets\"><thead><tr><th data-key=\"set\">jeu</th>";
  for (const auto& p : setup.parameters) h += "<th data-key=\"" + escape_html(p.name) + "\">" + escape_html(p.name) + "</th>";
  for (const char* f : kFigureNames) h += std::string("<th data-key=\"") + f + "\">" + f + "</th>";
  h += "<th data-key=\"feasible\">contraintes</th></tr></thead><tbody></tbody></table>\n";
  h += "<script type=\"application/json\" id=\"data\">" + script_json(j) + "</script>\n<script>" + kScript + "</script>\n</body></html>\n";
  return h;
}

}  // namespace veltrano::optimizer
