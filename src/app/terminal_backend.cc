#include "app/terminal_backend.h"

#include <cstdlib>
#include <exception>

#include "common/error.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "terminal_link/pairing.h"
#include "terminal_sim/factory.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano {

namespace {

int link_port(const std::string& setting) {
  if (setting == "link") return link::kDefaultPort;
  const std::string text = setting.substr(5);
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || port < 1 || port > 65535) {
    throw Error("VELTRANO_MT5_TERMINAL=" + setting + ": port invalide (1 a 65535)");
  }
  return static_cast<int>(port);
}

}  // namespace

std::shared_ptr<TerminalBackend> TerminalBackend::from_environment(std::optional<std::filesystem::path> token_file) {
  std::shared_ptr<TerminalBackend> backend(new TerminalBackend());
  const char* raw = std::getenv("VELTRANO_MT5_TERMINAL");
  backend->setting_ = raw != nullptr ? raw : "";
  const std::string& s = backend->setting_;
  if (s.empty() || s == "sim") {
    backend->kind_ = Kind::Simulator;
  } else if (s.rfind("sim:", 0) == 0) {
    backend->kind_ = Kind::Scenario;
    backend->scenario_ = s.substr(4);
  } else if (s == "link" || s.rfind("link:", 0) == 0) {
    backend->kind_ = Kind::Link;
    link::LinkListenerOptions options;
    options.port = link_port(s);
    backend->token_file_ = token_file ? *token_file : link::default_token_path();
    options.token = link::load_or_create_token(backend->token_file_);
    backend->token_ = options.token;
    backend->listener_ = std::make_unique<link::LinkListener>(std::move(options));
  } else {
    backend->kind_ = Kind::Unknown;
  }
  return backend;
}

TerminalBackend::~TerminalBackend() = default;

std::optional<Json> TerminalBackend::page_info() const {
  if (!listener_) return std::nullopt;
  return Json{{"port", listener_->port()}, {"token", token_}};
}

Json TerminalBackend::link_status() const {
  const auto peer = listener_ ? listener_->wait_paired(std::chrono::milliseconds(0)) : std::nullopt;
  if (!peer) return Json{{"paired", false}};
  return Json{{"paired", true},
              {"login", peer->login},
              {"server", peer->server},
              {"build", peer->build},
              {"expert_version", peer->expert_version},
              {"protocol", peer->version},
              {"program_version", link::kProtocolVersion},
              {"outdated", peer->expert_version < link::kProtocolVersion}};
}

std::unique_ptr<mt5::MT5Terminal> TerminalBackend::make_terminal(const Clock& clock) {
  switch (kind_) {
    case Kind::Simulator:
      return std::make_unique<sim::SimulatedTerminal>(clock, sim::settings_from_environment());
    case Kind::Scenario:
      if (scenario_.empty()) throw Error("VELTRANO_MT5_TERMINAL=sim: demande un fichier de scenario (sim:FICHIER)");
      return sim::SimulatedTerminal::from_scenario_file(clock, scenario_);
    case Kind::Link:
      return std::make_unique<link::LinkTerminal>(*listener_, link::link_options_from_environment());
    case Kind::Unknown:
      break;
  }
  throw Error("Terminal MT5 inconnu dans VELTRANO_MT5_TERMINAL: \"" + setting_ +
              "\" (valeurs possibles: sim, sim:FICHIER, link, link:PORT)");
}

std::unique_ptr<MT5Gateway> make_mt5_gateway(TerminalBackend& backend, const Clock& clock) {
  std::unique_ptr<mt5::MT5Terminal> terminal;
  try {
    terminal = backend.make_terminal(clock);
  } catch (const std::exception& e) {
    throw Error(std::string("Le composant MetaTrader5 ne peut pas demarrer: ") + e.what());
  }
  return std::make_unique<MT5Gateway>(std::move(terminal), clock);
}

}  // namespace veltrano
