#include "app/program_search.h"

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace veltrano {
namespace {

std::vector<std::string> path_list_parts(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

std::string ascii_lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool has_folder_part(const std::string& name, bool windows) {
  if (!windows) return name.find('/') != std::string::npos;
  return name.find_first_of("/\\") != std::string::npos ||
         (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
}

// A file that can be started: a regular file, and off Windows one with an execute permission for us.
bool startable(const std::filesystem::path& candidate, bool windows) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(candidate, error)) return false;
#ifndef _WIN32
  if (!windows) return ::access(candidate.c_str(), X_OK) == 0;
#endif
  (void)windows;
  return true;
}

// The names a bare Windows name is tried under, in order. Extensions are compared and appended in
// lower case: Windows' file names ignore case, and the list stays the same on any file system.
std::vector<std::string> windows_candidates(const std::string& name, const std::optional<std::string>& path_ext) {
  std::vector<std::string> names;
  const std::string extension = std::filesystem::path(name).extension().string();
  if (!extension.empty()) names.push_back(name);
  for (const std::string& ext : path_list_parts(path_ext.value_or(".COM;.EXE;.BAT;.CMD"), ';')) {
    if (ext.size() < 2 || ext[0] != '.') continue;
    names.push_back(name + ascii_lowercase(ext));
  }
  return names;
}

}  // namespace

ProgramSearchPath current_search_path() {
  ProgramSearchPath where;
  const char* path = std::getenv("PATH");
  where.path = path != nullptr ? path : "";
#ifdef _WIN32
  where.windows = true;
  if (const char* ext = std::getenv("PATHEXT"); ext != nullptr) where.path_ext = ext;
#endif
  return where;
}

std::optional<std::filesystem::path> find_program(const std::string& name, const ProgramSearchPath& where) {
  if (name.empty()) return std::nullopt;
  if (has_folder_part(name, where.windows)) {
    const std::filesystem::path given(name);
    if (startable(given, where.windows)) return given;
    if (where.windows && given.extension().empty()) {
      for (const std::string& candidate : windows_candidates(name, where.path_ext)) {
        if (startable(candidate, true)) return std::filesystem::path(candidate);
      }
    }
    return std::nullopt;
  }
  const std::vector<std::string> names =
      where.windows ? windows_candidates(name, where.path_ext) : std::vector<std::string>{name};
  for (std::string folder : path_list_parts(where.path, where.windows ? ';' : ':')) {
    if (where.windows && folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty() || !std::filesystem::path(folder).is_absolute()) continue;
    for (const std::string& candidate : names) {
      const std::filesystem::path full = std::filesystem::path(folder) / candidate;
      if (startable(full, where.windows)) return full;
    }
  }
  return std::nullopt;
}

}  // namespace veltrano
