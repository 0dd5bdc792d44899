#include "app/crash_report.h"

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <typeinfo>
#include <mutex>
#include <vector>

#include "common/error.h"
#include "common/file_io.h"
#include "common/stack_trace.h"

#ifdef VELTRANO_HAVE_BOOST_STACKTRACE
#include <boost/stacktrace/frame.hpp>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif
#if defined(__linux__) && defined(__GLIBCXX__)
#include <dlfcn.h>
#define VELTRANO_THROW_HOOK 1
#endif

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

// ---- the stack of every throw ----
// Our Error keeps its own stack; any other exception (the standard library's, a library's) has its
// stack recorded by the throw hook below, in a small ring shared by all threads, found again by the
// address and type of the exception object.
struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  std::array<void*, kMaxStackFrames> frames{};
  std::size_t count = 0;
};
constexpr std::size_t kThrowRing = 32;
std::mutex throw_ring_mutex;
std::array<ThrowRecord, kThrowRing> throw_ring;
std::size_t throw_ring_next = 0;

// Only the throw hook calls it, where the platform has one.
[[maybe_unused]] void record_throw(const void* object, const std::type_info* type) {
  // Nothing here allocates: the hook also runs for std::bad_alloc.
  static thread_local bool inside = false;
  if (inside) return;
  inside = true;
  ThrowRecord record;
  record.object = object;
  record.type = type;
  record.count = capture_stack_into(record.frames.data(), record.frames.size(), 2);
  {
    std::lock_guard guard(throw_ring_mutex);
    throw_ring[throw_ring_next] = record;
    throw_ring_next = (throw_ring_next + 1) % kThrowRing;
  }
  inside = false;
}

// The newest record of a throw of this object (or, without one, of this type).
StackTrace thrown_stack(const void* object, const std::type_info* type) {
  std::lock_guard guard(throw_ring_mutex);
  const ThrowRecord* by_type = nullptr;
  for (std::size_t i = 1; i <= kThrowRing; ++i) {
    const ThrowRecord& r = throw_ring[(throw_ring_next + kThrowRing - i) % kThrowRing];
    if (r.type == nullptr) continue;
    const bool same_type = type != nullptr && *r.type == *type;
    if (object != nullptr && r.object == object && (type == nullptr || same_type)) {
      return StackTrace{{r.frames.begin(), r.frames.begin() + static_cast<std::ptrdiff_t>(r.count)}};
    }
    if (by_type == nullptr && same_type) by_type = &r;
  }
  if (by_type == nullptr) return {};
  return StackTrace{{by_type->frames.begin(), by_type->frames.begin() + static_cast<std::ptrdiff_t>(by_type->count)}};
}

// One frame as the report writes it: the function's name, and on Linux its source line when the
// program carries its debugging information; on Windows the module and the offset in it.
std::string frame_text(void* address, bool return_address) {
  // A return address points after the call: one byte back lies inside the calling line.
  void* inside_call = return_address ? static_cast<char*>(address) - 1 : address;
#if defined(_WIN32)
  HMODULE module = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(inside_call), &module) && module != nullptr) {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
    std::string name(path, n);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    std::ostringstream out;
    out << name << "+0x" << std::hex
        << (reinterpret_cast<std::uintptr_t>(inside_call) - reinterpret_cast<std::uintptr_t>(module));
    return out.str();
  }
#elif defined(VELTRANO_HAVE_BOOST_STACKTRACE)
  const boost::stacktrace::frame frame(inside_call);
  std::string name = frame.name();
  if (!name.empty()) {
    const std::string file = frame.source_file();
    if (!file.empty()) name += " (" + file + ":" + std::to_string(frame.source_line()) + ")";
    return name;
  }
#endif
  std::ostringstream out;
  out << address;
  return out.str();
}

