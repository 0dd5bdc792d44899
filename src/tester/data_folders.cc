#include "tester/data_folders.h"

#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace veltrano::tester {
namespace {

std::filesystem::path program_folder() {
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n == 0 || n >= std::size(buffer)) return {};
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#else
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
#endif
}

}  // namespace

std::vector<std::filesystem::path> data_folders() {
  std::vector<std::filesystem::path> candidates;
  if (const auto program = program_folder(); !program.empty()) {
    candidates.push_back(program);
    candidates.push_back(program.parent_path() / "share" / "veltrano");
  }
#ifdef VELTRANO_SOURCE_DIR
  candidates.emplace_back(VELTRANO_SOURCE_DIR);
#endif
  std::vector<std::filesystem::path> folders;
  for (const auto& folder : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) folders.push_back(folder);
  }
  return folders;
}

}  // namespace veltrano::tester
