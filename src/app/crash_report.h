#pragma once
// The start-up crash handler: runs the program's body, and when a failure escapes it writes the crash
// report (crash-v3.log in the folder "VELTRANO AI TRADING", replaced at each failure) and shows the error
// box naming it. A failure of the handler itself (the folder cannot be made, the file cannot be written)
// ends the program without the box.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/error_box.h"

namespace veltrano {

inline constexpr const char* kCrashFolderName = "VELTRANO AI TRADING";
inline constexpr const char* kCrashFileName = "crash-v3.log";
inline constexpr const char* kErrorBoxCaption = "VELTRANO AI TRADING V3";

#ifdef _WIN32
inline constexpr bool kWindowsFolders = true;
#else
inline constexpr bool kWindowsFolders = false;
#endif

// Reads one environment variable; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;
EnvReader real_environment();

// The folder of the report: LOCALAPPDATA when set; otherwise the home folder on Windows, and elsewhere
// $XDG_STATE_HOME or ~/.local/state, then "VELTRANO AI TRADING". Throws Error without any of them.
std::filesystem::path crash_report_folder(const EnvReader& env, bool windows_folders = kWindowsFolders);

// Creates `folder` with its missing parents and writes `description` to crash-v3.log in it as UTF-8,
// replacing an earlier report. Answers the report's full path; throws when either step fails.
std::filesystem::path write_crash_report(const std::filesystem::path& folder, const std::string& description);

// A named step of the start-up. A failure inside run_startup_step leaves it nested in one of these, so
// the report can say which steps it went through.
class StartupStepFailure : public std::runtime_error {
 public:
  explicit StartupStepFailure(const std::string& step) : std::runtime_error(step) {}
  std::string step() const { return what(); }
};

template <class Body>
decltype(auto) run_startup_step(const std::string& step, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    std::throw_with_nested(StartupStepFailure(step));
  }
}

// The failure's own message: that of the innermost failure, under the steps that wrapped it.
std::string failure_message(std::exception_ptr failure);
// The failure's full description: the steps it came through, its kind and its message.
std::string describe_failure(std::exception_ptr failure);

// "La V3 ne peut pas demarrer.", an empty line, the message, an empty line, "Rapport: " and the path.
std::string error_box_text(const std::string& message, const std::filesystem::path& report);

struct CrashHandler {
  EnvReader environment;                                  // empty: the process environment
  std::function<void(const ErrorBoxMessage&)> show_box;   // empty: show_error_box
  std::ostream* errors = nullptr;                         // where the handler's own failure goes; null: stderr
};

// Exit status of a start that failed, after its report and its box: a script or a service manager must
// be able to tell it from a normal end.
inline constexpr int kStartFailed = 1;
// Exit status of a program whose crash handler failed in turn.
inline constexpr int kCrashHandlerFailed = 1;

// Runs `body` and answers its status. An escaping failure is reported (report, then box) and answers
// kStartFailed; a failure while reporting answers kCrashHandlerFailed.
int run_with_crash_handler(const std::function<int()>& body, const CrashHandler& handler = {});

}  // namespace veltrano
