#include "guard/presets.h"

#include <set>

#include "common/error.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "common/resource_root.h"

namespace veltrano::guard {
namespace {

constexpr const char* kPrefix = "Presets du garde: ";

[[noreturn]] void fail(const std::string& what) { throw Error(kPrefix + what); }

std::string text_field(const nlohmann::json& j, const char* key, const std::string& where) {
  if (!j.contains(key) || !j.at(key).is_string() || j.at(key).get<std::string>().empty()) {
    fail(where + "." + key + ": un texte non vide est attendu");
  }
  return j.at(key).get<std::string>();
}

}  // namespace

std::vector<Preset> presets_from_text(const std::string& text) {
  nlohmann::json j;
  try {
    j = parse_bounded_json(text);
  } catch (const nlohmann::json::exception&) {
    fail("JSON invalide");
  } catch (const Error& e) {
    fail(e.what());
  }
  if (!j.is_object()) fail("un objet JSON est attendu");
  if (!j.contains("format") || j.at("format") != 1) fail("format: version 1 attendue");
  if (!j.contains("presets") || !j.at("presets").is_array()) fail("presets: un tableau est attendu");
  std::vector<Preset> out;
  std::set<std::string> names;
  for (size_t i = 0; i < j.at("presets").size(); ++i) {
    const nlohmann::json& p = j.at("presets").at(i);
    const std::string where = "presets[" + std::to_string(i) + "]";
    if (!p.is_object()) fail(where + ": un objet est attendu");
    for (const auto& [key, value] : p.items()) {
      if (key != "name" && key != "description" && key != "rules") fail(where + "." + key + ": champ inconnu");
    }
    Preset preset;
    preset.name = text_field(p, "name", where);
    if (!names.insert(preset.name).second) fail(where + ".name: \"" + preset.name + "\" figure deux fois");
    preset.description = p.contains("description") ? text_field(p, "description", where) : "";
    if (!p.contains("rules")) fail(where + ".rules: champ manquant");
    try {
      preset.rules = rules_from_json(p.at("rules"), "\"" + preset.name + "\".rules");
    } catch (const Error& e) {
      fail(e.what());
    }
    out.push_back(preset);
  }
  return out;
}

std::vector<Preset> load_presets(const std::filesystem::path& file) {
  return presets_from_text(read_regular_file(file, kMaxPresetsBytes, "les presets du garde " + file.string()));
}

std::filesystem::path shipped_presets_file() { return resource_root() / "data" / "guard-presets.json"; }

}  // namespace veltrano::guard
