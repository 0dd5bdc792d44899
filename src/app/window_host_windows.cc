// The window host on Windows. WebView2 is not at hand, so the page opens as an application window of a
// browser, over the browser transport with its token: the program named by VELTRANO_BROWSER (a full
// path, or a name found on the PATH as the command prompt finds it), else
// Microsoft Edge (found through its App Paths registry key) in app mode with a profile folder of our
// own, else the default browser. The program ends when the browser process it started ends, as closing
// the native window does; with the default browser, which it cannot follow, by the page's "Quitter" or
// a stop request from the console (Ctrl+C).
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "app/crash_report.h"
#include "api/dispatcher.h"
#include "app/http_transport.h"
#include "app/program_search.h"
#include "app/stop_request.h"
#include "app/window_host.h"
#include "common/error.h"

namespace veltrano {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::optional<std::wstring> environment(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  value.resize(written);
  if (value.empty()) return std::nullopt;
  return value;
}

// Edge's program as its installer records it, for the user first and then for the machine.
std::optional<std::wstring> edge_program() {
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof value;
    if (RegGetValueW(hive, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
      std::wstring program(value);
      std::error_code ec;
      if (!program.empty() && std::filesystem::is_regular_file(program, ec)) return program;
    }
  }
  return std::nullopt;
}

// The program VELTRANO_BROWSER names, found as the command prompt would find it ("chrome.exe" on the
// PATH as well as a full path); a name that leads nowhere stops the start with that name.
std::optional<std::wstring> browser_program() {
  const std::optional<std::wstring> named = environment(L"VELTRANO_BROWSER");
  if (!named) return std::nullopt;
  const std::filesystem::path as_named(*named);
  if (auto found = find_program(as_named.string(), current_search_path())) return found->wstring();
  throw Error("Navigateur introuvable: VELTRANO_BROWSER nomme " + as_named.string() +
              ", qui n'est ni un chemin vers un programme ni un programme du PATH");
}

// One argument quoted as the C runtime's parser reads it back (backslashes double before a quote).
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Starts the browser in app mode on `url`; answers its process, or throws.
HANDLE start_app_browser(const std::wstring& program, const std::string& url, const std::filesystem::path& profile) {
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) throw Error("Impossible de creer le dossier du navigateur " + profile.string() + ": " + ec.message());
  std::wstring line = quoted(program) + L" " + quoted(L"--app=" + wide(url)) + L" " +
                      quoted(L"--user-data-dir=" + profile.wstring()) + L" --no-first-run";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    throw Error("Impossible de lancer le navigateur " + std::filesystem::path(program).string() + " (erreur " +
                std::to_string(GetLastError()) + ")");
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

}  // namespace

// A browser can always be asked for: without Edge or VELTRANO_BROWSER, the default one.
bool window_available(std::string*) { return true; }

int run_window(TradingApi& api, const std::filesystem::path& root) {
  Dispatcher dispatcher(api);
  dispatcher.add_quit(request_stop);
  HttpTransportOptions options;
  options.page_folder = root / "web" / "v3";
  if (!std::filesystem::exists(options.page_folder / "index.html")) {
    throw Error("Page du tableau de bord introuvable: " + (options.page_folder / "index.html").string());
  }
  HttpTransport transport(dispatcher, options);
  transport.start();
  std::cout << transport.address() << std::endl;

  std::optional<std::wstring> program = browser_program();
  if (!program) program = edge_program();
  HANDLE browser = nullptr;
  if (program) {
    const std::filesystem::path profile = crash_report_folder(real_environment()) / "navigateur";
    browser = start_app_browser(*program, transport.address(), profile);
  } else {
    // The default browser: a tab the program cannot follow, so the page offers "Quitter".
    const std::wstring url = wide(transport.address() + "&quitter=1");
    const auto opened = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened <= 32) std::cerr << "Ouvrez le tableau de bord dans un navigateur: " << transport.address() << "\n";
  }

  std::atomic<bool> stopping = false;
  std::thread follower;
  if (browser != nullptr) {
    follower = std::thread([&] {
      while (!stopping) {
        if (WaitForSingleObject(browser, 200) == WAIT_OBJECT_0) {
          request_stop();
          return;
        }
      }
    });
  }
  wait_for_stop();
  stopping = true;
  if (follower.joinable()) follower.join();
  if (browser != nullptr) CloseHandle(browser);
  transport.stop();
  api.shutdown();
  return 0;
}

}  // namespace veltrano
