#pragma once
// The boundary between the program and its window module (veltrano-window.so beside the program). The
// module holds everything that needs GTK and WebKitGTK: the dashboard window and the start-up failure box.
// The program loads it with dlopen only when a display is named, so that serving the browser and the
// tools never map the window libraries (about 150 of them, 40 MiB and most of the start time).
//
// Both sides are built from this tree with the same compiler and standard library, so the boundary passes
// C++ values; nothing throws across it. The module never calls into the program except through
// WindowCalls.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano {

using Json = nlohmann::ordered_json;

inline constexpr const char* kWindowModuleFile = "veltrano-window.so";
inline constexpr const char* kWindowModuleEntry = "veltrano_window_module";
// Raised whenever WindowModule or WindowCalls change shape: a module of another build is refused.
inline constexpr int kWindowModuleAbi = 2;

inline constexpr const char* kWindowTitle = "VELTRANO AI TRADING PRO v3.3.0";
inline constexpr int kWindowWidth = 1536;
inline constexpr int kWindowHeight = 960;
inline constexpr int kWindowMinWidth = 1180;
inline constexpr int kWindowMinHeight = 720;
inline constexpr const char* kWindowBackground = "#030a17";

// What the window asks of the program. call runs on threads of the module's own, several at once;
// closed runs once, on the window's thread.
class WindowCalls {
 public:
  virtual ~WindowCalls() = default;
  // A message of the page read as JSON, under the program's bounds on outside JSON; a discarded value
  // when it is not JSON or nests too deep.
  virtual Json parse_message(const std::string& text) noexcept = 0;
  // The envelope answering one call of the page.
  virtual Json call(const std::string& name, const Json& args) noexcept = 0;
  // The envelope of a call that could not even be started.
  virtual Json failed(const std::string& message) noexcept = 0;
  // The window has closed; the program stops its API here (and keeps any failure of that to itself).
  virtual void closed() noexcept = 0;
};

struct WindowModule {
  int abi = 0;
  // True when GTK can open the named display.
  bool (*available)() noexcept = nullptr;
  // Opens the window on the absolute page file `page_file`, binds the page's calls to `calls` and runs
  // until the window has closed and every call has ended. Answers "" then, or the French message of
  // what kept the window from opening.
  std::string (*run)(const std::string& page_file, WindowCalls& calls) noexcept = nullptr;
  // A modal error box; false when no display answers (nothing was shown).
  bool (*show_error_box)(const std::string& caption, const std::string& text) noexcept = nullptr;
};

// The module's only exported symbol, named by kWindowModuleEntry.
extern "C" {
using WindowModuleEntry = const WindowModule* (*)();
}

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool display_named();

// The module in the file `path`, loaded now; null when it cannot be, with the reason in `why` when
// given. Tests load the module of their build with it.
const WindowModule* load_window_module(const std::filesystem::path& path, std::string* why = nullptr);

// The program's module (beside the program, or in the installed layout), loaded at the first call (only then are GTK and WebKit mapped); null when it cannot
// be loaded, with the reason in `why` when given. Never unloaded: GTK cannot be.
const WindowModule* window_module(std::string* why = nullptr);

}  // namespace veltrano
