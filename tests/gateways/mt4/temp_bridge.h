/*
 * Gives each instance its own directory tree, so tests can exchange files by short name without
 * seeing one another's. The constructor builds the tree, the file helpers resolve their names
 * through path() inside folder(), and the destructor deletes from root() down.
 */
#pragma once
// A bridge folder of real files under the system's temporary folder, removed with the fixture.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace veltrano::testing {

class TempBridge {
 public:
  TempBridge() {
    static std::atomic<int> counter{0};
    // The random number separates test processes running at once; the counter separates instances
    // within one process.
    root_ = std::filesystem::temp_directory_path() /
            ("veltrano-mt4-" + std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    folder_ = root_ / "VeltranoAI";
    std::filesystem::create_directories(folder_);
  }
  ~TempBridge() {
    // The error_code overload reports a failed delete here instead of throwing out of the
    // destructor, which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempBridge(const TempBridge&) = delete;
  TempBridge& operator=(const TempBridge&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path path(std::string_view name) const { return folder_ / name; }

  void write(std::string_view name, std::string_view content) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // A missing file also reads as an empty string; has() tells the two apart.
  std::string read(std::string_view name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool has(std::string_view name) const { return std::filesystem::exists(path(name)); }
  void remove(std::string_view name) const { std::filesystem::remove(path(name)); }

 private:
  std::filesystem::path root_;
  std::filesystem::path folder_;
};

}  // namespace veltrano::testing
