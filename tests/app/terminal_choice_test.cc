// The connect form's choice of MT5 terminal through the API, with the program's own backend: the choice
// saved in terminal.json and found again at the next start, VELTRANO_MT5_TERMINAL deciding over it, the
// link's listener opened and closed by the switch, and the link's live state as a link peer attaches.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/trading_api.h"
#include "app/terminal_backend.h"
#include "common/clock.h"
#include "common/error.h"
#include "config/terminal_choice.h"
#include "net/socket.h"
#include "support/link_harness.h"
#include "support/temp_folder.h"
#include "terminal_link/pairing.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {
namespace {

using ::testing::HasSubstr;

// Clears or sets VELTRANO_MT5_TERMINAL for one scope.
class TerminalVariable {
 public:
  explicit TerminalVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("VELTRANO_MT5_TERMINAL")) saved_ = old;
    if (value) setenv("VELTRANO_MT5_TERMINAL", value->c_str(), 1);
    else unsetenv("VELTRANO_MT5_TERMINAL");
  }
  ~TerminalVariable() {
    if (saved_) setenv("VELTRANO_MT5_TERMINAL", saved_->c_str(), 1);
    else unsetenv("VELTRANO_MT5_TERMINAL");
  }

 private:
  std::optional<std::string> saved_;
};

int free_port() {
  net::Listener probe = net::Listener::bind_loopback(0);
  const int port = probe.port();
  probe.close();
  return port;
}

