// The search's JSON is checked whole before anything runs, so that a refused setup writes nothing and
// names the field at fault.
#include "optimizer/search_setup.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include "common/calendar.h"
#include "common/format.h"
#include "common/json_bounded.h"
#include "guard/presets.h"
#include "guard/rules.h"

namespace veltrano::optimizer {
namespace {

namespace fs = std::filesystem;

// The nine money-management settings: their ranges are the settings' own (BrokerConfig).
constexpr const char* kLimitKeys[] = {"max_risk_percent",      "daily_loss_percent",    "max_auto_positions",
                                      "max_auto_positions_per_symbol", "max_daily_auto_trades", "auto_cooldown_minutes",
                                      "max_auto_volume",       "break_even_r",          "max_consecutive_losses"};
constexpr const char* kWholeLimits[] = {"max_auto_positions", "max_auto_positions_per_symbol", "max_daily_auto_trades",
                                        "auto_cooldown_minutes", "max_consecutive_losses"};

struct Knob {
  const char* name;
  bool whole;
  double low;
  double high;
};
// Beyond the nine settings.
constexpr Knob kKnobs[] = {
    {"interval", false, 0.25, tester::kMaxInterval},
    {"strategy.rsi_buy_min", false, 0, 100},
    {"strategy.rsi_buy_max", false, 0, 100},
    {"strategy.rsi_sell_min", false, 0, 100},
    {"strategy.rsi_sell_max", false, 0, 100},
    {"strategy.reward_risk", false, tester::kMinRewardRisk, tester::kMaxRewardRisk},
    {"strategy.bos_lookback", true, 1, tester::kMaxBosLookback},
    // The account guard's buffer: it acts at this share of each limit (needs the test's guard).
    {"guard.buffer_percent", false, 1, 100},
    // The trade-management rules of every position of the test (TestOptions::manage), in the tester's
    // own ranges. A step or a start moves nothing while its rule's distance or share stays 0.
    {"manage.trailing_points", false, 0, tester::kMaxManagePoints},
    {"manage.trailing_step", false, 0, tester::kMaxManagePoints},
    {"manage.trailing_start_r", false, 0, tester::kMaxManageR},
    {"manage.break_even_r", false, 0, tester::kMaxManageR},
    {"manage.break_even_offset", false, -tester::kMaxManagePoints, tester::kMaxManagePoints},
    {"manage.scale_out_percent", false, 0, 100},
    {"manage.scale_out_r", false, tester::kMinScaleOutR, tester::kMaxManageR},
    {"manage.scale_out_break_even", true, 0, 1},
};

constexpr std::string_view kManagePrefix = "manage.";

bool is_limit(const std::string& name) {
  for (const char* key : kLimitKeys) {
    if (name == key) return true;
  }
  return false;
}

bool is_whole_limit(const std::string& name) {
  for (const char* key : kWholeLimits) {
    if (name == key) return true;
  }
  return false;
}

const Knob* knob(const std::string& name) {
  for (const auto& k : kKnobs) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

void only_members(const Json& object, const std::string& where, std::initializer_list<const char*> known) {
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (const char* k : known) found = found || key == k;
    if (!found) throw SearchError(where.empty() ? key : where + "." + key, "membre inconnu");
  }
}

const Json& object_at(const Json& parent, const char* key, const std::string& field) {
  const Json& v = parent.at(key);
  if (!v.is_object()) throw SearchError(field, "un objet JSON est attendu");
  return v;
}

double number_at(const Json& v, const std::string& field) {
  if (!v.is_number()) throw SearchError(field, "un nombre est attendu");
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw SearchError(field, "un nombre fini est attendu");
  return d;
}

double number_in(const Json& v, const std::string& field, double low, double high) {
  const double d = number_at(v, field);
  if (d < low || d > high) {
    throw SearchError(field, "doit etre compris entre " + format_g(low) + " et " + format_g(high) + " (recu " + format_g(d) + ")");
  }
  return d;
}

int64_t whole_in(const Json& v, const std::string& field, int64_t low, int64_t high) {
  const double d = number_at(v, field);
  if (d != std::floor(d) || d < static_cast<double>(low) || d > static_cast<double>(high)) {
    throw SearchError(field, "doit etre un entier entre " + std::to_string(low) + " et " + std::to_string(high));
  }
  return static_cast<int64_t>(d);
}

std::string text_at(const Json& v, const std::string& field) {
  if (!v.is_string()) throw SearchError(field, "un texte est attendu");
  return v.get<std::string>();
}

fs::path path_at(const Json& v, const std::string& field, const fs::path& folder) {
  const fs::path p = text_at(v, field);
  if (p.empty()) throw SearchError(field, "chemin vide");
  return p.is_absolute() ? p : folder / p;
}

// AAAA-MM-JJ (00:00 UTC) of a day that exists, or whole epoch seconds, within the tester's years.
int64_t date_at(const Json& v, const std::string& field) {
  const std::string refused = "date AAAA-MM-JJ d'un jour qui existe, de 1970-01-01 a 2199-12-31";
  if (v.is_number_integer()) {
    const int64_t s = v.get<int64_t>();
    if (s < tester::kEarliestTime || s >= tester::kLatestTime) throw SearchError(field, refused);
    return s;
  }
  const std::string t = v.is_string() ? v.get<std::string>() : std::string();
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') throw SearchError(field, refused);
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (t[i] < '0' || t[i] > '9') throw SearchError(field, refused);
  }
  const int year = std::stoi(t.substr(0, 4));
  const int month = std::stoi(t.substr(5, 2));
  const int day = std::stoi(t.substr(8, 2));
  if (!is_civil_date(year, month, day)) throw SearchError(field, refused);
  const int64_t s = days_from_civil(year, month, day) * 86400;
  if (s < tester::kEarliestTime || s >= tester::kLatestTime) throw SearchError(field, refused);
  return s;
}

// The settings' own check of one value, on a base where no other setting can refuse it.
void check_limit_value(const std::string& name, double value, const std::string& field) {
  BrokerConfigFields roomy;
  roomy.max_auto_positions = 3;
  roomy.max_auto_positions_per_symbol = 1;
  if (is_whole_limit(name) && value != std::floor(value)) throw SearchError(field, "un entier est attendu");
  try {
    (void)tester::with_limits(roomy, Json{{name, value}});
  } catch (const Error& e) {
    throw SearchError(field, e.what());
  }
}

// The management rules every set starts from, under the tester's option names without their prefix
// ({"trailing_points": 300}); scale_out_break_even is true or false, or 0 or 1.
tester::ManageOptions parse_manage(const Json& m) {
  tester::ManageOptions out;
  for (const auto& [key, value] : m.items()) {
    const std::string field = "test.manage." + key;
    const Knob* k = knob(std::string(kManagePrefix) + key);
    if (!k) throw SearchError(field, "membre inconnu");
    double v = 0;
    if (k->whole && value.is_boolean()) {
      v = value.get<bool>() ? 1 : 0;
    } else if (k->whole) {
      v = static_cast<double>(whole_in(value, field, static_cast<int64_t>(k->low), static_cast<int64_t>(k->high)));
    } else {
      v = number_in(value, field, k->low, k->high);
    }
    try {
      (void)tester::set_manage_option(out, "manage_" + key, v);
    } catch (const Error& e) {
      throw SearchError(field, e.what());
    }
  }
  try {
    tester::check_manage_options(out);
  } catch (const Error& e) {
    throw SearchError("test.manage", e.what());
  }
  return out;
}

TestOptions parse_test(const Json& t, const fs::path& folder) {
  only_members(t, "test", {"mode", "history", "scenario", "symbols", "from", "to", "days", "seed", "interval",
                           "refresh", "tz", "balance", "leverage", "server_offset_hours", "settings", "guard_preset",
                           "guard_rules", "manage"});
  TestOptions o;
  // A search's starting settings are the setup's over the defaults, never the machine's broker.json: the
  // same setup gives the same results on every host of a search.
  o.limits = BrokerConfigFields{};
  o.mode = tester::Mode::Strategy;
  if (t.contains("mode")) {
    const std::string m = text_at(t["mode"], "test.mode");
    if (m == "auto") o.mode = tester::Mode::Auto;
    else if (m == "strategy") o.mode = tester::Mode::Strategy;
    else throw SearchError("test.mode", "auto ou strategy");
  }
  const int sources = int(t.contains("history")) + int(t.contains("scenario")) + int(t.contains("symbols"));
  if (sources > 1) throw SearchError("test", "un seul de history, scenario et symbols");
  if (t.contains("history")) {
    o.source = tester::Source::History;
    o.history = path_at(t["history"], "test.history", folder);
  } else if (t.contains("scenario")) {
    o.source = tester::Source::Scenario;
    o.scenario = path_at(t["scenario"], "test.scenario", folder);
  } else if (t.contains("symbols")) {
    const Json& s = t["symbols"];
    if (!s.is_array() || s.empty()) throw SearchError("test.symbols", "une liste de noms de symboles est attendue");
    o.symbols.clear();
    for (size_t i = 0; i < s.size(); ++i) o.symbols.push_back(text_at(s[i], "test.symbols[" + std::to_string(i) + "]"));
  }
  if (t.contains("from")) o.from = date_at(t["from"], "test.from");
  if (t.contains("to")) o.to = date_at(t["to"], "test.to");
  if (o.from && o.to && *o.to <= *o.from) throw SearchError("test.to", "doit suivre test.from");
  if (t.contains("days")) {
    o.days = static_cast<int>(whole_in(t["days"], "test.days", 1, tester::kMaxCliDays));
    o.days_set = true;
  }
  if (t.contains("seed")) o.seed = static_cast<uint64_t>(whole_in(t["seed"], "test.seed", 0, int64_t{1} << 53));
  if (t.contains("interval")) o.interval = number_in(t["interval"], "test.interval", 0.25, tester::kMaxInterval);
  if (t.contains("refresh")) o.refresh = number_in(t["refresh"], "test.refresh", 0, tester::kMaxInterval);
  if (t.contains("tz")) o.tz = text_at(t["tz"], "test.tz");
  if (t.contains("balance")) o.balance = number_in(t["balance"], "test.balance", 0.01, tester::kMaxBalance);
  if (t.contains("leverage")) o.leverage = whole_in(t["leverage"], "test.leverage", 1, tester::kMaxLeverage);
  if (t.contains("server_offset_hours")) {
    o.server_offset_seconds = std::llround(number_in(t["server_offset_hours"], "test.server_offset_hours", -14, 14) * 3600.0);
  }
  if (t.contains("guard_preset") && t.contains("guard_rules")) throw SearchError("test", "guard_preset ou guard_rules, pas les deux");
  if (t.contains("guard_preset")) {
    const std::string name = text_at(t["guard_preset"], "test.guard_preset");
    std::vector<guard::Preset> presets;
    try {
      presets = guard::load_presets(guard::shipped_presets_file());
    } catch (const Error& e) {
      throw SearchError("test.guard_preset", e.what());
    }
    std::string names;
    for (const auto& p : presets) {
      // A preset's rules are carried as a rule set, so that a parameter can change them.
      if (p.name == name) o.guard_rules = Json(guard::rules_to_json(p.rules));
      names += (names.empty() ? "" : ", ") + p.name;
    }
    if (!o.guard_rules) throw SearchError("test.guard_preset", "preset inconnu: " + name + " (" + names + ")");
  }
  if (t.contains("guard_rules")) {
    if (!t["guard_rules"].is_object()) throw SearchError("test.guard_rules", "un objet JSON est attendu");
    try {
      (void)guard::rules_from_json(nlohmann::json::parse(t["guard_rules"].dump()), "test.guard_rules");
    } catch (const Error& e) {
      throw SearchError("test.guard_rules", e.what());
    }
    o.guard_rules = t["guard_rules"];
  }
  if (t.contains("manage")) o.manage = parse_manage(object_at(t, "manage", "test.manage"));
  if (t.contains("settings")) {
    const Json& s = object_at(t, "settings", "test.settings");
    for (const auto& [key, value] : s.items()) {
      if (!is_limit(key)) throw SearchError("test.settings." + key, "reglage inconnu");
      number_at(value, "test.settings." + key);
    }
    try {
      o.limits = tester::with_limits(o.limits, s);
    } catch (const Error& e) {
      throw SearchError("test.settings", e.what());
    }
  }
  return o;
}

Parameter parse_parameter(const std::string& name, const Json& p) {
  const std::string field = "parameters." + name;
  const Knob* k = knob(name);
  if (!k && !is_limit(name)) throw SearchError(field, "parametre inconnu (voir docs/tester.md pour la liste)");
  if (!p.is_object()) throw SearchError(field, "un objet {\"from\", \"to\", \"step\"} est attendu");
  only_members(p, field, {"from", "to", "step"});
  for (const char* m : {"from", "to", "step"}) {
    if (!p.contains(m)) throw SearchError(field + "." + m, "manquant");
  }
  Parameter out;
  out.name = name;
  out.whole = k ? k->whole : is_whole_limit(name);
  const double from = number_at(p["from"], field + ".from");
  const double to = number_at(p["to"], field + ".to");
  const double step = number_at(p["step"], field + ".step");
  if (step == 0) throw SearchError(field + ".step", "un pas de 0 ne parcourt rien");
  if (step < 0) throw SearchError(field + ".step", "le pas doit etre positif");
  if (to < from) throw SearchError(field, "intervalle inverse (to avant from)");
  if (out.whole) {
    for (const char* m : {"from", "to", "step"}) {
      const double v = p[m].get<double>();
      if (v != std::floor(v)) throw SearchError(field + "." + m, "un entier est attendu");
    }
  }
  for (const char* m : {"from", "to"}) {
    const double v = p[m].get<double>();
    if (k) {
      if (v < k->low || v > k->high) {
        throw SearchError(field + "." + m, "doit etre compris entre " + format_g(k->low) + " et " + format_g(k->high));
      }
    } else {
      check_limit_value(name, v, field + "." + m);
    }
  }
  // A range that the step cannot reach twice is one value: allowed only when from equals to.
  const double steps = std::floor((to - from) / step + 1e-9);
  if (steps + 1 > static_cast<double>(kMaxGridSets)) throw SearchError(field + ".step", "plus de 10 000 000 valeurs");
  out.from = from;
  out.step = step;
  out.count = static_cast<int64_t>(steps) + 1;
  return out;
}

Objective parse_objective(const Json& v, const std::string& field) {
  const std::string name = text_at(v, field);
  for (Objective o : {Objective::NetProfit, Objective::ReturnOverDrawdown, Objective::Sharpe, Objective::Sortino,
                      Objective::ProfitFactor}) {
    if (name == objective_name(o)) return o;
  }
  throw SearchError(field, "objectif inconnu: " + name +
                             " (net_profit, return_over_drawdown, sharpe, sortino ou profit_factor)");
}

}  // namespace

