#pragma once
// The MT5 terminal backend, where the program is composed. VELTRANO_MT5_TERMINAL decides when it is set:
//   "sim": the simulated terminal with its demo broker (VELTRANO_SIM_* settings);
//   "sim:FILE": a simulated terminal fixed by the scenario FILE;
//   "link" or "link:PORT": the terminal link to an Expert Advisor in a real MetaTrader 5 (port 17015 by
//   default), paired with the token kept in the settings folder.
// Unset or empty, the connect form's choice saved in the settings folder's terminal.json decides (the
// simulator when there is none), and the form may switch it while no MT5 account is connected.
// The gateway library knows the MT5Terminal interface alone; this is the one place that knows the
// backends.
//
// In link mode the listener belongs to this object, that is to the program: it opens when the link is
// chosen (at start, or from the form), stays open through every gateway's connect and shutdown, and
// closes when the simulator is chosen instead, or with the program. A gateway's terminal shares the
// listener it was made on, so a listener given up by a switch closes once no terminal still uses it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/terminal_switch.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "config/terminal_choice.h"
#include "gateways/mt5/mt5_gateway.h"
#include "gateways/mt5/terminal.h"

namespace veltrano {

namespace link {
class LinkListener;
}

// Where the program's backend keeps and finds its files.
struct TerminalBackendPlaces {
  std::optional<std::filesystem::path> settings_folder;  // terminal.json's folder; nullopt: the default one
  std::optional<std::filesystem::path> token_file;       // nullopt: the settings folder's token file
  std::filesystem::path expert_file;                     // the MQL5 Expert Advisor shipped with the program
  std::function<void(const std::string&)> log;           // the listener's opening; standard error when unset
};

class TerminalBackend final : public TerminalSwitch {
 public:
  enum class Kind { Simulator, Scenario, Link, Unknown };

  // Reads VELTRANO_MT5_TERMINAL alone (unset: the simulator). In link mode, creates the pairing token at
  // first use (in `token_file`, else the settings folder's) and opens the listener: a taken port throws
  // Error, a start-up failure. An unknown setting is kept and refused at the first gateway, like a backend
  // that cannot start.
  static std::shared_ptr<TerminalBackend> from_environment(std::optional<std::filesystem::path> token_file = std::nullopt);
  // The program's backend: VELTRANO_MT5_TERMINAL as from_environment when it is set (it wins over the
  // form), else the saved choice. A saved link whose port is taken does not stop the start: the form shows
  // the error and the first gateway refuses with it. A damaged terminal.json is reported by status() and
  // left as it is; the simulator serves meanwhile.
  static std::shared_ptr<TerminalBackend> open(TerminalBackendPlaces places);
  ~TerminalBackend() override;
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  Kind kind() const;
  // The terminal for one gateway. Throws Error with the backend's own French text when it cannot start.
  std::unique_ptr<mt5::MT5Terminal> make_terminal(const Clock& clock);
  // The link's listener (link mode, once open), else nullptr; valid until the next choose.
  link::LinkListener* listener() const;
  // The pairing token file (once the link was chosen), else empty.
  std::filesystem::path token_file() const;
  // The page's view of the link (link mode): {"port": N, "token": "..."}, for the connect form's help.
  std::optional<Json> page_info() const;
  // The paired Expert Advisor now (link mode): {"paired": false}, or {"paired": true, "login", "server",
  // "build", "expert_version", "protocol", "program_version", "outdated"}; outdated when the Expert
  // Advisor speaks an older protocol than the program.
  Json link_status() const;

  Json status() const override;
  void choose(const std::string& choice) override;

 private:
  TerminalBackend() = default;
  // Opens the listener on `port` with the token (created at first use); throws Error as the listener does.
  void open_link_locked(int port);
  Json link_status_locked() const;

  mutable std::mutex mutex_;  // guards everything below
  Kind kind_ = Kind::Simulator;
  std::string setting_;  // VELTRANO_MT5_TERMINAL; empty when the saved choice decides
  std::string scenario_;
  int port_ = 0;
  std::optional<std::filesystem::path> token_file_choice_;
  std::filesystem::path token_file_;
  std::string token_;
  std::shared_ptr<link::LinkListener> listener_;
  std::string listener_error_;  // why the chosen link does not listen
  std::optional<TerminalChoiceFile> choice_file_;  // absent for from_environment's backends
  std::string saved_error_;
  std::filesystem::path expert_file_;
  std::function<void(const std::string&)> log_;
};

// The MT5 gateway on the backend's terminal. Throws Error("Le composant MetaTrader5 ne peut pas demarrer:
// {exc}") when the backend cannot start, {exc} being the backend's own error text. The clock must outlive
// the gateway, and the backend too.
std::unique_ptr<MT5Gateway> make_mt5_gateway(TerminalBackend& backend, const Clock& clock);

// The real gateways: the MT5 gateway on `backend`, the MT4 file bridge otherwise.
GatewayFactory default_gateway_factory(std::shared_ptr<TerminalBackend> backend);

}  // namespace veltrano
