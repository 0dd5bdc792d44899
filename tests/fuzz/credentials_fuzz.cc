// credentials.dat's reading: any bytes as the file's text go through the checks of ConfigStore::load
// (ASCII, Base64, the sealed block) under a key of the fuzzer's own, and give a password or a refusal.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "config/json_text.h"
#include "config/protection.h"

namespace {

// The key's folder, removed when the run ends.
struct Scratch {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("veltrano-fuzz-key-" + std::to_string(::getpid()));
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

veltrano::KeyStore& keys() {
  static const Scratch scratch;
  static veltrano::KeyStore store(veltrano::KeyStore::Location{scratch.path / "protection.key", ""});
  static const bool made = [] {
    (void)veltrano::protect("amorce", store);  // makes the key, so that blocks are really tried
    return true;
  }();
  (void)made;
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string token(reinterpret_cast<const char*>(data), size);
  try {
    if (!veltrano::config_text::is_ascii(token)) return 0;
    (void)veltrano::unprotect(token, keys());
  } catch (const veltrano::Error&) {
  }
  return 0;
}
