// The program itself: `veltrano --serve` prints its address last, answers bootstrap through the
// browser transport with the login request, refuses a call without the token, and stops cleanly on
// SIGTERM. Runs the built program with its settings, key file and simulator state in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/api_fixture.h"
#include "net/socket.h"
#include "support/http_client.h"

extern char** environ;

namespace veltrano::testing {
namespace {

class ServeProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }

  // Starts the program (with `extra` arguments) and answers its first stdout line.
  std::string start(const std::vector<std::string>& extra = {}) {
    const std::filesystem::path root = folder.path() / "root";
    std::filesystem::create_directories(root / "web" / "v3");
    std::ofstream(root / "web" / "v3" / "index.html") << "<!doctype html><title>test</title>";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool dropped = false;
      for (const char* name : {"DISPLAY=", "WAYLAND_DISPLAY=", "APPDATA=", "LOCALAPPDATA=", "VELTRANO_MT5_TERMINAL="}) {
        if (entry.rfind(name, 0) == 0) dropped = true;
      }
      if (!dropped) env.push_back(entry);
    }
    const std::string base = folder.path().string();
    for (const std::string& entry : {"XDG_CONFIG_HOME=" + base + "/config", "XDG_STATE_HOME=" + base,
                                     "VELTRANO_KEY_FILE=" + base + "/protection.key",
                                     "VELTRANO_SIM_DATA_DIR=" + base + "/sim", "XDG_DATA_HOME=" + base + "/data"}) {
      env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = VELTRANO_PROGRAM;
    std::string serve = "--serve";
    std::string root_flag = "--root";
    std::string root_text = root.string();
    std::vector<std::string> more = extra;
    std::vector<char*> argv = {program.data(), serve.data(), root_flag.data(), root_text.data()};
    for (std::string& arg : more) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    out_ = fdopen(pipe_fds[0], "r");
    char line[512] = {0};
    if (fgets(line, sizeof line, out_) == nullptr) return "";
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  TempFolder folder;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

TEST_F(ServeProgram, AnswersBootstrapWithTheTokenOnlyAndStopsOnSigterm) {
  const std::string address = start();
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  const size_t slash = address.find("/#token=");
  ASSERT_NE(slash, std::string::npos) << address;
  const int port = std::stoi(address.substr(prefix.size(), slash - prefix.size()));
  const std::string token = address.substr(slash + 8);
  EXPECT_GE(token.size(), 32u);

  HttpClient client(port);
  auto refused = client.post("/api/bootstrap", {}, "{\"args\": []}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto answer = client.post("/api/bootstrap", {{"X-Veltrano-Token", token}}, "{\"args\": []}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body), (Json{{"ok", true},
                                             {"result",
                                              {{"connected", false},
                                               {"needs_login", true},
                                               {"message", "Configurez votre connexion MT5 / MT4."}}}}));
  auto page = client.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<!doctype html><title>test</title>");

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The page's "Quitter": the answer arrives, then the program ends as on SIGTERM.
TEST_F(ServeProgram, QuitEndsTheProgramAfterItsAnswer) {
  const std::string address = start();
  const size_t slash = address.find("/#token=");
  ASSERT_NE(slash, std::string::npos) << address;
  const int port = std::stoi(address.substr(std::string("http://127.0.0.1:").size()));
  HttpClient client(port);
  auto answer = client.post("/api/quit", {{"X-Veltrano-Token", address.substr(slash + 8)}}, "{\"args\": []}",
                            "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body), (Json{{"ok", true}, {"result", {{"quitting", true}}}}));
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second program on a port in use fails to start, with the report every start failure writes; the
// first keeps answering all the calls.
TEST_F(ServeProgram, ATakenPortIsAStartFailure) {
  net::Listener taken = net::Listener::bind_loopback(0);
  const std::string port = std::to_string(taken.port());
  EXPECT_EQ(start({"--port", port}), "");
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "a failed start must not end as a success";
  std::ifstream report(folder.path() / "VELTRANO AI TRADING" / "crash-v3.log");
  ASSERT_TRUE(report) << "no crash report";
  const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Le port " + port + " est deja utilise sur 127.0.0.1"), std::string::npos) << text;
  EXPECT_NE(text.find("serveur du tableau de bord"), std::string::npos) << text;
}

// Every failed start ends with status 1 after its report, naming the step it failed in, in French.
TEST_F(ServeProgram, AFailedStartEndsWithStatusOneAndAFrenchReport) {
  // A page folder whose path cannot be followed: the system refuses to look inside it.
  const std::filesystem::path looping = folder.path() / "looping";
  std::filesystem::create_directories(looping);
  std::filesystem::create_directory_symlink(looping / "web", looping / "web");
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> report_has;
  };
  const std::vector<Case> cases = {
      {"a port that is not a number", {"--port", "abc"}, {"Port invalide: abc"}},
      {"an unreadable page folder",
       {"--root", looping.string()},
       {"main > page du tableau de bord\n", "Dossier de la page illisible: " + (looping / "web" / "v3").string() +
                                                " (trop de liens symboliques)"}},
  };
  const std::filesystem::path report_file = folder.path() / "VELTRANO AI TRADING" / "crash-v3.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(report_file);
    EXPECT_EQ(start(c.arguments), "");
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    fclose(out_);
    out_ = nullptr;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream report(report_file);
    ASSERT_TRUE(report) << "no crash report";
    const std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    for (const std::string& expected : c.report_has) EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find("filesystem error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace veltrano::testing