double Parameter::value(int64_t k) const {
  // Steps of decimal fractions (0.1) land on the decimal the user wrote, not on 0.30000000000000004.
  const double v = from + static_cast<double>(k) * step;
  return whole ? std::round(v) : round_half_even(v, 10);
}

const char* objective_name(Objective objective) {
  switch (objective) {
    case Objective::NetProfit: return "net_profit";
    case Objective::ReturnOverDrawdown: return "return_over_drawdown";
    case Objective::Sharpe: return "sharpe";
    case Objective::Sortino: return "sortino";
    case Objective::ProfitFactor: return "profit_factor";
  }
  return "";
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Grid: return "grid";
    case Method::Sga: return "sga";
    case Method::De: return "de";
    case Method::Nsga2: return "nsga2";
  }
  return "";
}

int64_t SearchSetup::grid_size() const {
  int64_t n = 1;
  for (const auto& p : parameters) {
    if (n > std::numeric_limits<int64_t>::max() / p.count) return std::numeric_limits<int64_t>::max();
    n *= p.count;
  }
  return n;
}

bool is_setting(const std::string& name) { return is_limit(name); }

std::vector<std::string> parameter_names() {
  std::vector<std::string> out(std::begin(kLimitKeys), std::end(kLimitKeys));
  for (const auto& k : kKnobs) out.emplace_back(k.name);
  return out;
}

