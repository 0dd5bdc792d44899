#include "common/resource_root.h"

#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef VELTRANO_SOURCE_DIR
#error "VELTRANO_SOURCE_DIR must name the project folder"
#endif

namespace veltrano {
namespace {

std::filesystem::path program_folder() {
  std::error_code ec;
#ifdef _WIN32
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
  if (n == 0 || n >= std::size(buffer)) return {};
  return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#else
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
#endif
}

std::filesystem::path resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  return ec ? std::filesystem::absolute(p) : canonical;
}

}  // namespace

std::filesystem::path dashboard_page(const std::filesystem::path& root) { return root / "web" / "v3" / "index.html"; }

std::filesystem::path resource_root_for(const std::filesystem::path& program_folder,
                                        const std::filesystem::path& project_folder) {
  std::error_code ec;
  if (!program_folder.empty()) {
    // Beside the program (the Windows folder), or the installed layout: bin/ and share/veltrano/.
    for (const auto& candidate : {program_folder, program_folder.parent_path() / "share" / "veltrano"}) {
      if (std::filesystem::is_regular_file(dashboard_page(candidate), ec)) return resolved(candidate);
    }
  }
  return resolved(project_folder);
}

std::filesystem::path resource_root() { return resource_root_for(program_folder(), VELTRANO_SOURCE_DIR); }

}  // namespace veltrano
