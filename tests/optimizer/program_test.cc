// veltrano-tester --optimize end to end on real files: refused searches write nothing and exit 2 naming
// the field; a constraint no set met still writes the reports and exits 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#ifdef __linux__
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <fstream>
#include <sstream>
#include <string>

#include "support/program_run.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTest = R"("test": {"symbols": ["Volatility 75 Index"], "mode": "auto", "days": 1, "seed": 3})";

class OptimizeProgram : public ::testing::Test {
 protected:
  testing::ProgramOutcome optimize(const std::string& setup) {
    std::ofstream(dir_ / "setup.json") << setup;
    return testing::run_program(VELTRANO_TESTER_BIN,
                                {"--optimize", (dir_ / "setup.json").string(), "--jobs", "2", "--json", (dir_ / "r.json").string(),
                                 "--csv", (dir_ / "r.csv").string(), "--report", (dir_ / "r.html").string()},
                                dir_ / "scratch");
  }
  bool any_report() const {
    return fs::exists(dir_ / "r.json") || fs::exists(dir_ / "r.csv") || fs::exists(dir_ / "r.html");
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  veltrano::testing::TempFolder folder_{"veltrano-optimize-program"};
  const fs::path dir_ = folder_.path();
  void SetUp() override { fs::create_directories(dir_ / "scratch"); }
};

TEST_F(OptimizeProgram, RefusedSearchesWriteNothing) {
  const struct {
    std::string parameters;
    std::string named;
  } cases[] = {
      {R"({"inconnu": {"from": 1, "to": 2, "step": 1}})", "parameters.inconnu: parametre inconnu"},
      {R"({"interval": {"from": 60, "to": 30, "step": 30}})", "parameters.interval: intervalle inverse"},
      {R"({"interval": {"from": 30, "to": 60, "step": 0}})", "parameters.interval.step"},
      {R"({"interval": {"from": 30, "to": 60}})", "parameters.interval.step: manquant"},
      {R"({"strategy.rsi_buy_min": {"from": 0, "to": 100, "step": 0.01}, "strategy.rsi_sell_max": {"from": 0, "to": 100, "step": 0.01}})",
       "10 000 000"},
  };
  for (const auto& c : cases) {
    const auto r = optimize(std::string("{") + kTest + R"(, "parameters": )" + c.parameters + "}");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_FALSE(any_report()) << c.parameters;
  }
}

TEST_F(OptimizeProgram, NoSetMeetingTheConstraintsStillWritesTheReports) {
  const auto r = optimize(std::string("{") + kTest +
                          R"(, "parameters": {"max_risk_percent": {"from": 0.5, "to": 1.0, "step": 0.5}},
                                "constraints": {"min_trades": 100000}})");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("Aucun jeu ne respecte les contraintes"), std::string::npos) << r.out;
  EXPECT_NE(read("r.json").find("\"status\": \"no_feasible_set\""), std::string::npos);
  EXPECT_NE(read("r.html").find("Aucun jeu ne respecte les contraintes"), std::string::npos);
  const std::string csv = read("r.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);  // header and two sets
}

TEST_F(OptimizeProgram, AFoundSetExitsZeroWithTheHeatMap) {
  const auto r = optimize(std::string("{") + kTest +
                          R"(, "parameters": {"max_risk_percent": {"from": 0.5, "to": 1.0, "step": 0.5},
                                              "break_even_r": {"from": 1.0, "to": 2.0, "step": 1.0}}})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("meilleur jeu"), std::string::npos) << r.out;
  const std::string html = read("r.html");
  EXPECT_NE(html.find("Carte de chaleur"), std::string::npos);
  EXPECT_NE(html.find("Voisinage du meilleur jeu"), std::string::npos);
}

#ifdef __linux__
// SIGUSR1 (what mpirun forwards; Ctrl-C takes the same path) once two sets are done: the sets done are
// written, said to be partial, and the exit status is 130. The program runs on a pseudo-terminal, where
// it shows its progress, which says when two sets are done.
TEST_F(OptimizeProgram, AnInterruptWritesTheResultsSoFar) {
  std::ofstream(dir_ / "search.json") << R"({"test": {"symbols": ["Volatility 75 Index"], "mode": "strategy", "days": 20, "seed": 11},
                                           "parameters": {"strategy.reward_risk": {"from": 1, "to": 5, "step": 0.25}}})";
  const std::string json = (dir_ / "r.json").string();
  const std::string search_file = (dir_ / "search.json").string();
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VELTRANO_TESTER_BIN, VELTRANO_TESTER_BIN, "--optimize", search_file.c_str(), "--jobs", "1", "--json", json.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buffer[512];
  bool signalled = false;
  while (true) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // the program ended (EIO once the terminal's last writer is gone)
    shown.append(buffer, static_cast<size_t>(n));
    if (!signalled && shown.find(" 2/17 jeux") != std::string::npos) {
      kill(pid, SIGUSR1);
      signalled = true;
    }
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(signalled) << shown;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130) << shown;
  EXPECT_NE(shown.find("recherche interrompue, resultats partiels ecrits"), std::string::npos) << shown;
  const nlohmann::json r = nlohmann::json::parse(read("r.json"));
  EXPECT_EQ(r["outcome"]["status"], "cancelled");
  EXPECT_GE(r["search"]["tried"].get<int>(), 2);
  EXPECT_LT(r["search"]["tried"].get<int>(), 17);
}
#endif

}  // namespace
}  // namespace veltrano