void apply_parameter(TestOptions& test, const std::string& name, double value) {
  if (is_limit(name)) {
    test.limits = tester::with_limits(test.limits, Json{{name, value}});
  } else if (name == "interval") {
    test.interval = value;
  } else if (name == "strategy.rsi_buy_min") {
    test.strategy.rsi_buy_min = value;
  } else if (name == "strategy.rsi_buy_max") {
    test.strategy.rsi_buy_max = value;
  } else if (name == "strategy.rsi_sell_min") {
    test.strategy.rsi_sell_min = value;
  } else if (name == "strategy.rsi_sell_max") {
    test.strategy.rsi_sell_max = value;
  } else if (name == "strategy.reward_risk") {
    test.strategy.reward_risk = value;
  } else if (name == "strategy.bos_lookback") {
    test.strategy.bos_lookback = static_cast<int>(value);
  } else if (name.starts_with(kManagePrefix)) {
    const std::string option = "manage_" + name.substr(kManagePrefix.size());
    if (!knob(name) || !tester::set_manage_option(test.manage, option, value)) throw Error("Parametre inconnu: " + name);
  } else if (name == "guard.buffer_percent") {
    if (!test.guard_rules) throw Error("guard.buffer_percent demande la garde du compte dans le test");
    (*test.guard_rules)["buffer_percent"] = value;
  } else {
    throw Error("Parametre inconnu: " + name);
  }
}

