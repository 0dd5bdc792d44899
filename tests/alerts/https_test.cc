// The libcurl seam over HTTPS: a certificate authority made at test time with the openssl command line,
// a server certificate for 127.0.0.1 signed by it, and `openssl s_server -WWW` serving a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "alerts/http.h"
#include "support/program_run.h"
#include "support/temp_folder.h"

namespace veltrano::alerts {
namespace {

const std::filesystem::path kOpenssl = "/usr/bin/openssl";

bool openssl(const std::vector<std::string>& args, const std::filesystem::path& folder) {
  const auto outcome = testing::run_program(kOpenssl, args, folder);
  if (outcome.status != 0) ADD_FAILURE() << "openssl " << args[0] << ": " << outcome.err;
  return outcome.status == 0;
}

// `openssl s_server` in `folder`, on a port it picks; stopped with the object.
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& folder) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      if (chdir(folder.c_str()) != 0) _exit(127);
      execl(kOpenssl.c_str(), "openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert", "server.pem",
            "-key", "server.key", "-naccept", "4", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "ACCEPT 127.0.0.1:PORT" once it listens; the read ends at the pipe's end if it dies.
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    while (lines && std::fgets(line, sizeof line, lines)) {
      const std::string text = line;
      if (text.rfind("ACCEPT", 0) == 0) {
        port_ = std::stoi(text.substr(text.rfind(':') + 1));
        break;
      }
    }
    output_ = lines;
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (output_) std::fclose(output_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* output_ = nullptr;
};

TEST(HttpsSeam, TheTestAuthorityIsTrustedAndNoOtherCertificateIs) {
  if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "no openssl command";
  testing::TempFolder temp("veltrano-tls");
  const auto& dir = temp.path();
  const std::string ec = "ec_paramgen_curve:prime256v1";
  ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", (dir / "ca.key").string(),
                       "-out", (dir / "ca.pem").string(), "-days", "1", "-subj", "/CN=Veltrano test CA"},
                      dir));
  ASSERT_TRUE(openssl({"req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", (dir / "server.key").string(),
                       "-out", (dir / "server.csr").string(), "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"},
                      dir));
  ASSERT_TRUE(openssl({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.pem").string(), "-CAkey",
                       (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.pem").string(), "-days",
                       "1", "-copy_extensions", "copyall"},
                      dir));
  std::ofstream(dir / "answer.json") << R"({"ok":true,"result":[]})";
  TlsServer server(dir);
  ASSERT_GT(server.port(), 0) << "s_server did not start";

  HttpCall call;
  call.method = "GET";
  call.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/answer.json";
  call.total_time = std::chrono::seconds(10);
  const auto trusted = make_http_sender(dir / "ca.pem")->send(call);
  ASSERT_TRUE(trusted.answered) << trusted.error;
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, R"({"ok":true,"result":[]})");

  const auto stranger = make_http_sender()->send(call);  // the system's authorities do not know ours
  EXPECT_FALSE(stranger.answered);
  EXPECT_EQ(stranger.error, "certificat du serveur refuse");
  EXPECT_EQ(stranger.error.find("127.0.0.1"), std::string::npos);
}

}  // namespace
}  // namespace veltrano::alerts
