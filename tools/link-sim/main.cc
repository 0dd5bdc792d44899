// veltrano-link-sim: plays the Expert Advisor of the terminal link for a simulated terminal, so that
//   veltrano-link-sim &  VELTRANO_MT5_TERMINAL=link veltrano --serve
// is the whole path of a real terminal, demo broker included.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "terminal_link/pairing.h"
#include "terminal_link/protocol.h"
#include "terminal_sim/factory.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace {

constexpr const char* kUsage =
    "Usage: veltrano-link-sim [--port N] [--token-file FICHIER] [--latency-ms N] [--server-offset S]\n"
    "                         [--scenario FICHIER] [--protocol 1|2] [--tick-symbol NOM] [--no-closed-rates]\n"
    "Joue l'Expert Advisor du lien terminal pour un terminal simule connecte au compte demo 5001 sur\n"
    "Veltrano-Demo (mot de passe demo).\n"
    "  --port N           port du lien (par defaut 17015, comme Veltrano)\n"
    "  --token-file F     jeton d'appairage (par defaut celui que Veltrano garde pour cet utilisateur)\n"
    "  --latency-ms N     attente avant chaque reponse, comme le minuteur d'un vrai terminal\n"
    "  --server-offset S  heure du serveur de trading moins UTC, en secondes\n"
    "  --scenario F       un scenario du simulateur au lieu du broker demo\n"
    "  --protocol N       version du protocole annoncee (par defaut 2; 1 joue un Expert Advisor ancien)\n"
    "  --tick-symbol NOM  le symbole du graphique: ses ticks sont envoyes en evenements (version 2)\n"
    "  --no-closed-rates  n'offre pas copy_closed_rates_after (un Expert Advisor de version 2 plus ancien)\n";

struct Arguments {
  int port = veltrano::link::kDefaultPort;
  std::optional<std::string> token_file;
  long latency_ms = 0;
  long long server_offset = 0;
  std::optional<std::string> scenario;
  int protocol = veltrano::link::kProtocolVersion;
  std::string tick_symbol;
  bool closed_rates = true;
};

long long whole(const std::string& name, const std::string& text, long long low, long long high) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < low || v > high) throw veltrano::Error("valeur invalide pour " + name + ": " + text);
  return v;
}

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw veltrano::Error("valeur manquante apres " + arg);
      return argv[++i];
    };
    if (arg == "--port") a.port = static_cast<int>(whole(arg, value(), 1, 65535));
    else if (arg == "--token-file") a.token_file = value();
    else if (arg == "--latency-ms") a.latency_ms = static_cast<long>(whole(arg, value(), 0, 60000));
    else if (arg == "--server-offset") a.server_offset = whole(arg, value(), -86400, 86400);
    else if (arg == "--scenario") a.scenario = value();
    else if (arg == "--tick-symbol") a.tick_symbol = value();
    else if (arg == "--no-closed-rates") a.closed_rates = false;
    else if (arg == "--protocol") a.protocol = static_cast<int>(whole(arg, value(), 1, veltrano::link::kProtocolVersion));
    else throw veltrano::Error("option inconnue: " + arg + "\n" + kUsage);
  }
  return a;
}


}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  try {
    const Arguments args = parse(argc, argv);
    const veltrano::Clock& clock = veltrano::system_clock();
    std::unique_ptr<veltrano::sim::SimulatedTerminal> terminal;
    if (args.scenario) {
      terminal = veltrano::sim::SimulatedTerminal::from_scenario_file(clock, *args.scenario);
    } else {
      veltrano::sim::SimSettings settings = veltrano::sim::settings_from_environment();
      // A state folder of its own: Veltrano on the simulator and this peer never write one file.
      if (const char* dir = std::getenv("VELTRANO_SIM_DATA_DIR"); dir == nullptr || *dir == '\0') {
        settings.data_dir = veltrano::sim::SimulatedTerminal::default_data_dir() / "link-sim";
      }
      terminal = std::make_unique<veltrano::sim::SimulatedTerminal>(clock, settings);
    }
    veltrano::mt5::InitializeOptions login;
    if (!terminal->initialize(login)) {
      login.login = 5001;
      login.password = "demo";
      login.server = "Veltrano-Demo";
      if (!terminal->initialize(login)) {
        std::cerr << "Terminal simule: connexion refusee: " << terminal->last_error().text << "\n";
        return 1;
      }
    }
    veltrano::link::PeerOptions options;
    options.port = args.port;
    options.token = veltrano::link::load_token(args.token_file ? std::filesystem::path(*args.token_file)
                                                               : veltrano::link::default_token_path());
    options.latency = std::chrono::milliseconds(args.latency_ms);
    options.server_offset = args.server_offset;
    options.version = args.protocol;
    options.tick_symbol = args.tick_symbol;
    options.closed_rates = args.closed_rates;
    options.retry = std::chrono::milliseconds(1000);
    options.log = [](const std::string& line) { std::cerr << "veltrano-link-sim: " << line << std::endl; };
    veltrano::link::LinkPeer peer(*terminal, options);
    std::signal(SIGINT, [](int) { std::_Exit(0); });
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::cerr << "veltrano-link-sim: connexion a 127.0.0.1:" << args.port << " (Ctrl+C pour arreter)" << std::endl;
    const auto end = peer.run();
    return end == veltrano::link::LinkPeer::End::Replaced ? 0 : 2;
  } catch (const std::exception& e) {
    std::cerr << "veltrano-link-sim: " << e.what() << "\n";
    return 1;
  }
}
