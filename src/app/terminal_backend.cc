#include "app/terminal_backend.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>

#include "common/error.h"
#include "config/config_store.h"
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

// A link terminal that keeps its listener alive: a switch to the simulator gives the backend's share up,
// and the listener closes once the last gateway made on it is gone.
struct ListenerShare {
  std::shared_ptr<link::LinkListener> listener;
};

class SharedListenerTerminal final : private ListenerShare, public link::LinkTerminal {
 public:
  SharedListenerTerminal(std::shared_ptr<link::LinkListener> shared, link::LinkTerminalOptions options)
      : ListenerShare{std::move(shared)}, link::LinkTerminal(*ListenerShare::listener, std::move(options)) {}
};

std::string utc_text(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

const char* kind_name(TerminalBackend::Kind kind) {
  switch (kind) {
    case TerminalBackend::Kind::Simulator:
      return "sim";
    case TerminalBackend::Kind::Scenario:
      return "scenario";
    case TerminalBackend::Kind::Link:
      return "link";
    case TerminalBackend::Kind::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace

std::shared_ptr<TerminalBackend> TerminalBackend::from_environment(std::optional<std::filesystem::path> token_file) {
  std::shared_ptr<TerminalBackend> backend(new TerminalBackend());
  const char* raw = std::getenv("VELTRANO_MT5_TERMINAL");
  backend->setting_ = raw != nullptr ? raw : "";
  backend->token_file_choice_ = std::move(token_file);
  const std::string& s = backend->setting_;
  std::lock_guard guard(backend->mutex_);
  if (s.empty() || s == "sim") {
    backend->kind_ = Kind::Simulator;
  } else if (s.rfind("sim:", 0) == 0) {
    backend->kind_ = Kind::Scenario;
    backend->scenario_ = s.substr(4);
  } else if (s == "link" || s.rfind("link:", 0) == 0) {
    backend->kind_ = Kind::Link;
    backend->open_link_locked(link_port(s));
  } else {
    backend->kind_ = Kind::Unknown;
  }
  return backend;
}

std::shared_ptr<TerminalBackend> TerminalBackend::open(TerminalBackendPlaces places) {
  const char* raw = std::getenv("VELTRANO_MT5_TERMINAL");
  std::shared_ptr<TerminalBackend> backend = raw != nullptr && *raw != '\0'
                                                 ? from_environment(places.token_file)
                                                 : std::shared_ptr<TerminalBackend>(new TerminalBackend());
  std::lock_guard guard(backend->mutex_);
  backend->token_file_choice_ = places.token_file;
  backend->expert_file_ = std::move(places.expert_file);
  backend->log_ = std::move(places.log);
  backend->choice_file_.emplace(places.settings_folder ? *places.settings_folder : ConfigStore().folder());
  if (!backend->setting_.empty()) return backend;
  std::optional<TerminalChoice> saved;
  try {
    saved = backend->choice_file_->load();
  } catch (const std::exception& e) {
    backend->saved_error_ = e.what();
  }
  if (saved && saved->kind == TerminalChoice::Kind::Link) {
    backend->kind_ = Kind::Link;
    try {
      backend->open_link_locked(saved->link_port);
    } catch (const std::exception& e) {
      backend->port_ = saved->link_port;
      backend->listener_error_ = e.what();
    }
  }
  return backend;
}

TerminalBackend::~TerminalBackend() = default;

void TerminalBackend::open_link_locked(int port) {
  link::LinkListenerOptions options;
  options.port = port;
  if (token_file_.empty()) token_file_ = token_file_choice_ ? *token_file_choice_ : link::default_token_path();
  if (token_.empty()) token_ = link::load_or_create_token(token_file_);
  options.token = token_;
  listener_ = std::make_shared<link::LinkListener>(std::move(options));
  port_ = listener_->port();
  listener_error_.clear();
  const std::string line = "Lien terminal a l'ecoute sur 127.0.0.1:" + std::to_string(port_) +
                           " (jeton d'appairage dans " + token_file_.string() + ")";
  if (log_) {
    log_(line);
  } else {
    std::cerr << line << "\n";
  }
}

TerminalBackend::Kind TerminalBackend::kind() const {
  std::lock_guard guard(mutex_);
  return kind_;
}

link::LinkListener* TerminalBackend::listener() const {
  std::lock_guard guard(mutex_);
  return listener_.get();
}

std::filesystem::path TerminalBackend::token_file() const {
  std::lock_guard guard(mutex_);
  return token_file_;
}

std::optional<Json> TerminalBackend::page_info() const {
  std::lock_guard guard(mutex_);
  if (!listener_) return std::nullopt;
  return Json{{"port", listener_->port()}, {"token", token_}};
}

Json TerminalBackend::link_status() const {
  std::lock_guard guard(mutex_);
  return link_status_locked();
}

Json TerminalBackend::link_status_locked() const {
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

Json TerminalBackend::status() const {
  std::lock_guard guard(mutex_);
  Json result{{"choice", kind_name(kind_)}};
  if (!setting_.empty()) result["forced_by"] = "VELTRANO_MT5_TERMINAL=" + setting_;
  if (!saved_error_.empty()) result["saved_error"] = saved_error_;
  if (kind_ != Kind::Link) return result;
  Json link{{"port", port_}, {"listening", listener_ != nullptr}};
  if (!listener_error_.empty()) link["error"] = listener_error_;
  if (!token_.empty()) link["token"] = token_;
  if (!expert_file_.empty()) link["expert_file"] = expert_file_.string();
  if (listener_) {
    link["refused"] = listener_->refused();
    const int64_t contact = listener_->last_contact_ms();
    link["last_contact"] = contact > 0 ? Json(utc_text(contact)) : Json();
  }
  link["expert"] = link_status_locked();
  result["link"] = std::move(link);
  return result;
}

void TerminalBackend::choose(const std::string& choice) {
  const std::optional<TerminalChoice::Kind> wanted = terminal_choice_kind(choice);
  if (!wanted) throw Error("Terminal inconnu: \"" + choice + "\" (valeurs possibles: sim, link)");
  std::lock_guard guard(mutex_);
  if (!setting_.empty()) {
    throw Error("VELTRANO_MT5_TERMINAL=" + setting_ +
                " est defini: il decide du terminal. Retirez-le de l'environnement pour choisir ici.");
  }
  if (!choice_file_) throw Error("Le choix du terminal n'est pas disponible dans ce mode");
  // The port the file gives, kept through the switches; a damaged file gives the default one.
  TerminalChoice saved;
  try {
    if (auto loaded = choice_file_->load()) saved = *loaded;
  } catch (const std::exception&) {
    // Replaced by the user's own choice below: the form showed the damage before this was asked.
  }
  saved.kind = *wanted;
  if (*wanted == TerminalChoice::Kind::Link) {
    if (kind_ != Kind::Link || !listener_) {
      // Opened first: a taken port leaves the simulator and the file as they were.
      open_link_locked(saved.link_port);
    }
    try {
      choice_file_->save(saved);
    } catch (...) {
      if (kind_ != Kind::Link) listener_.reset();
      throw;
    }
    kind_ = Kind::Link;
  } else {
    choice_file_->save(saved);
    kind_ = Kind::Simulator;
    listener_.reset();
    listener_error_.clear();
  }
  saved_error_.clear();
}

std::unique_ptr<mt5::MT5Terminal> TerminalBackend::make_terminal(const Clock& clock) {
  std::unique_lock guard(mutex_);
  switch (kind_) {
    case Kind::Simulator:
      guard.unlock();
      return std::make_unique<sim::SimulatedTerminal>(clock, sim::settings_from_environment());
    case Kind::Scenario: {
      const std::string scenario = scenario_;
      guard.unlock();
      if (scenario.empty()) throw Error("VELTRANO_MT5_TERMINAL=sim: demande un fichier de scenario (sim:FICHIER)");
      return sim::SimulatedTerminal::from_scenario_file(clock, scenario);
    }
    case Kind::Link: {
      if (!listener_) throw Error(listener_error_.empty() ? "le lien terminal n'ecoute pas" : listener_error_);
      std::shared_ptr<link::LinkListener> shared = listener_;
      guard.unlock();
      return std::make_unique<SharedListenerTerminal>(std::move(shared), link::link_options_from_environment());
    }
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
