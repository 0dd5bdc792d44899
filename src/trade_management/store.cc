#include "trade_management/store.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json_bounded.h"

namespace veltrano::manage {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int64_t kFormat = 1;
constexpr int64_t kLastExact = (int64_t{1} << 53) - 1;
constexpr std::string_view kTimeframes[] = {"M1", "M5", "M15", "M30", "H1", "H4", "D1"};

// A malformed member of the file: reported with the file's name by the reader.
[[noreturn]] void bad(const std::string& what) { throw Error(what); }

double number(const json& j, const char* key, double fallback = 0.0) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_number()) bad(std::string(key) + ": nombre attendu");
  const double v = it->get<double>();
  if (!std::isfinite(v)) bad(std::string(key) + ": nombre fini attendu");
  return v;
}

int64_t whole(const json& j, const char* key, int64_t lowest, int64_t highest) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) bad(std::string(key) + ": nombre entier attendu");
  // An unsigned value beyond the range is held at just past it, so the range check below refuses it.
  const int64_t v = it->is_number_unsigned()
                        ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kLastExact + 1))
                        : it->get<int64_t>();
  if (v < lowest || v > highest) bad(std::string(key) + " hors limites");
  return v;
}

std::string text(const json& j, const char* key, const std::string& fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (!it->is_string()) bad(std::string(key) + ": texte attendu");
  return it->get<std::string>();
}

template <typename E, size_t N>
E choice(const json& j, const char* key, const std::pair<const char*, E> (&names)[N], E fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_string())
    for (const auto& [name, value] : names)
      if (it->get<std::string>() == name) return value;
  bad(std::string(key) + ": valeur inconnue " + it->dump());
}

const std::pair<const char*, Threshold::Unit> kUnits[] = {
    {"none", Threshold::Unit::NONE}, {"R", Threshold::Unit::R}, {"points", Threshold::Unit::POINTS}};
const std::pair<const char*, Trailing::Mode> kModes[] = {
    {"points", Trailing::Mode::POINTS}, {"atr", Trailing::Mode::ATR}, {"swing", Trailing::Mode::SWING}};
const std::pair<const char*, ScaleOut::Share> kShares[] = {{"percent", ScaleOut::Share::PERCENT},
                                                           {"volume", ScaleOut::Share::VOLUME}};
const std::pair<const char*, ScaleOut::At> kAts[] = {{"price", ScaleOut::At::PRICE}, {"tp1", ScaleOut::At::TP1}};
const std::pair<const char*, ScaleOut::State> kStates[] = {
    {"waiting", ScaleOut::State::WAITING}, {"pending", ScaleOut::State::PENDING}, {"done", ScaleOut::State::DONE}};

template <typename E, size_t N>
const char* name_of(const std::pair<const char*, E> (&names)[N], E value) {
  for (const auto& [name, v] : names)
    if (v == value) return name;
  return names[0].first;
}

json threshold_json(const Threshold& t) { return json{{"unit", name_of(kUnits, t.unit)}, {"at", t.at}}; }

Threshold threshold_from(const json& j) {
  if (!j.is_object()) bad("seuil: objet attendu");
  return Threshold{choice(j, "unit", kUnits, Threshold::Unit::NONE), number(j, "at")};
}

json rules_json(const PositionKey& key, const Rules& r) {
  json j{{"server", key.server}, {"login", key.login}, {"ticket", key.ticket}, {"initial_sl", r.initial_sl},
         {"initial_volume", r.initial_volume}, {"tp1", r.tp1}};
  if (r.break_even)
    j["break_even"] = {{"trigger", threshold_json(r.break_even->trigger)},
                       {"offset_points", r.break_even->offset_points}};
  if (r.trailing) {
    const Trailing& t = *r.trailing;
    j["trailing"] = {{"mode", name_of(kModes, t.mode)}, {"distance_points", t.distance_points},
                     {"atr_multiple", t.atr_multiple}, {"atr_period", t.atr_period},
                     {"timeframe", t.timeframe},     {"swing_strength", t.swing_strength},
                     {"offset_points", t.offset_points}, {"start", threshold_json(t.start)},
                     {"step_points", t.step_points}};
  }
  json steps = json::array();
  for (const ScaleOut& s : r.scale_outs)
    steps.push_back({{"share", name_of(kShares, s.share)}, {"percent", s.percent}, {"volume", s.volume},
                     {"at", name_of(kAts, s.at)}, {"price", s.price}, {"then_break_even", s.then_break_even},
                     {"break_even_offset_points", s.break_even_offset_points}, {"state", name_of(kStates, s.state)},
                     {"volume_before", s.volume_before}, {"volume_sent", s.volume_sent}});
  j["scale_outs"] = std::move(steps);
  return j;
}

