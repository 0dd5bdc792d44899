#include "app/crash_report.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <vector>

#include "common/error.h"

namespace veltrano {
namespace {

std::optional<std::string> non_empty(const EnvReader& env, const std::string& name) {
  auto value = env(name);
  // An empty value would make the report folder relative to wherever the program was started.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// One level of a failure as the report lists it.
struct Level {
  bool step = false;
  std::string kind;
  std::string message;
};

void collect(std::exception_ptr failure, std::vector<Level>& levels) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const StartupStepFailure& e) {
    levels.push_back({true, "", e.step()});
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      collect(std::current_exception(), levels);
    }
  } catch (const std::exception& e) {
    levels.push_back({false, demangle(typeid(e).name()), e.what()});
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      collect(std::current_exception(), levels);
    }
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    levels.push_back({false, type ? demangle(type->name()) : "inconnu", "echec sans message"});
  }
}

std::string utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

EnvReader real_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path crash_report_folder(const EnvReader& env, bool windows_folders) {
  if (auto local = non_empty(env, "LOCALAPPDATA")) return std::filesystem::path(*local) / kCrashFolderName;
  if (windows_folders) {
    if (auto home = non_empty(env, "USERPROFILE")) return std::filesystem::path(*home) / kCrashFolderName;
  } else {
    if (auto state = non_empty(env, "XDG_STATE_HOME")) return std::filesystem::path(*state) / kCrashFolderName;
    if (auto home = non_empty(env, "HOME")) {
      return std::filesystem::path(*home) / ".local" / "state" / kCrashFolderName;
    }
  }
  throw Error("Dossier du rapport introuvable: ni LOCALAPPDATA ni dossier personnel");
}

std::filesystem::path write_crash_report(const std::filesystem::path& folder, const std::string& description) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path path = std::filesystem::absolute(folder / kCrashFileName);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("Rapport impossible a ouvrir: " + path.string());
  out << description;
  out.close();
  if (!out) throw Error("Rapport impossible a ecrire: " + path.string());
  return path;
}

std::string failure_message(std::exception_ptr failure) {
  std::vector<Level> levels;
  collect(failure, levels);
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (!it->step) return it->message;
  }
  return levels.empty() ? std::string("echec inconnu") : levels.back().message;
}

std::string describe_failure(std::exception_ptr failure) {
  std::vector<Level> levels;
  collect(failure, levels);
  std::ostringstream out;
  out << "VELTRANO AI TRADING PRO v3.3.0: echec au demarrage (" << utc_now() << ")\n";
  out << "Suite des appels (le plus recent en dernier):\n";
  out << "  main\n";
  std::string trail = "main";
  for (const Level& level : levels) {
    if (level.step) {
      trail += " > " + level.message;
      out << "  " << trail << "\n";
    }
  }
  for (const Level& level : levels) {
    if (!level.step) out << level.kind << ": " << level.message << "\n";
  }
  return out.str();
}

std::string error_box_text(const std::string& message, const std::filesystem::path& report) {
  return "La V3 ne peut pas demarrer.\n\n" + message + "\n\nRapport: " + report.string();
}

int run_with_crash_handler(const std::function<int()>& body, const CrashHandler& handler) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being cancelled is not a failure to report
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    std::filesystem::path report;
    try {
      const EnvReader env = handler.environment ? handler.environment : real_environment();
      report = write_crash_report(crash_report_folder(env), describe_failure(failure));
    } catch (const std::exception& second) {
      std::ostream& errors = handler.errors ? *handler.errors : std::cerr;
      errors << describe_failure(failure) << "Rapport de plantage impossible: " << second.what() << "\n";
      errors.flush();
      return kCrashHandlerFailed;
    }
    const ErrorBoxMessage box{kErrorBoxCaption, error_box_text(failure_message(failure), report), kErrorBoxStyle};
    if (handler.show_box) {
      handler.show_box(box);
    } else {
      show_error_box(box);
    }
    return 0;
  }
}

}  // namespace veltrano
