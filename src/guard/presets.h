#pragma once
// Rule sets shipped as data (data/guard-presets.json beside the page), which the user may copy and edit:
// the loader checks every preset whole and names the faulty field in French.
#include <filesystem>
#include <string>
#include <vector>

#include "guard/rules.h"

namespace veltrano::guard {

struct Preset {
  std::string name;
  std::string description;
  Rules rules;
};

// Parses the text of a presets file: {"format": 1, "presets": [{"name", "description", "rules"}, ...]}.
// Throws veltrano::Error "Presets du garde: {field}: ..." at the first fault; names must be distinct.
std::vector<Preset> presets_from_text(const std::string& text);
// Reads a presets file (at most kMaxPresetsBytes); throws veltrano::Error naming the file.
std::vector<Preset> load_presets(const std::filesystem::path& file);
// The shipped file: data/guard-presets.json under the resource root (common/resource_root.h).
std::filesystem::path shipped_presets_file();

inline constexpr std::size_t kMaxPresetsBytes = 256 * 1024;

}  // namespace veltrano::guard
