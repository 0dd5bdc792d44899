// The choice of MT5 terminal backend where the program is composed: a backend that cannot start fails the
// gateway's construction with its reason, and the link's listener is the program's from the start.
#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "app/terminal_backend.h"
#include "common/clock.h"
#include "common/error.h"
#include "net/socket.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/pairing.h"
#include "terminal_link/scripted_expert.h"

namespace veltrano::testing {
namespace {

// Sets VELTRANO_MT5_TERMINAL for one scope.
class TerminalSetting {
 public:
  explicit TerminalSetting(const std::string& value) {
    if (const char* old = std::getenv("VELTRANO_MT5_TERMINAL")) saved_ = old;
    setenv("VELTRANO_MT5_TERMINAL", value.c_str(), 1);
  }
  ~TerminalSetting() {
    if (saved_) setenv("VELTRANO_MT5_TERMINAL", saved_->c_str(), 1);
    else unsetenv("VELTRANO_MT5_TERMINAL");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TerminalBackend, ABackendThatCannotStartFailsTheGatewayConstruction) {
  ManualClock clock(1767787200.0);
  for (const char* setting : {"no-such-backend", "sim:/nonexistent/veltrano-scenario.json", "sim:"}) {
    SCOPED_TRACE(setting);
    TerminalSetting env(setting);
    const auto backend = TerminalBackend::from_environment();
    EXPECT_FALSE(backend->page_info().has_value());
    try {
      make_mt5_gateway(*backend, clock);
      ADD_FAILURE() << "built";
    } catch (const Error& e) {
      const std::string prefix = "Le composant MetaTrader5 ne peut pas demarrer: ";
      EXPECT_THAT(e.what(), ::testing::StartsWith(prefix));
      EXPECT_GT(std::string(e.what()).size(), prefix.size());
    }
  }
}

TEST(TerminalBackend, LinkModeListensFromTheStartAndATakenPortStopsTheStart) {
  TempFolder folder;
  const std::filesystem::path token = folder.path() / "settings" / "terminal-link.token";
  net::Listener taken = net::Listener::bind_loopback(0);
  {
    TerminalSetting env("link:" + std::to_string(taken.port()));
    try {
      TerminalBackend::from_environment(token);
      ADD_FAILURE() << "a taken port must stop the start";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::to_string(taken.port())));
    }
  }
  taken.close();
  TerminalSetting env("link:0");
  EXPECT_THROW(TerminalBackend::from_environment(token), Error) << "port 0 is no port a user can give";
  for (const char* bad : {"link:", "link:x", "link:70000"}) {
    TerminalSetting bad_env(bad);
    EXPECT_THROW(TerminalBackend::from_environment(token), Error) << bad;
  }

  // A free port: the listener is open before any gateway, and the token file is the user's alone.
  net::Listener probe = net::Listener::bind_loopback(0);
  const int port = probe.port();
  probe.close();
  TerminalSetting free_env("link:" + std::to_string(port));
  const auto backend = TerminalBackend::from_environment(token);
  ASSERT_NE(backend->listener(), nullptr);
  EXPECT_EQ(backend->listener()->port(), port);
  EXPECT_EQ(std::filesystem::status(token).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_NO_THROW(net::connect_loopback(port, net::deadline_in(std::chrono::seconds(1))));
  EXPECT_EQ(backend->page_info(), (Json{{"port", port}, {"token", link::load_token(token)}}));
  // The connect form learns whether an Expert Advisor is paired, and when it is older than the program.
  EXPECT_EQ(backend->link_status(), (Json{{"paired", false}}));
  net::Socket expert = net::connect_loopback(port, net::deadline_in(std::chrono::seconds(2)));
  RawLines lines(expert);
  ASSERT_TRUE(pair_as_expert(expert, lines, link::load_token(token)));  // a hello of version 1
  ASSERT_TRUE(backend->listener()->wait_paired(std::chrono::seconds(2)).has_value());
  const Json status = backend->link_status();
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["login"], 5001);
  EXPECT_EQ(status["expert_version"], 1);
  EXPECT_EQ(status["protocol"], 1);
  EXPECT_EQ(status["program_version"], link::kProtocolVersion);
  EXPECT_EQ(status["outdated"], true);
  // A gateway's shutdown leaves the listener open.
  ManualClock clock(1767787200.0);
  auto gateway = make_mt5_gateway(*backend, clock);
  gateway->shutdown();
  gateway.reset();
  EXPECT_NO_THROW(net::connect_loopback(port, net::deadline_in(std::chrono::seconds(1))));
}

}  // namespace
}  // namespace veltrano::testing