SearchSetup parse_search(const std::string& text, const fs::path& folder) {
  Json setup;
  try {
    setup = parse_bounded_ordered_json(text, false);
  } catch (const JsonTooDeep&) {
    throw SearchError("(racine)", "JSON trop imbrique");
  }
  if (setup.is_discarded()) throw SearchError("(racine)", "JSON illisible");
  return parse_search(setup, folder);
}

SearchSetup parse_search(const Json& setup, const fs::path& folder) {
  if (!setup.is_object()) throw SearchError("(racine)", "un objet JSON est attendu");
  only_members(setup, "", {"test", "parameters", "objectives", "constraints", "search", "walk_forward"});
  SearchSetup out;
  if (!setup.contains("test")) throw SearchError("test", "manquant");
  out.test = parse_test(object_at(setup, "test", "test"), folder);
  try {
    tester::check_test_options(out.test);
  } catch (const Error& e) {
    throw SearchError("test", e.what());
  }

  if (!setup.contains("parameters")) throw SearchError("parameters", "manquant");
  const Json& params = object_at(setup, "parameters", "parameters");
  if (params.empty()) throw SearchError("parameters", "aucun parametre a faire varier");
  for (const auto& [name, p] : params.items()) {
    out.parameters.push_back(parse_parameter(name, p));
    if (name == "guard.buffer_percent" && !out.test.guard_rules) {
      throw SearchError("parameters.guard.buffer_percent", "demande la garde du compte dans le test (test.guard_preset ou test.guard_rules)");
    }
  }

  if (setup.contains("objectives")) {
    const Json& o = setup["objectives"];
    if (!o.is_array() || o.empty()) throw SearchError("objectives", "une liste d'objectifs est attendue");
    out.objectives.clear();
    std::set<Objective> seen;
    for (size_t i = 0; i < o.size(); ++i) {
      const std::string field = "objectives[" + std::to_string(i) + "]";
      const Objective obj = parse_objective(o[i], field);
      if (!seen.insert(obj).second) throw SearchError(field, "objectif repete");
      out.objectives.push_back(obj);
    }
  }

  if (setup.contains("constraints")) {
    const Json& c = object_at(setup, "constraints", "constraints");
    only_members(c, "constraints", {"min_trades", "max_drawdown_percent", "guard_never_broken"});
    if (c.contains("min_trades")) out.constraints.min_trades = whole_in(c["min_trades"], "constraints.min_trades", 0, 100'000'000);
    if (c.contains("max_drawdown_percent")) {
      out.constraints.max_drawdown_percent = number_in(c["max_drawdown_percent"], "constraints.max_drawdown_percent", 0, 100);
    }
    if (c.contains("guard_never_broken")) {
      if (!c["guard_never_broken"].is_boolean()) throw SearchError("constraints.guard_never_broken", "true ou false");
      out.constraints.guard_never_broken = c["guard_never_broken"].get<bool>();
      if (out.constraints.guard_never_broken && !out.test.guard_rules) {
        throw SearchError("constraints.guard_never_broken", "demande la garde du compte dans le test (test.guard_preset ou test.guard_rules)");
      }
    }
  }

  if (setup.contains("search")) {
    const Json& s = object_at(setup, "search", "search");
    only_members(s, "search", {"method", "population", "generations", "seed"});
    if (s.contains("method")) {
      const std::string m = text_at(s["method"], "search.method");
      if (m == "grid") out.method = Method::Grid;
      else if (m == "sga") out.method = Method::Sga;
      else if (m == "de") out.method = Method::De;
      else if (m == "nsga2") out.method = Method::Nsga2;
      else throw SearchError("search.method", "grid, sga, de ou nsga2");
    }
    if (s.contains("population")) out.genetic.population = whole_in(s["population"], "search.population", 2, kMaxPopulation);
    if (s.contains("generations")) out.genetic.generations = whole_in(s["generations"], "search.generations", 1, kMaxGenerations);
    if (s.contains("seed")) out.genetic.seed = static_cast<uint64_t>(whole_in(s["seed"], "search.seed", 0, int64_t{1} << 53));
  }
  if (setup.contains("walk_forward")) {
    const Json& w = object_at(setup, "walk_forward", "walk_forward");
    only_members(w, "walk_forward", {"in_sample_days", "out_of_sample_days", "anchored"});
    tester::WalkForwardOptions o;
    for (const char* m : {"in_sample_days", "out_of_sample_days"}) {
      if (!w.contains(m)) throw SearchError(std::string("walk_forward.") + m, "manquant");
    }
    o.in_sample_days = static_cast<int>(whole_in(w["in_sample_days"], "walk_forward.in_sample_days", 1, tester::kMaxCliDays));
    o.out_of_sample_days =
        static_cast<int>(whole_in(w["out_of_sample_days"], "walk_forward.out_of_sample_days", 1, tester::kMaxCliDays));
    if (w.contains("anchored")) {
      if (!w["anchored"].is_boolean()) throw SearchError("walk_forward.anchored", "true ou false");
      o.anchored = w["anchored"].get<bool>();
    }
    out.walk_forward = o;
  }
  if (out.method == Method::Grid && out.grid_size() > kMaxGridSets) {
    throw SearchError("parameters", "la grille compte " + (out.grid_size() == std::numeric_limits<int64_t>::max()
                                                             ? std::string("plus de 9e18")
                                                             : std::to_string(out.grid_size())) +
                                      " jeux, au-dela des 10 000 000 d'une recherche complete (search.method: sga, de ou nsga2)");
  }
  if (out.method != Method::Grid) {
    if (!genetic_available()) {
      throw SearchError("search.method", "cette version n'a pas de recherche genetique (pagmo2 absent): seule la recherche complete (grid) est offerte");
    }
    if (out.method == Method::Nsga2 && (out.genetic.population < 8 || out.genetic.population % 4 != 0)) {
      throw SearchError("search.population", "NSGA-II demande une population multiple de 4, au moins 8");
    }
    if (out.method == Method::De && out.genetic.population < 5) throw SearchError("search.population", "au moins 5 pour de");
    if (out.method != Method::Nsga2 && out.objectives.size() > 1) {
      throw SearchError("objectives", std::string(method_name(out.method)) + " ne cherche qu'un objectif (nsga2 ou grid pour plusieurs)");
    }
  }
  return out;
}

}  // namespace veltrano::optimizer
