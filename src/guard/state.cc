// The state file is read with a size cap and a nesting limit like every file from outside, and each field
// is checked, since a hand-edited or half-restored file must be reported rather than half-believed.
#include "guard/state.h"

#include <cmath>

#include "common/error.h"
#include "common/file_io.h"
#include "common/json_bounded.h"
#include "guard/guard_day.h"

namespace veltrano::guard {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

[[noreturn]] void state_fault(const std::string& field, const std::string& what) {
  throw Error(field + ": " + what);
}

ojson optional_number(const std::optional<double>& value) { return value ? ojson(*value) : ojson(); }

std::optional<double> read_optional(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  if (!j.at(key).is_number() || !std::isfinite(j.at(key).get<double>())) state_fault(key, "un nombre est attendu");
  return j.at(key).get<double>();
}

double read_number(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j.at(key).is_number() || !std::isfinite(j.at(key).get<double>())) {
    state_fault(where + "." + key, "un nombre est attendu");
  }
  return j.at(key).get<double>();
}

std::string read_text(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j.at(key).is_string()) state_fault(where + "." + key, "un texte est attendu");
  return j.at(key).get<std::string>();
}

bool read_flag(const json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j.at(key).is_boolean()) state_fault(where + "." + key, "true ou false est attendu");
  return j.at(key).get<bool>();
}

const json& read_array(const json& j, const char* key) {
  if (!j.contains(key) || !j.at(key).is_array()) state_fault(key, "un tableau est attendu");
  return j.at(key);
}

}  // namespace

ojson state_to_json(const GuardState& s) {
  ojson j;
  j["format"] = 1;
  j["server"] = s.server;
  j["login"] = s.login;
  j["initial_balance"] = optional_number(s.initial_balance);
  j["highest_balance"] = optional_number(s.highest_balance);
  j["highest_equity"] = optional_number(s.highest_equity);
  j["last_reading"] = optional_number(s.last_reading);
  j["day"] = s.day ? ojson(GuardDay::date_text(*s.day)) : ojson();
  j["day_start_equity"] = optional_number(s.day_start_equity);
  j["unseen"] = ojson::array();
  for (const Unseen& u : s.unseen) j["unseen"].push_back({{"from", u.from}, {"to", u.to}});
  j["day_results"] = ojson::object();
  for (const auto& [day, result] : s.day_results) j["day_results"][GuardDay::date_text(day)] = result;
  j["days_traded"] = ojson::array();
  for (int64_t day : s.days_traded) j["days_traded"].push_back(GuardDay::date_text(day));
  j["halts"] = ojson::array();
  for (const Halt& h : s.halts) {
    j["halts"].push_back({{"rule", h.rule},
                          {"reason", h.reason},
                          {"since", h.since},
                          {"until", optional_number(h.until)},
                          {"refuse_manual", h.refuse_manual},
                          {"close_all", h.close_all}});
  }
  return j;
}

GuardState state_from_json(const json& j) {
  if (!j.is_object()) state_fault("etat", "un objet JSON est attendu");
  if (!j.contains("format") || j.at("format") != 1) state_fault("format", "version 1 attendue");
  GuardState s;
  s.server = read_text(j, "server", "etat");
  if (!j.contains("login") || !j.at("login").is_number_integer()) state_fault("login", "un nombre entier est attendu");
  s.login = j.at("login").get<int64_t>();
  s.initial_balance = read_optional(j, "initial_balance");
  s.highest_balance = read_optional(j, "highest_balance");
  s.highest_equity = read_optional(j, "highest_equity");
  s.last_reading = read_optional(j, "last_reading");
  if (j.contains("day") && !j.at("day").is_null()) {
    if (!j.at("day").is_string()) state_fault("day", "une date AAAA-MM-JJ est attendue");
    s.day = GuardDay::date_day(j.at("day").get<std::string>(), "day");
  }
  s.day_start_equity = read_optional(j, "day_start_equity");
  for (const json& u : read_array(j, "unseen")) {
    if (!u.is_object()) state_fault("unseen", "des objets {from, to} sont attendus");
    s.unseen.push_back({read_number(u, "from", "unseen"), read_number(u, "to", "unseen")});
  }
  if (!j.contains("day_results") || !j.at("day_results").is_object()) state_fault("day_results", "un objet est attendu");
  for (const auto& [date, result] : j.at("day_results").items()) {
    if (!result.is_number() || !std::isfinite(result.get<double>())) {
      state_fault("day_results." + date, "un nombre est attendu");
    }
    s.day_results[GuardDay::date_day(date, "day_results")] = result.get<double>();
  }
  for (const json& date : read_array(j, "days_traded")) {
    if (!date.is_string()) state_fault("days_traded", "des dates AAAA-MM-JJ sont attendues");
    s.days_traded.insert(GuardDay::date_day(date.get<std::string>(), "days_traded"));
  }
  for (const json& h : read_array(j, "halts")) {
    if (!h.is_object()) state_fault("halts", "des objets sont attendus");
    Halt halt;
    halt.rule = read_text(h, "rule", "halts");
    halt.reason = read_text(h, "reason", "halts");
    halt.since = read_number(h, "since", "halts");
    halt.until = read_optional(h, "until");
    halt.refuse_manual = read_flag(h, "refuse_manual", "halts");
    halt.close_all = read_flag(h, "close_all", "halts");
    s.halts.push_back(halt);
  }
  return s;
}

GuardStateStore::GuardStateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path GuardStateStore::file_for(const std::string& server, int64_t login) const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name = "guard-";
  for (const unsigned char c : server) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '_';
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
  }
  return folder_ / (name + "-" + std::to_string(login) + ".json");
}

GuardState GuardStateStore::load(const std::string& server, int64_t login) {
  const std::filesystem::path file = file_for(server, login);
  const std::string label = "l'etat du garde " + file.string();
  if (!files::exists(file, label)) {
    GuardState fresh;
    fresh.server = server;
    fresh.login = login;
    return fresh;
  }
  const std::string text = files::read_file(file, label, kMaxFileBytes);
  try {
    GuardState state = state_from_json(parse_bounded_json(text));
    if (state.server != server || state.login != login) state_fault("server/login", "le fichier est celui d'un autre compte");
    return state;
  } catch (const nlohmann::json::exception&) {
    throw Error("Etat du garde illisible (" + file.string() + "): JSON invalide");
  } catch (const Error& e) {
    throw Error("Etat du garde illisible (" + file.string() + "): " + e.what() +
                ". Le fichier est laisse tel quel; deplacez-le pour repartir d'un etat neuf");
  }
}

void GuardStateStore::save(const GuardState& state) {
  const std::filesystem::path file = file_for(state.server, state.login);
  // Refuses when the present file is damaged: its halts must not vanish under a fresh state.
  (void)load(state.server, state.login);
  files::create_folder(folder_, "le dossier d'etat " + folder_.string());
  std::filesystem::path temp = file;
  temp += ".tmp";
  files::replace_file(file, temp, state_to_json(state).dump(2), "l'etat du garde " + file.string());
}

}  // namespace veltrano::guard
