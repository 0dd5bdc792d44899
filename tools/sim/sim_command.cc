#include "sim_command.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/error.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::sim {

namespace {

const char* USAGE =
    "Usage: veltrano-sim [--data-dir DOSSIER] COMMANDE\n"
    "  status                   etat des boutons et des comptes demo\n"
    "  algo-trading on|off      bouton Algo Trading du terminal simule\n"
    "  trade-api on|off         API de trading du terminal (off = desactivee)\n"
    "  reset-account LOGIN      oublie un compte demo: la prochaine connexion le recree\n"
    "Le dossier par defaut est VELTRANO_SIM_DATA_DIR, sinon $XDG_DATA_HOME/veltrano ou ~/.local/share/veltrano.\n";

const char* on_off(bool value) { return value ? "on" : "off"; }

void show_accounts(const std::filesystem::path& dir, std::ostream& out) {
  const auto state = SimulatedTerminal::read_state_summary(dir);
  if (!state.exists) {
    out << "Aucun compte demo (" << (dir / SimulatedTerminal::STATE_FILE).string() << " absent)\n";
    return;
  }
  out << "Session: " << (state.session_login ? std::to_string(*state.session_login) : std::string("aucune"))
      << " sur " << state.server << "\n";
  for (const auto& a : state.accounts) {
    out << "Compte " << a.login << ": solde " << a.balance << " " << a.currency << ", " << a.positions
        << " position(s), " << a.orders << " ordre(s) en attente, " << a.deals << " transaction(s)\n";
  }
}

}  // namespace

int run_sim_command(const std::vector<std::string>& raw, std::ostream& out, std::ostream& err,
                    std::chrono::milliseconds reset_wait) {
  std::vector<std::string> args = raw;
  std::filesystem::path dir;
  if (args.size() >= 2 && args[0] == "--data-dir") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (const char* v = std::getenv("VELTRANO_SIM_DATA_DIR"); v != nullptr && *v != '\0') {
    dir = v;
  } else {
    dir = SimulatedTerminal::default_data_dir();
  }
  try {
    if (args.size() == 1 && args[0] == "status") {
      const auto s = SimulatedTerminal::read_control(dir);
      out << "Algo Trading: " << on_off(s.trade_allowed) << "\n";
      out << "API de trading: " << on_off(!s.tradeapi_disabled) << "\n";
      show_accounts(dir, out);
      return 0;
    }
    if (args.size() == 2 && args[0] == "reset-account") {
      char* end = nullptr;
      const long long login = std::strtoll(args[1].c_str(), &end, 10);
      if (end == args[1].c_str() || *end != '\0' || login <= 0) {
        err << "Login invalide: " << args[1] << " (un numero de compte est attendu)\n";
        return 2;
      }
      // A running simulator takes the request within its next calls; none within a few seconds means
      // none holds the folder, and the command does it itself.
      SimulatedTerminal::request_account_reset(dir, login);
      const auto until = std::chrono::steady_clock::now() + reset_wait;
      while (SimulatedTerminal::account_reset_pending(dir) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (SimulatedTerminal::account_reset_pending(dir)) {
        const auto s = SimulatedTerminal::read_control(dir);
        SimulatedTerminal::write_control(dir, s.trade_allowed, s.tradeapi_disabled);
        SystemClock clock;
        SimSettings settings;
        settings.data_dir = dir;
        SimulatedTerminal terminal(clock, settings);
        const bool existed = terminal.reset_account(login);
        out << (existed ? "Compte " + args[1] + " reinitialise: la prochaine connexion le recree\n"
                        : "Compte " + args[1] + " absent: rien a reinitialiser\n");
        return 0;
      }
      out << "Compte " << args[1] << " reinitialise par le simulateur en cours: la prochaine connexion le recree\n";
      return 0;
    }
    if (args.size() == 2 && (args[0] == "algo-trading" || args[0] == "trade-api") &&
        (args[1] == "on" || args[1] == "off")) {
      auto s = SimulatedTerminal::read_control(dir);
      const bool on = args[1] == "on";
      if (args[0] == "algo-trading") s.trade_allowed = on;
      else s.tradeapi_disabled = !on;
      SimulatedTerminal::write_control(dir, s.trade_allowed, s.tradeapi_disabled);
      out << (args[0] == "algo-trading" ? "Algo Trading: " : "API de trading: ") << args[1] << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  err << USAGE;
  return 2;
}

}  // namespace veltrano::sim
