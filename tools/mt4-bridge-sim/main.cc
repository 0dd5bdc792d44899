// veltrano-mt4-bridge-sim: plays the MetaTrader 4 Expert Advisor "VeltranoBridge" on the simulated
// terminal, so that the MT4 mode of Veltrano can be tried without MetaTrader 4. Runs until stopped.
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "gateways/mt4/mt4_gateway.h"
#include "terminal_sim/bridge/bridge_sim.h"
#include "terminal_sim/factory.h"
#include "terminal_sim/simulated_terminal.h"

namespace {

std::atomic<bool> stop_requested{false};
extern "C" void on_stop_signal(int) { stop_requested.store(true); }

constexpr int64_t kDemoLogin = 4001;
constexpr const char* kDemoPassword = "demo";

const char* kUsage =
    "usage: veltrano-mt4-bridge-sim [--folder DOSSIER] [--login N --password TEXTE] [--symbol NOM]\n"
    "                               [--positions N] [--once]\n"
    "  --folder     dossier de la passerelle (defaut: celui que lit Veltrano)\n"
    "  --login      compte du terminal simule (defaut: la session en cours, sinon 4001 / demo)\n"
    "  --symbol     symbole du graphique ecrit dans market.csv (defaut: le premier du terminal)\n"
    "  --positions  positions de demonstration ouvertes si le compte n'en a aucune (defaut: 2)\n"
    "  --once       ecrit les fichiers une fois et s'arrete\n";

struct Arguments {
  std::filesystem::path folder = veltrano::default_mt4_bridge_folder();
  std::optional<int64_t> login;
  std::string password = kDemoPassword;
  std::string symbol;
  int positions = 2;
  bool once = false;
};

int64_t whole_number(const std::string& option, const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw veltrano::Error(option + " attend un nombre entier: " + text);
  }
  return value;
}

Arguments parse(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw veltrano::Error("valeur manquante apres " + std::string(arg));
      return argv[++i];
    };
    if (arg == "--folder") {
      args.folder = value();
    } else if (arg == "--login") {
      args.login = whole_number("--login", value());
    } else if (arg == "--password") {
      args.password = value();
    } else if (arg == "--symbol") {
      args.symbol = value();
    } else if (arg == "--positions") {
      args.positions = static_cast<int>(whole_number("--positions", value()));
    } else if (arg == "--once") {
      args.once = true;
    } else {
      throw veltrano::Error("option inconnue: " + std::string(arg));
    }
  }
  return args;
}

// The simulator chosen by VELTRANO_MT5_TERMINAL when set; otherwise the demo broker with a state folder of
// its own, so that this program and a running Veltrano on the MT5 demo never write the same state file.
std::unique_ptr<veltrano::mt5::MT5Terminal> make_terminal(const veltrano::Clock& clock) {
  const char* backend = std::getenv("VELTRANO_MT5_TERMINAL");
  if (backend != nullptr && *backend != '\0') return veltrano::sim::make_terminal_from_environment(clock);
  veltrano::sim::SimSettings settings = veltrano::sim::settings_from_environment();
  const char* data_dir = std::getenv("VELTRANO_SIM_DATA_DIR");
  if (data_dir == nullptr || *data_dir == '\0') {
    settings.data_dir = veltrano::sim::SimulatedTerminal::default_data_dir() / "mt4-bridge";
  }
  return std::make_unique<veltrano::sim::SimulatedTerminal>(clock, settings);
}

bool log_in(veltrano::mt5::MT5Terminal& terminal, const Arguments& args) {
  veltrano::mt5::InitializeOptions options;
  if (!args.login && terminal.initialize(options)) return true;  // the session left by the last run
  options.login = args.login.value_or(kDemoLogin);
  options.password = args.password;
  return terminal.initialize(options);
}

std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
        std::cout << kUsage;
        return 0;
      }
    }
    const Arguments args = parse(argc, argv);
    const veltrano::Clock& clock = veltrano::system_clock();
    auto terminal = make_terminal(clock);
    if (!log_in(*terminal, args)) {
      std::cerr << "Connexion au terminal simule refusee: " << terminal->last_error().text << "\n";
      return 1;
    }
    const auto account = terminal->account_info();
    if (!account) {
      std::cerr << "Compte du terminal simule illisible: " << terminal->last_error().text << "\n";
      return 1;
    }

    veltrano::sim::BridgeSimOptions options;
    options.folder = args.folder;
    options.symbol = args.symbol;
    veltrano::sim::BridgeSim bridge(*terminal, clock, options);
    const int opened = bridge.open_demo_positions(args.positions);

    std::cout << "Passerelle MT4 simulee\n"
              << "  dossier : " << bridge.folder().string() << "\n"
              << "  compte  : " << account->login << " sur " << account->server << "\n";
    if (opened > 0) std::cout << "  " << opened << " position(s) de demonstration ouverte(s)\n";
    std::cout << "Dans Veltrano: plateforme MT4, identifiant " << account->login
              << " (le mot de passe n'est pas utilise). Ctrl+C pour arreter." << std::endl;

    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    std::string last_failure;  // printed once, until the files are written again
    while (!stop_requested.load()) {
      const veltrano::sim::BridgeStep step = bridge.step();
      if (step.command) std::cout << clock_text() << " commande " << *step.command << ": " << step.report << std::endl;
      if (step.files_written) {
        last_failure.clear();
        if (args.once) break;
      } else if (!step.command && !step.report.empty()) {
        if (args.once) {
          std::cerr << "fichiers non ecrits: " << step.report << "\n";
          return 1;
        }
        if (step.report != last_failure) std::cout << clock_text() << " fichiers non ecrits: " << step.report << std::endl;
        last_failure = step.report;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    terminal->shutdown();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << kUsage;
    return 2;
  }
}
