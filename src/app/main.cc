// veltrano: the dashboard in its window, or served to a browser on 127.0.0.1.
//
//   veltrano                 the window when a display is available, else the browser transport
//   veltrano --serve         the browser transport; its address is the last line on standard output
//   options: --port N (default: a free port), --root FOLDER (the folder holding web/v3; also
//   VELTRANO_RESOURCE_ROOT)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "alerts/http.h"
#include "alerts/telegram.h"
#include "api/remote_control.h"
#include "app/alert_service.h"
#include "app/crash_report.h"
#include "api/dispatcher.h"
#include "app/http_transport.h"
#include "common/resource_root.h"
#include "app/session_bus.h"
#include "app/stop_request.h"
#include "app/terminal_backend.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/file_io.h"
#ifdef VELTRANO_HAVE_TESTER
#include "tester/tester_service.h"
#endif
#ifdef VELTRANO_HAVE_OPTIMIZER
#include "optimizer/optimizer_service.h"
#endif

#ifdef VELTRANO_HAVE_WINDOW
#include "app/window_host.h"
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace veltrano {
namespace {

// The daily journal files live beside the crash report; without a state folder the journal stays in
// memory, as a missing folder must not stop the program.
std::optional<std::filesystem::path> journal_folder(const EnvReader& env) {
  try {
    return crash_report_folder(env) / "journal";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The positions' management rules and the price alerts live in the state folder too; without one, the
// rules are refused (they must outlive a restart) and the alerts stay in memory.
std::optional<std::filesystem::path> management_folder(const EnvReader& env) {
  try {
    return crash_report_folder(env);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The account guard's state files, one per account, beside the journal.
std::optional<std::filesystem::path> guard_folder(const EnvReader& env) {
  try {
    return crash_report_folder(env) / "guard";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Options {
  bool serve = false;
  int port = 0;
  std::optional<std::filesystem::path> root;
};

constexpr const char* kUsage =
    "Usage: veltrano [--serve] [--port N] [--root DOSSIER]\n"
    "  --serve        sert le tableau de bord sur http://127.0.0.1 au lieu d'ouvrir la fenetre\n"
    "  --port N       port du serveur (par defaut: un port libre)\n"
    "  --root DOSSIER dossier qui contient web/v3 (ou VELTRANO_RESOURCE_ROOT)\n";

// nullopt after --help; throws Error on a bad option.
std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Error("Valeur manquante apres " + arg);
      return argv[++i];
    };
    if (arg == "--serve") {
      options.serve = true;
    } else if (arg == "--port") {
      const std::string text = value();
      size_t used = 0;
      int port = -1;
      try {
        port = std::stoi(text, &used);
      } catch (const std::exception&) {
      }
      if (used != text.size() || port < 1 || port > 65535) throw Error("Port invalide: " + text);
      options.port = port;
    } else if (arg == "--root") {
      options.root = value();
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return std::nullopt;
    } else {
      throw Error("Option inconnue: " + arg + "\n" + kUsage);
    }
  }
  return options;
}

std::filesystem::path chosen_root(const Options& options) {
  if (options.root) return std::filesystem::absolute(*options.root);
  if (const char* env = std::getenv("VELTRANO_RESOURCE_ROOT"); env != nullptr && *env != '\0') {
    return std::filesystem::absolute(env);
  }
  return resource_root();
}

// Whether the window opens: a display must answer and the window module load. A display that is named
// but cannot take the window leaves the program serving, and says why.
bool window_opens() {
#ifdef VELTRANO_HAVE_WINDOW
  std::string why;
  if (window_available(&why)) return true;
  if (!why.empty()) std::cerr << "Fenetre native indisponible (" << why << "): le tableau de bord est servi au navigateur\n";
  return false;
#else
#ifdef _WIN32
  const bool named = true;
#else
  bool named = false;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') named = true;
  }
#endif
  if (named) std::cerr << "Fenetre native indisponible dans cette version: le tableau de bord est servi au navigateur\n";
  return false;
#endif
}

// The page's folder must be readable: a missing page only warns (the API still answers), but a folder
// that cannot be read is a start failure with the system's reason, not the library's English text.
void check_page(const std::filesystem::path& root) {
  const std::filesystem::path index = dashboard_page(root);
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(index, error);
  if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
    throw Error("Dossier de la page illisible: " + index.parent_path().string() + " (" + files::reason(error) + ")");
  }
  if (!std::filesystem::is_regular_file(status)) {
    std::cerr << "Attention: " << index.string() << " est introuvable\n";
  }
}

int serve(TradingApi& api, const std::filesystem::path& root, int port) {
  Dispatcher dispatcher(api);
  dispatcher.add_quit(request_stop);
  const std::filesystem::path page = dashboard_page(root).parent_path();
  HttpTransportOptions transport_options;
  transport_options.page_folder = page;
  transport_options.port = port;
  HttpTransport transport(dispatcher, transport_options);
  // A taken port ends the start: sharing it would let another program answer some of the page's calls.
  run_startup_step("serveur du tableau de bord", [&] { transport.start(); });
  std::cerr << "Tableau de bord servi sur 127.0.0.1:" << transport.port() << " (Ctrl+C pour arreter)\n";
  std::cout << transport.address() << std::endl;
  wait_for_stop();
  // A page waiting for the terminal's next event would hold the transport's stop until its wait ends.
  api.end_event_waits();
  transport.stop();
  api.shutdown();
  return 0;
}

#ifdef _WIN32
// veltrano.exe is a GUI program, so that a double click opens no console; started from a console it
// writes there, unless its output already goes to a file or a pipe.
void attach_parent_console() {
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  const auto unset = [](DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) == FILE_TYPE_UNKNOWN;
  };
  if (unset(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
  if (unset(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
  std::ios::sync_with_stdio(true);
}
#endif

int run(int argc, char** argv) {
  // First, while no thread runs: it sets the environment that every library reads.
  keep_to_the_session_bus();
  const std::optional<Options> options = parse(argc, argv);
  if (!options) return 0;
  const std::filesystem::path root = run_startup_step("page du tableau de bord", [&] {
    std::filesystem::path chosen = chosen_root(*options);
    check_page(chosen);
    return chosen;
  });
  // --serve never loads the window module: serving maps no window library.
  const bool serving = options->serve || !window_opens();

  // Before any thread starts, so that every thread inherits the blocked signals and they wait for the
  // serving loop (the native window handles its own closing).
#if defined(VELTRANO_HAVE_WINDOW) && !defined(_WIN32)
  if (serving) prepare_stop_requests();
#else
  prepare_stop_requests();
#endif

  // Named steps, so that a crash report says where the start-up failed.
  // The terminal backend first: in link mode its listener opens now, and a taken port given by
  // VELTRANO_MT5_TERMINAL stops the start (a link chosen in the form shows the error there instead).
  const std::shared_ptr<TerminalBackend> backend = run_startup_step("terminal MT5 (VELTRANO_MT5_TERMINAL)", [&] {
    TerminalBackendPlaces places;
    // The connect form's help names this installation's Expert Advisor, beside the page it serves.
    places.expert_file = root / "mql5" / "VeltranoLink.mq5";
    return TerminalBackend::open(std::move(places));
  });
  // The alerts: the Bot API's address is read once, here, and never from the settings or the page.
  alerts::HubOptions alert_options;
  alert_options.bot_api_base = alerts::bot_api_base_from_environment();
  const auto alert_service =
      std::make_shared<AlertService>(system_clock(), alerts::make_http_sender(), std::move(alert_options));
  TradingApi api = run_startup_step("construction de TradingApi", [&] {
    TradingApiDeps deps;
    deps.alerts = alert_service;
    deps.gateway_factory = default_gateway_factory(backend);
    deps.terminal_switch = backend;
    deps.journal_folder = journal_folder(real_environment());
    deps.management_folder = management_folder(real_environment());
    deps.guard_folder = guard_folder(real_environment());
    return TradingApi(system_clock(), std::move(deps));
  });
  TradingRemote remote(api);
  // Ends the hub's threads (and so the remote commands) before the API they act on goes.
  struct StopAlerts {
    AlertService& service;
    ~StopAlerts() { service.stop(); }
  } stop_alerts{*alert_service};
  alert_service->start(
      api.settings_folder(), [&api](const std::string& source, const std::string& text) { api.journal_line(source, text); },
      &remote);
  register_extra_operations(alert_service->operations());
#ifdef VELTRANO_HAVE_TESTER
  // The page's strategy tester runs its tests on simulators of its own, starting from the account's
  // money management; it ends (cancelling a test) before the API does.
  tester::TesterService tester_service([&api] {
    const Json settings = api.risk_settings();
    return settings.value("ok", false) ? settings["settings"] : Json();
  });
  register_extra_operations(tester_service.operations());
#endif
#ifdef VELTRANO_HAVE_OPTIMIZER
  // The page's searches: every core but one at low priority; their results reach the settings only
  // through optimizer_apply with confirm.
  optimizer::OptimizerService optimizer_service(optimizer::OptimizerServiceDeps{
      [&api] {
        const Json settings = api.risk_settings();
        return settings.value("ok", false) ? settings["settings"] : Json();
      },
      [&api](const Json& settings) { return api.update_risk_settings(settings); }, 0});
  register_extra_operations(optimizer_service.operations());
#endif
  int status = 0;
#ifdef VELTRANO_HAVE_WINDOW
  if (!serving) {
    status = run_startup_step("fenetre du tableau de bord", [&] { return run_window(api, root); });
    stop_finished();
    return status;
  }
#endif
  status = serve(api, root, options->port);
  stop_finished();
  return status;
}

}  // namespace
}  // namespace veltrano

int main(int argc, char** argv) {
#ifdef _WIN32
  veltrano::attach_parent_console();
#endif
  return veltrano::run_with_crash_handler([&] { return veltrano::run(argc, argv); });
}
