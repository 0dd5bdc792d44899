// The analysis tool's inputs: the bytes as a bar export (M5.csv in a folder of its own) and as a JSON
// map, each read from a real file as the tool reads them; any outcome but a crash or an exception of
// another kind is fine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "input.h"

namespace fs = std::filesystem;

namespace {

// A folder of the run's own, removed when the run ends.
struct Scratch {
  fs::path path = fs::temp_directory_path() / ("veltrano-fuzz-bars-" + std::to_string(::getpid()));
  Scratch() { fs::create_directories(path / "exports"); }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& folder() {
  static const Scratch scratch;
  return scratch.path;
}

void write(const fs::path& file, const uint8_t* data, size_t size) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write(folder() / "exports" / "M5.csv", data, size);
  try {
    (void)veltrano::analyze::load_csv_folder(folder() / "exports");
  } catch (const veltrano::analyze::InputError&) {
  }
  write(folder() / "map.json", data, size);
  try {
    (void)veltrano::analyze::load_json_map(folder() / "map.json", std::nullopt);
  } catch (const veltrano::analyze::InputError&) {
  }
  return 0;
}