std::pair<PositionKey, Rules> rules_from(const json& j) {
  if (!j.is_object()) bad("position: objet attendu");
  PositionKey key{text(j, "server", ""), whole(j, "login", 1, kLastExact), whole(j, "ticket", 1, kLastExact)};
  Rules r;
  r.initial_sl = number(j, "initial_sl");
  r.initial_volume = number(j, "initial_volume");
  r.tp1 = number(j, "tp1");
  if (auto it = j.find("break_even"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) bad("break_even: objet attendu");
    BreakEven b;
    b.trigger = threshold_from(it->value("trigger", json::object()));
    b.offset_points = number(*it, "offset_points");
    r.break_even = b;
  }
  if (auto it = j.find("trailing"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) bad("trailing: objet attendu");
    Trailing t;
    t.mode = choice(*it, "mode", kModes, Trailing::Mode::POINTS);
    t.distance_points = number(*it, "distance_points");
    t.atr_multiple = number(*it, "atr_multiple");
    t.atr_period = static_cast<int>(whole(*it, "atr_period", 1, 1000));
    t.timeframe = text(*it, "timeframe", "M15");
    t.swing_strength = static_cast<int>(whole(*it, "swing_strength", 1, 50));
    t.offset_points = number(*it, "offset_points");
    t.start = threshold_from(it->value("start", json::object()));
    t.step_points = number(*it, "step_points");
    r.trailing = t;
  }
  const json steps = j.value("scale_outs", json::array());
  if (!steps.is_array()) bad("scale_outs: tableau attendu");
  for (const json& s : steps) {
    if (!s.is_object()) bad("scale_outs: objet attendu");
    ScaleOut o;
    o.share = choice(s, "share", kShares, ScaleOut::Share::PERCENT);
    o.percent = number(s, "percent", 50.0);
    o.volume = number(s, "volume");
    o.at = choice(s, "at", kAts, ScaleOut::At::TP1);
    o.price = number(s, "price");
    auto be = s.find("then_break_even");
    if (be != s.end() && !be->is_boolean()) bad("then_break_even: vrai ou faux attendu");
    o.then_break_even = be != s.end() && be->get<bool>();
    o.break_even_offset_points = number(s, "break_even_offset_points");
    o.state = choice(s, "state", kStates, ScaleOut::State::WAITING);
    o.volume_before = number(s, "volume_before");
    o.volume_sent = number(s, "volume_sent");
    r.scale_outs.push_back(o);
  }
  if (const std::string why = RulesStore::invalid_reason(r); !why.empty()) bad(why);
  return {std::move(key), std::move(r)};
}

}  // namespace

json rules_to_json(const Rules& rules) {
  json j = rules_json(PositionKey{}, rules);
  j.erase("server");
  j.erase("login");
  j.erase("ticket");
  return j;
}

Rules rules_from_json(const json& form) {
  try {
    if (!form.is_object()) bad("objet attendu");
    json keyed = form;
    // The page may leave out what its form does not show: the defaults of rules.h.
    if (auto t = keyed.find("trailing"); t != keyed.end() && t->is_object()) {
      const Trailing defaults;
      if (!t->contains("atr_period")) (*t)["atr_period"] = defaults.atr_period;
      if (!t->contains("swing_strength")) (*t)["swing_strength"] = defaults.swing_strength;
    }
    keyed["server"] = "";
    keyed["login"] = 1;
    keyed["ticket"] = 1;
    return rules_from(keyed).second;
  } catch (const json::exception& e) {
    throw Error(std::string("Regle de gestion invalide: ") + e.what());
  } catch (const Error& e) {
    throw Error(std::string("Regle de gestion invalide: ") + e.what());
  }
}

