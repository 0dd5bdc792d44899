// veltrano-sim flips the switches that a running simulator reads, and refuses what it does not know.
#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include "sim_command.h"
#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

int run(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
  std::ostringstream o, e;
  const int code = run_sim_command(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return code;
}

TEST(SimCommand, SwitchesReachARunningSimulator) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  ManualClock clock(testing::WEDNESDAY_NOON);
  SimSettings settings;
  settings.data_dir = dir.path();
  settings.fast_password_hash = true;
  SimulatedTerminal t(clock, settings);
  mt5::InitializeOptions o;
  o.login = 8;
  o.password = "p";
  ASSERT_TRUE(t.initialize(o));

  EXPECT_EQ(run({"--data-dir", d, "algo-trading", "off"}), 0);
  clock.advance(1);
  EXPECT_FALSE(t.terminal_info()->trade_allowed);
  EXPECT_EQ(run({"--data-dir", d, "trade-api", "off"}), 0);
  clock.advance(1);
  auto info = *t.terminal_info();
  EXPECT_FALSE(info.trade_allowed) << "one switch leaves the other alone";
  EXPECT_TRUE(info.tradeapi_disabled);
  EXPECT_EQ(run({"--data-dir", d, "algo-trading", "on"}), 0);
  EXPECT_EQ(run({"--data-dir", d, "trade-api", "on"}), 0);
  clock.advance(1);
  info = *t.terminal_info();
  EXPECT_TRUE(info.trade_allowed);
  EXPECT_FALSE(info.tradeapi_disabled);

  std::string out;
  EXPECT_EQ(run({"--data-dir", d, "status"}, &out), 0);
  EXPECT_NE(out.find("Algo Trading: on"), std::string::npos) << out;
  EXPECT_NE(out.find("Compte 8: solde 10000 USD, 0 position(s), 0 ordre(s) en attente"), std::string::npos) << out;

  std::string err;
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"algo-trading"}, {"algo-trading", "maybe"}, {"reset"}}) {
    EXPECT_EQ(run(bad, nullptr, &err), 2);
    EXPECT_NE(err.find("Usage"), std::string::npos);
  }
  { std::ofstream(dir.path() / SimulatedTerminal::CONTROL_FILE) << "{broken"; }
  EXPECT_EQ(run({"--data-dir", d, "algo-trading", "on"}, nullptr, &err), 1);
  EXPECT_NE(err.find("endommage"), std::string::npos) << err;
}

// The README's demo account: a mistyped first login does not create it, "demo" does, and the first
// login of any new account says it was created with the password typed.
TEST(SimCommand, TheDemoAccountOpensWithDemoAndANewAccountSaysHowItWasCreated) {
  testing::TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  SimSettings settings;
  settings.data_dir = dir.path();
  settings.fast_password_hash = true;
  SimulatedTerminal t(clock, settings);
  mt5::InitializeOptions o;
  o.login = SimulatedTerminal::kDemoLogin;
  o.password = "demo1";
  EXPECT_FALSE(t.initialize(o));
  o.password = SimulatedTerminal::kDemoPassword;
  ASSERT_TRUE(t.initialize(o));
  const auto notices = t.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Compte de demonstration 5001 cree sur Veltrano-Demo avec le mot de passe saisi (solde 10000 USD)");
  ASSERT_TRUE(t.initialize(o));
  EXPECT_TRUE(t.take_notices().empty()) << "said at the first login only";
  o.login = 77;
  o.password = "secret";
  ASSERT_TRUE(t.initialize(o));
  EXPECT_EQ(t.take_notices().size(), 1u);
}

TEST(SimCommand, ResetAccountGoesThroughARunningSimulatorOrDirectlyWithoutOne) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  ManualClock clock(testing::WEDNESDAY_NOON);
  SimSettings settings;
  settings.data_dir = dir.path();
  settings.fast_password_hash = true;
  mt5::InitializeOptions o;
  o.login = 42;
  o.password = "typo";
  {
    SimulatedTerminal running(clock, settings);
    ASSERT_TRUE(running.initialize(o));
    // The command waits while the simulator goes on serving calls, as the dashboard's refreshes do.
    std::atomic<bool> done{false};
    std::string out;
    int code = -1;
    std::thread command([&] {
      code = run({"--data-dir", d, "reset-account", "42"}, &out);
      done = true;
    });
    while (!done) {
      clock.advance(1);
      running.symbols_get();
      running.terminal_info();
      std::this_thread::yield();
    }
    command.join();
    EXPECT_EQ(code, 0);
    EXPECT_NE(out.find("reinitialise par le simulateur en cours"), std::string::npos) << out;
    EXPECT_FALSE(running.account_info().has_value()) << "the session of the forgotten account ends";
    o.password = "right";
    ASSERT_TRUE(running.initialize(o)) << "opened afresh with the new password";
    o.password = "typo";
    EXPECT_FALSE(running.initialize(o));
  }
  // No simulator on the folder: done by the command itself, after a short wait.
  std::ostringstream direct_out, direct_err;
  EXPECT_EQ(run_sim_command({"--data-dir", d, "reset-account", "42"}, direct_out, direct_err,
                            std::chrono::milliseconds(50)),
            0);
  EXPECT_NE(direct_out.str().find("Compte 42 reinitialise"), std::string::npos) << direct_out.str();
  EXPECT_FALSE(SimulatedTerminal::account_reset_pending(dir.path()));
  SimulatedTerminal later(clock, settings);
  ASSERT_TRUE(later.initialize(o)) << "the account opens afresh with any password";
  std::string err;
  EXPECT_EQ(run({"--data-dir", d, "reset-account", "abc"}, nullptr, &err), 2);
  EXPECT_NE(err.find("Login invalide"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::sim
