// Loading the window module. It lies beside the program in a build, and in the installed layout under
// lib/veltrano (VELTRANO_WINDOW_MODULE_INSTALLED, relative to the program's folder): the program's own
// path finds it either way.
#include "app/window_module.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace veltrano {
namespace {

struct Loaded {
  const WindowModule* module = nullptr;
  std::string why;
};

std::filesystem::path module_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return kWindowModuleFile;
  const std::filesystem::path beside = program.parent_path() / kWindowModuleFile;
#ifdef VELTRANO_WINDOW_MODULE_INSTALLED
  if (!std::filesystem::exists(beside, ec)) {
    return (program.parent_path() / VELTRANO_WINDOW_MODULE_INSTALLED / kWindowModuleFile).lexically_normal();
  }
#endif
  return beside;
}

Loaded load(const std::filesystem::path& path) {
  // RTLD_LOCAL: the window libraries' symbols stay out of the program's namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return {nullptr, error != nullptr ? error : path.string()};
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->abi != kWindowModuleAbi) {
    return {nullptr, path.string() + " vient d'une autre version du programme"};
  }
  return {module, {}};
}

}  // namespace

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

const WindowModule* load_window_module(const std::filesystem::path& path, std::string* why) {
  const Loaded loaded = load(path);
  if (loaded.module == nullptr && why != nullptr) *why = loaded.why;
  return loaded.module;
}

const WindowModule* window_module(std::string* why) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = load(module_path()); });
  if (loaded.module == nullptr && why != nullptr) *why = loaded.why;
  return loaded.module;
}

}  // namespace veltrano