std::string RulesStore::invalid_reason(const Rules& r) {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!finite(r.initial_sl) || r.initial_sl < 0) return "stop initial invalide";
  if (!finite(r.initial_volume) || r.initial_volume < 0) return "volume initial invalide";
  if (!finite(r.tp1) || r.tp1 < 0) return "TP1 invalide";
  const auto threshold_ok = [&](const Threshold& t) { return finite(t.at) && t.at >= 0; };
  if (r.break_even) {
    if (!threshold_ok(r.break_even->trigger)) return "seuil du break-even invalide";
    if (r.break_even->trigger.unit == Threshold::Unit::R && r.initial_sl <= 0)
      return "un break-even en R demande le stop initial de la position";
    if (!finite(r.break_even->offset_points)) return "decalage du break-even invalide";
  }
  if (r.trailing) {
    const Trailing& t = *r.trailing;
    if (!threshold_ok(t.start) || !finite(t.step_points) || t.step_points < 0)
      return "depart ou pas du stop suiveur invalide";
    if (t.start.unit == Threshold::Unit::R && r.initial_sl <= 0)
      return "un stop suiveur qui part en R demande le stop initial de la position";
    if (t.mode == Trailing::Mode::POINTS && !(finite(t.distance_points) && t.distance_points > 0))
      return "distance du stop suiveur invalide (points, plus de 0)";
    if (t.mode == Trailing::Mode::ATR && !(finite(t.atr_multiple) && t.atr_multiple > 0))
      return "multiple d'ATR du stop suiveur invalide (plus de 0)";
    if (t.atr_period < 1 || t.atr_period > 1000) return "periode d'ATR invalide (1 a 1000)";
    if (t.swing_strength < 1 || t.swing_strength > 50) return "force du creux ou du sommet invalide (1 a 50)";
    if (!finite(t.offset_points)) return "decalage du stop suiveur invalide";
    if (t.mode != Trailing::Mode::POINTS &&
        std::find(std::begin(kTimeframes), std::end(kTimeframes), t.timeframe) == std::end(kTimeframes))
      return "unite de temps du stop suiveur inconnue: " + t.timeframe;
  }
  for (size_t i = 0; i < r.scale_outs.size(); ++i) {
    const ScaleOut& s = r.scale_outs[i];
    const std::string name = "prise partielle " + std::to_string(i + 1) + ": ";
    if (s.share == ScaleOut::Share::PERCENT && !(finite(s.percent) && s.percent > 0 && s.percent <= 100))
      return name + "part invalide (plus de 0 et au plus 100 %)";
    if (s.share == ScaleOut::Share::VOLUME && !(finite(s.volume) && s.volume > 0)) return name + "volume invalide";
    if (s.at == ScaleOut::At::PRICE && !(finite(s.price) && s.price > 0)) return name + "prix invalide";
    if (s.at == ScaleOut::At::TP1 && !(r.tp1 > 0)) return name + "au TP1 sans TP1";
    if (!finite(s.break_even_offset_points)) return name + "decalage du break-even invalide";
    if (!finite(s.volume_before) || !finite(s.volume_sent) || s.volume_before < 0 || s.volume_sent < 0)
      return name + "etat invalide";
  }
  return "";
}

RulesStore::RulesStore(fs::path file) : file_(std::move(file)) {
  if (!files::exists(file_, file_.string())) return;
  const std::string content = read_regular_file(file_, kMaxBytes, "le fichier des regles de gestion " + file_.string());
  try {
    const json j = parse_bounded_json(content);
    if (!j.is_object()) bad("objet attendu");
    if (whole(j, "format", 0, 1000) != kFormat) bad("format inconnu");
    const auto positions = j.find("positions");
    if (positions == j.end() || !positions->is_array()) bad("positions: tableau attendu");
    for (const json& p : *positions) {
      auto [key, rules] = rules_from(p);
      if (!rules_.emplace(std::move(key), std::move(rules)).second) bad("position en double");
    }
  } catch (const json::exception& e) {
    throw Error("Le fichier des regles de gestion " + file_.string() + " est endommage (" + e.what() +
                "); il est laisse tel quel");
  } catch (const Error& e) {
    throw Error("Le fichier des regles de gestion " + file_.string() + " est endommage (" + e.what() +
                "); il est laisse tel quel");
  }
}

const Rules* RulesStore::find(const PositionKey& key) const {
  auto it = rules_.find(key);
  return it == rules_.end() ? nullptr : &it->second;
}