bool listens(int port) {
  try {
    net::connect_loopback(port, net::deadline_in(std::chrono::seconds(1)));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TerminalChoiceApi : public ::testing::Test {
 protected:
  TerminalChoiceApi() { setenv("VELTRANO_KEY_FILE", (folder.path() / "keys" / "protection.key").c_str(), 1); }

  // The program's composition: the backend opened from the settings folder, the API on top.
  void start() {
    api.reset();
    backend.reset();
    TerminalBackendPlaces places;
    places.settings_folder = settings();
    places.token_file = settings() / "terminal-link.token";
    places.expert_file = "/opt/veltrano/mql5/VeltranoLink.mq5";
    places.log = [](const std::string&) {};
    backend = TerminalBackend::open(places);
    TradingApiDeps deps;
    deps.config_folder = settings();
    deps.gateway_factory = default_gateway_factory(backend);
    deps.terminal_switch = backend;
    deps.environment = [](const std::string&) { return std::nullopt; };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
  }

  std::filesystem::path settings() const { return folder.path() / "settings"; }
  std::filesystem::path choice_file() const { return settings() / "terminal.json"; }
  // A choice file as a user or an earlier run left it, on a port of the test's own.
  void save_choice(const std::string& kind) {
    write_text(choice_file(), "{\"mt5_terminal\": \"" + kind + "\", \"link_port\": " + std::to_string(port) + "}");
  }

  TempFolder folder;
  ManualClock clock{1767787200.0};
  int port = free_port();
  std::shared_ptr<TerminalBackend> backend;
  std::unique_ptr<TradingApi> api;
};

TEST_F(TerminalChoiceApi, TheChoiceIsSavedFoundAgainAtTheNextStartAndOpensOrClosesTheListener) {
  TerminalVariable unset(std::nullopt);
  // A settings folder from before the choice existed: the simulator, nothing listening, nothing written.
  start();
  EXPECT_EQ(api->terminal_status(), (Json{{"choice", "sim"}, {"available", true}, {"locked", false}}));
  EXPECT_FALSE(std::filesystem::exists(choice_file()));

  save_choice("sim");
  start();
  EXPECT_FALSE(listens(port));
  const Json chosen = api->set_terminal("link");
  EXPECT_EQ(chosen, (Json{{"ok", true}, {"message", "Lien terminal MetaTrader 5 choisi"}}));
  EXPECT_TRUE(listens(port)) << "the listener opens with the switch, not at the next start";
  const TerminalChoice saved = parse_terminal_choice(read_text(choice_file()));
  EXPECT_EQ(saved.kind, TerminalChoice::Kind::Link);
  EXPECT_EQ(saved.link_port, port) << "the port given by hand is kept through the switch";
  Json status = api->terminal_status();
  EXPECT_EQ(status["choice"], "link");
  EXPECT_FALSE(status.contains("forced_by"));
  EXPECT_EQ(status["link"]["port"], port);
  EXPECT_EQ(status["link"]["listening"], true);
  EXPECT_EQ(status["link"]["token"], link::load_token(settings() / "terminal-link.token"));
  EXPECT_EQ(status["link"]["expert_file"], "/opt/veltrano/mql5/VeltranoLink.mq5");
  EXPECT_EQ(status["link"]["expert"], (Json{{"paired", false}}));
  EXPECT_TRUE(status["link"]["last_contact"].is_null());
  // The page's help reads the token where it always did.
  EXPECT_EQ(api->integrations()["terminal_link"]["token"], status["link"]["token"]);

  // Reloaded: the next start listens at once.
  start();
  EXPECT_EQ(api->terminal_status()["choice"], "link");
  EXPECT_TRUE(listens(port));

  // Back to the simulator: the port closes, the file says so, and the next start keeps it.
  EXPECT_EQ(api->set_terminal("sim"), (Json{{"ok", true}, {"message", "Terminal simule choisi"}}));
  EXPECT_FALSE(listens(port));
  start();
  EXPECT_EQ(api->terminal_status(), (Json{{"choice", "sim"}, {"available", true}, {"locked", false}}));
  EXPECT_FALSE(listens(port));
  EXPECT_FALSE(api->integrations().contains("terminal_link"));

  EXPECT_EQ(api->set_terminal("mt4"),
            (Json{{"ok", false}, {"message", "Terminal inconnu: \"mt4\" (valeurs possibles: sim, link)"}}));
}

TEST_F(TerminalChoiceApi, TheEnvironmentVariableWinsAndTheFormIsToldSo) {
  save_choice("link");
  struct Case {
    std::string setting;
    std::string choice;
  };
  for (const Case& c : {Case{"sim", "sim"}, Case{"sim:/nonexistent/scenario.json", "scenario"}}) {
    SCOPED_TRACE(c.setting);
    TerminalVariable env(c.setting);
    start();
    const Json status = api->terminal_status();
    EXPECT_EQ(status["choice"], c.choice);
    EXPECT_EQ(status["forced_by"], "VELTRANO_MT5_TERMINAL=" + c.setting);
    EXPECT_FALSE(listens(port)) << "the saved link is not opened behind the variable's back";
    const Json refused = api->set_terminal("link");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_THAT(refused["message"].get<std::string>(), HasSubstr("VELTRANO_MT5_TERMINAL=" + c.setting + " est defini"));
  }
  EXPECT_THAT(read_text(choice_file()), HasSubstr("\"link\"")) << "the saved choice is left for when the variable goes";

  const int env_port = free_port();
  TerminalVariable env("link:" + std::to_string(env_port));
  save_choice("sim");
  start();
  const Json status = api->terminal_status();
  EXPECT_EQ(status["choice"], "link");
  EXPECT_EQ(status["link"]["port"], env_port);
  EXPECT_EQ(api->set_terminal("sim")["ok"], false);
  EXPECT_TRUE(listens(env_port));
}

TEST_F(TerminalChoiceApi, ADamagedFileOrATakenPortIsShownAndStopsNothing) {
  TerminalVariable unset(std::nullopt);
  const std::string damaged = "{\"mt5_terminal\": \"mt4\"}";
  write_text(choice_file(), damaged);
  start();
  Json status = api->terminal_status();
  EXPECT_EQ(status["choice"], "sim");
  EXPECT_EQ(status["saved_error"], "Le fichier terminal.json est endommage: mt5_terminal doit valoir \"sim\" ou \"link\"");
  EXPECT_EQ(read_text(choice_file()), damaged) << "a damaged file is reported, never replaced behind the user's back";

  for (const char* text : {"[]", "{}", "{\"mt5_terminal\": \"link\", \"link_port\": 0}",
                           "{\"mt5_terminal\": \"link\", \"port\": 17015}", "{\"mt5_terminal\": 1}", "{"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_terminal_choice(text), Error);
  }

  // A saved link whose port another program holds: the start goes on, the form and the connect say why.
  save_choice("link");
  net::Listener taken = net::Listener::bind_loopback(port);
  start();
  status = api->terminal_status();
  EXPECT_EQ(status["choice"], "link");
  EXPECT_EQ(status["link"]["listening"], false);
  EXPECT_THAT(status["link"]["error"].get<std::string>(), HasSubstr(std::to_string(port)));
  const Json connect = api->connect(Json{{"platform", "MT5"}, {"login", 5001}, {"password", "demo"},
                                         {"server", "Veltrano-Demo"}});
  EXPECT_EQ(connect["connected"], false);
  EXPECT_THAT(connect["message"].get<std::string>(), HasSubstr("Le composant MetaTrader5 ne peut pas demarrer"));
  // Choosing the link again once the port is free opens it.
  taken.close();
  EXPECT_EQ(api->set_terminal("link")["ok"], true);
  EXPECT_TRUE(listens(port));
}

TEST_F(TerminalChoiceApi, TheLinkStateFollowsAPeerThatAttachesAndTheSwitchWaitsForTheDisconnect) {
  TerminalVariable unset(std::nullopt);
  save_choice("sim");
  start();
  ASSERT_EQ(api->set_terminal("link")["ok"], true);

  sim::SimSettings sim_settings;
  sim_settings.fast_password_hash = true;
  sim::SimulatedTerminal terminal(clock, sim_settings);
  mt5::InitializeOptions login;
  login.login = 5001;
  login.password = "demo";
  login.server = "Veltrano-Demo";
  ASSERT_TRUE(terminal.initialize(login));
  link::PeerOptions options;
  options.port = port;
  options.token = link::load_token(settings() / "terminal-link.token");
  options.retry = std::chrono::milliseconds(20);
  link::LinkPeer peer(terminal, options);
  peer.start();
  ASSERT_TRUE(backend->listener()->wait_paired(std::chrono::seconds(5)).has_value());

  Json status = api->terminal_status()["link"];
  EXPECT_EQ(status["expert"]["paired"], true);
  EXPECT_EQ(status["expert"]["login"], 5001);
  EXPECT_EQ(status["expert"]["server"], "Veltrano-Demo");
  EXPECT_EQ(status["expert"]["protocol"], link::kProtocolVersion);
  EXPECT_EQ(status["expert"]["outdated"], false);
  EXPECT_TRUE(status["expert"].contains("build"));
  EXPECT_THAT(status["last_contact"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:]+Z"));

  // While an MT5 account works through the link, the backend stays.
  const Json connected = api->connect(Json{{"platform", "MT5"}, {"login", 5001}, {"password", "demo"},
                                           {"server", "Veltrano-Demo"}});
  ASSERT_EQ(connected["connected"], true) << connected.dump();
  EXPECT_EQ(api->terminal_status()["locked"], true);
  EXPECT_EQ(api->set_terminal("sim"),
            (Json{{"ok", false}, {"message", "Deconnectez le compte MT5 avant de changer de terminal"}}));
  EXPECT_TRUE(listens(port));
  api->disconnect(false);
  EXPECT_EQ(api->terminal_status()["locked"], false);

  // The Expert Advisor removed from its chart: the form says no Expert Advisor is attached, and keeps
  // the last contact.
  peer.stop();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (api->terminal_status()["link"]["expert"]["paired"] == true && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  status = api->terminal_status()["link"];
  EXPECT_EQ(status["expert"], (Json{{"paired", false}}));
  EXPECT_TRUE(status["last_contact"].is_string());

  EXPECT_EQ(api->set_terminal("sim")["ok"], true);
  EXPECT_FALSE(listens(port));
}

}  // namespace
}  // namespace veltrano::testing