// The frames of the machinery that records a stack say nothing about the failure.
bool machinery_frame(const std::string& text) {
  for (const char* name : {"capture_stack", "record_throw", "__cxa_throw", "veltrano::Error::Error",
                           "veltrano::InvalidValue::InvalidValue", "std::make_shared", "std::__shared_ptr",
                           "std::allocate_shared", "std::shared_ptr", "std::__allocate_shared"}) {
    if (text.find(name) != std::string::npos) return true;
  }
  return false;
}

// One level of a failure as the report lists it.
struct Level {
  bool step = false;
  std::string kind;
  std::string message;
  StackTrace stack;  // where it was thrown, most recent first; empty when unknown
};

void collect(std::exception_ptr failure, std::vector<Level>& levels) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const StartupStepFailure& e) {
    levels.push_back({true, "", e.step(), {}});
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      collect(std::current_exception(), levels);
    }
  } catch (const std::exception& e) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    levels.push_back({false, demangle(typeid(e).name()), e.what(),
                      ours != nullptr ? ours->stack() : thrown_stack(dynamic_cast<const void*>(&e), &typeid(e))});
    try {
      std::rethrow_if_nested(e);
    } catch (...) {
      collect(std::current_exception(), levels);
    }
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    levels.push_back({false, type ? demangle(type->name()) : "inconnu", "echec sans message", thrown_stack(nullptr, type)});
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

// The report may say more about the user's setup than anyone else should read, and its folder is
// shared with other programs' files: it is written to a fresh file of the user's alone (0600, created
// new, so that no link planted in the folder is ever followed), then moved over crash-v3.log, which
// replaces a link there rather than writing through it.
std::filesystem::path write_crash_report(const std::filesystem::path& folder, const std::string& description) {
  files::create_folder(folder, "du rapport de plantage");
  const std::filesystem::path path = std::filesystem::absolute(folder / kCrashFileName);
  static std::atomic<unsigned> made{0};
#ifdef _WIN32
  const unsigned long process = GetCurrentProcessId();
#else
  const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
  std::string suffix = std::to_string(process);
  suffix += '-';
  suffix += std::to_string(made++);
  suffix += ".tmp";
  std::filesystem::path temp = path;
  temp += ".";
  temp += suffix;
#ifdef _WIN32
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Error("Rapport impossible a ouvrir: " + temp.string());
  DWORD written = 0;
  const bool wrote = WriteFile(file, description.data(), static_cast<DWORD>(description.size()), &written, nullptr) &&
                     written == description.size();
  CloseHandle(file);
#else
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("Rapport impossible a ouvrir: " + temp.string());
  bool wrote = true;
  for (std::size_t done = 0; wrote && done < description.size();) {
    const ssize_t n = ::write(fd, description.data() + done, description.size() - done);
    if (n < 0 && errno == EINTR) continue;
    wrote = n > 0;
    if (wrote) done += static_cast<std::size_t>(n);
  }
  wrote = ::close(fd) == 0 && wrote;
#endif
  if (!wrote) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw Error("Rapport impossible a ecrire: " + path.string());
  }
  try {
    files::move_file(temp, path, "le rapport de plantage");
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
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
  // The stack of the innermost failure: where the start-up really failed.
  const StackTrace* stack = nullptr;
  for (const Level& level : levels) {
    if (!level.step && !level.stack.frames.empty()) stack = &level.stack;
  }
  if (stack != nullptr) {
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < stack->frames.size(); ++i) {
      std::string text = frame_text(stack->frames[i], true);
      if (frames.empty() && machinery_frame(text)) continue;
      frames.push_back(std::move(text));
    }
    out << "Pile de l'echec (le plus recent en dernier):\n";
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) out << "  " << *it << "\n";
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
    return kStartFailed;
  }
}

}  // namespace veltrano

#ifdef VELTRANO_THROW_HOOK
// Every throw of the program passes here first: the stack is recorded, then the C++ runtime's own
// __cxa_throw (found next in the search order: a sanitizer's, else the standard library's) goes on.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  veltrano::record_throw(object, type);
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
#endif