std::vector<std::pair<PositionKey, Rules>> RulesStore::entries(const std::string& server, int64_t login) const {
  std::vector<std::pair<PositionKey, Rules>> out;
  for (auto it = rules_.lower_bound(PositionKey{server, login, 0});
       it != rules_.end() && it->first.server == server && it->first.login == login; ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

void RulesStore::save(const std::map<PositionKey, Rules>& next) {
  json positions = json::array();
  for (const auto& [key, rules] : next) positions.push_back(rules_json(key, rules));
  const std::string content = json{{"format", kFormat}, {"positions", std::move(positions)}}.dump(1) + "\n";
  files::create_folder(file_.parent_path(), file_.parent_path().string());
  files::replace_file(file_, file_.parent_path() / (file_.filename().string() + ".tmp"), content, file_.string());
  files::sync_folder(file_.parent_path());
  rules_ = next;
}

Rules& RulesStore::at(const PositionKey& key, int step) {
  auto it = rules_.find(key);
  if (it == rules_.end()) throw InvalidValue("Aucune regle de gestion pour la position " + std::to_string(key.ticket));
  if (step < 0 || static_cast<size_t>(step) >= it->second.scale_outs.size())
    throw InvalidValue("Prise partielle inconnue pour la position " + std::to_string(key.ticket));
  return it->second;
}

void RulesStore::put(const PositionKey& key, Rules rules) {
  if (key.login <= 0 || key.ticket <= 0) throw InvalidValue("Regle de gestion invalide: compte ou ticket manquant");
  if (const std::string why = invalid_reason(rules); !why.empty())
    throw InvalidValue("Regle de gestion invalide: " + why);
  auto next = rules_;
  next[key] = std::move(rules);
  save(next);
}

bool RulesStore::remove(const PositionKey& key) {
  if (rules_.count(key) == 0) return false;
  auto next = rules_;
  next.erase(key);
  save(next);
  return true;
}

void RulesStore::mark_pending(const PositionKey& key, int step, double volume_before, double volume_sent) {
  at(key, step);
  auto next = rules_;
  ScaleOut& s = next[key].scale_outs[static_cast<size_t>(step)];
  s.state = ScaleOut::State::PENDING;
  s.volume_before = volume_before;
  s.volume_sent = volume_sent;
  save(next);
}

void RulesStore::mark_done(const PositionKey& key, int step) {
  at(key, step);
  auto next = rules_;
  next[key].scale_outs[static_cast<size_t>(step)].state = ScaleOut::State::DONE;
  save(next);
}

void RulesStore::mark_waiting(const PositionKey& key, int step) {
  at(key, step);
  auto next = rules_;
  ScaleOut& s = next[key].scale_outs[static_cast<size_t>(step)];
  s.state = ScaleOut::State::WAITING;
  s.volume_before = s.volume_sent = 0.0;
  save(next);
}

std::size_t RulesStore::prune(const std::string& server, int64_t login, std::span<const int64_t> open_tickets) {
  std::vector<int64_t> open(open_tickets.begin(), open_tickets.end());
  std::sort(open.begin(), open.end());
  const auto closed = [&](const PositionKey& key) {
    return key.server == server && key.login == login && !std::binary_search(open.begin(), open.end(), key.ticket);
  };
  if (std::none_of(rules_.begin(), rules_.end(), [&](const auto& entry) { return closed(entry.first); })) return 0;
  auto next = rules_;
  std::size_t dropped = 0;
  for (auto it = next.begin(); it != next.end();) {
    if (closed(it->first)) {
      it = next.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  if (dropped > 0) save(next);
  return dropped;
}

std::size_t RulesStore::reconcile(const PositionKey& key, double position_volume) {
  auto it = rules_.find(key);
  if (it == rules_.end()) return 0;
  const bool moved = std::any_of(it->second.scale_outs.begin(), it->second.scale_outs.end(), [&](const ScaleOut& s) {
    return s.state == ScaleOut::State::PENDING && position_volume < s.volume_before - 1e-9;
  });
  if (!moved) return 0;  // the common case costs no copy
  auto next = rules_;
  std::size_t changed = 0;
  for (ScaleOut& s : next[key].scale_outs) {
    if (s.state != ScaleOut::State::PENDING) continue;
    // Below the volume before the close (with float noise): the close, or part of it, went through.
    if (position_volume < s.volume_before - 1e-9) {
      s.state = ScaleOut::State::DONE;
      ++changed;
    }
  }
  if (changed > 0) save(next);
  return changed;
}

}  // namespace veltrano::manage
