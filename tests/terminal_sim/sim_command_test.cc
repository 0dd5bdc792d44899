// veltrano-sim flips the switches that a running simulator reads, and refuses what it does not know.
#include <fstream>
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

}  // namespace
}  // namespace veltrano::sim
