#pragma once
// Small helpers of the settings tests: a temporary folder removed afterwards, a scoped environment
// variable, whole-file reads and writes.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace veltrano::testing_config {

using TempFolder = veltrano::testing::TempFolder;

using ScopedEnv = veltrano::testing::ScopedEnv;

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace veltrano::testing_config
