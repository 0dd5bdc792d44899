#pragma once
// The MT5 terminal backend, chosen once where the program is composed, from VELTRANO_MT5_TERMINAL:
//   unset, empty or "sim": the simulated terminal with its demo broker (VELTRANO_SIM_* settings);
//   "sim:FILE": a simulated terminal fixed by the scenario FILE;
//   "link" or "link:PORT": the terminal link to an Expert Advisor in a real MetaTrader 5 (port 17015 by
//   default), paired with the token kept in the settings folder.
// The gateway library knows the MT5Terminal interface alone; this is the one place that knows the
// backends.
//
// In link mode the listener belongs to this object, that is to the program: it opens when the backend is
// chosen, stays open through every gateway's connect and shutdown, and closes with the program.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/trading_api.h"
#include "common/clock.h"
#include "gateways/mt5/mt5_gateway.h"
#include "gateways/mt5/terminal.h"

namespace veltrano {

namespace link {
class LinkListener;
}

class TerminalBackend {
 public:
  enum class Kind { Simulator, Scenario, Link, Unknown };

  // Reads VELTRANO_MT5_TERMINAL. In link mode, creates the pairing token at first use (in `token_file`,
  // else the settings folder's) and opens the listener: a taken port throws Error, a start-up failure.
  // An unknown setting is kept and refused at the first gateway, like a backend that cannot start.
  static std::shared_ptr<TerminalBackend> from_environment(std::optional<std::filesystem::path> token_file = std::nullopt);
  ~TerminalBackend();
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  Kind kind() const { return kind_; }
  // The terminal for one gateway. Throws Error with the backend's own French text when it cannot start.
  std::unique_ptr<mt5::MT5Terminal> make_terminal(const Clock& clock);
  // The link's listener (link mode), else nullptr.
  link::LinkListener* listener() const { return listener_.get(); }
  // The pairing token file (link mode), else empty.
  const std::filesystem::path& token_file() const { return token_file_; }
  // The page's view of the link (link mode): {"port": N, "token": "..."}, for the connect form's help.
  std::optional<Json> page_info() const;
  // The paired Expert Advisor now (link mode): {"paired": false}, or {"paired": true, "login", "server",
  // "build", "expert_version", "protocol", "program_version", "outdated"}; outdated when the Expert
  // Advisor speaks an older protocol than the program.
  Json link_status() const;

 private:
  TerminalBackend() = default;

  Kind kind_ = Kind::Simulator;
  std::string setting_;
  std::string scenario_;
  std::filesystem::path token_file_;
  std::string token_;
  std::unique_ptr<link::LinkListener> listener_;
};

// The MT5 gateway on the backend's terminal. Throws Error("Le composant MetaTrader5 ne peut pas demarrer:
// {exc}") when the backend cannot start, {exc} being the backend's own error text. The clock must outlive
// the gateway, and the backend too.
std::unique_ptr<MT5Gateway> make_mt5_gateway(TerminalBackend& backend, const Clock& clock);

// The real gateways: the MT5 gateway on `backend`, the MT4 file bridge otherwise.
GatewayFactory default_gateway_factory(std::shared_ptr<TerminalBackend> backend);

}  // namespace veltrano
