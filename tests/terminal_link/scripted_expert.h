#pragma once
// An Expert Advisor played by the test, line by line, on a raw loopback socket: it pairs (or fails to, on
// purpose) and then answers each request as the test says, so the link's faults can be staged exactly.
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/socket.h"
#include "support/link_harness.h"
#include "terminal_link/pairing.h"

namespace veltrano::testing {

// Reads lines from a socket, with a deadline for each.
class RawLines {
 public:
  explicit RawLines(net::Socket& socket) : socket_(socket) {}
  std::optional<std::string> next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    const auto deadline = net::deadline_in(wait);
    char buffer[65536];
    for (;;) {
      if (const size_t end = data_.find('\n'); end != std::string::npos) {
        std::string line = data_.substr(0, end);
        data_.erase(0, end + 1);
        return line;
      }
      const net::IoResult r = net::read_some(socket_, std::span<char>(buffer, sizeof buffer), deadline);
      if (r.status != net::IoStatus::ok) return std::nullopt;
      data_.append(buffer, r.bytes);
    }
  }

 private:
  net::Socket& socket_;
  std::string data_;
};

inline void send_line(net::Socket& socket, const std::string& line) {
  ASSERT_EQ(net::write_all(socket, line, net::deadline_in(std::chrono::seconds(5))).status, net::IoStatus::ok);
}

inline std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Pairs with the listener on `port` as an Expert Advisor with `token` and `account` (the pairing result's
// fields besides the proof). Answers whether Veltrano accepted ("0\tpaired" came).
inline constexpr const char* kDemoAccount = R"("login":5001,"server":"Veltrano-Demo","trade_mode":0)";
inline constexpr const char* kExpertNonce = "0123456789abcdef0123456789abcdef";

inline bool pair_as_expert(net::Socket& socket, RawLines& lines, const std::string& token,
                           const std::string& account = kDemoAccount, const std::string& nonce = kExpertNonce,
                           bool check_veltrano = true, int version = 1) {
  send_line(socket, R"({"id":0,"hello":"VeltranoLink","version":)" + std::to_string(version) + R"(,"nonce":")" +
                        nonce + "\"}\n");
  const auto pair = lines.next();
  if (!pair) return false;
  const auto f = split(*pair);
  if (f.size() != 5 || f[1] != "pair") return false;
  if (check_veltrano) {
    EXPECT_EQ(f[4], link::veltrano_proof(token, nonce, f[3])) << "Veltrano proves itself first";
  }
  send_line(socket, R"({"id":0,"ok":true,"offset":0,"result":{"proof":")" + link::expert_proof(token, f[3], nonce) +
                        "\"," + account + "}}\n");
  const auto paired = lines.next();
  return paired && *paired == "0\tpaired";
}

}  // namespace veltrano::testing
