// Choosing the terminal backend from VELTRANO_MT5_TERMINAL.
#include <cstdlib>
#include <fstream>

#include "common/error.h"
#include "sim_fixture.h"
#include "terminal_sim/factory.h"

namespace veltrano::sim {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SimFactory, ChoosesTheBackendFromTheSetting) {
  EnvGuard terminal("VELTRANO_MT5_TERMINAL"), data("VELTRANO_SIM_DATA_DIR"), server("VELTRANO_SIM_SERVER"),
      balance("VELTRANO_SIM_BALANCE");
  testing::TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  ::setenv("VELTRANO_SIM_DATA_DIR", dir.path().c_str(), 1);
  ::setenv("VELTRANO_SIM_SERVER", "Mon-Serveur", 1);
  ::setenv("VELTRANO_SIM_BALANCE", "750", 1);

  for (const char* value : {"", "sim"}) {
    SCOPED_TRACE(value);
    ::setenv("VELTRANO_MT5_TERMINAL", value, 1);
    auto t = make_terminal_from_environment(clock);
    mt5::InitializeOptions o;
    o.login = 5;
    o.password = "p";
    o.server = "Mon-Serveur";
    ASSERT_TRUE(t->initialize(o));
    EXPECT_EQ(t->account_info()->balance, 750.0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / SimulatedTerminal::STATE_FILE));

  const auto file = dir.path() / "scenario.json";
  { std::ofstream(file) << R"({"default_symbols": false, "symbols": [{"name": "ONLY"}], "connected": true,
                               "account": {"login": 3}})"; }
  ::setenv("VELTRANO_MT5_TERMINAL", ("sim:" + file.string()).c_str(), 1);
  auto scripted = make_terminal_from_environment(clock);
  ASSERT_EQ(scripted->symbols_get()->size(), 1u);
  EXPECT_EQ(scripted->symbols_get()->at(0).name, "ONLY");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mt5-real", "mt5-real"},
      {"sim:", "sim:FICHIER"},
      {"sim:" + (dir.path() / "missing.json").string(), "introuvable"},
  };
  for (const auto& [value, expected] : refused) {
    SCOPED_TRACE(value);
    ::setenv("VELTRANO_MT5_TERMINAL", value.c_str(), 1);
    try {
      make_terminal_from_environment(clock);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  ::setenv("VELTRANO_MT5_TERMINAL", "sim", 1);
  for (const char* balance : {"lots", "inf", "-1"}) {
    SCOPED_TRACE(balance);
    ::setenv("VELTRANO_SIM_BALANCE", balance, 1);
    EXPECT_THROW(make_terminal_from_environment(clock), Error);
  }
}

}  // namespace
}  // namespace veltrano::sim
