// Pairing under load: local programs that connect and stay silent, or reconnect as soon as they are
// closed, never keep the Expert Advisor from pairing nor disturb it once paired; a connection whose hello
// came is never dropped to make room; refusals reach the log as counts, not one line each.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "scripted_expert.h"
#include "support/link_harness.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kLoadNoon = 1767787200.0;

// Programs that hold the port's pairing: `silent` connections kept open without a word, and
// `reconnecting` ones that connect again as soon as they are closed, until stopped.
class Crowd {
 public:
  Crowd(int port, int silent, int reconnecting) : port_(port) {
    for (int i = 0; i < silent; ++i) silent_.push_back(net::connect_loopback(port, net::deadline_in(2s)));
    for (int i = 0; i < reconnecting; ++i) threads_.emplace_back([this] { reconnect(); });
  }
  ~Crowd() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  int reconnections() const { return reconnections_; }

 private:
  void reconnect() {
    char byte;
    while (!stop_) {
      net::Socket s;
      try {
        s = net::connect_loopback(port_, net::deadline_in(1s));
      } catch (const std::exception&) {
        continue;
      }
      ++reconnections_;
      // Until the listener closes it (or the crowd is sent home).
      while (!stop_) {
        const auto r = net::read_some(s, std::span<char>(&byte, 1), net::deadline_in(20ms));
        if (r.status != net::IoStatus::timeout) break;
      }
    }
  }

  int port_;
  std::vector<net::Socket> silent_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnections_{0};
};

struct CountingLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard guard(mutex);
      lines.push_back(line);
    };
  }
  size_t size() {
    std::lock_guard guard(mutex);
    return lines.size();
  }
};

TEST(LinkPairingLoad, TheExpertAdvisorPairsThroughACrowdAndIsNotDisturbedByIt) {
  CountingLog log;
  link::LinkListenerOptions lo;
  lo.port = 0;
  lo.token = kTestLinkToken;
  lo.log = log.sink();
  lo.hello_deadline = 200ms;  // the crowd turns over faster; the benchmark runs the default
  link::LinkListener listener(lo);
  Crowd crowd(listener.port(), 50, 5);

  ManualClock clock(kLoadNoon);
  auto sim = sim::SimulatedTerminal::from_scenario_json(
      clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                 "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2}],
                 "account": {"login": 5001, "password": "demo", "balance": 10000}})");
  ASSERT_TRUE(sim->initialize({}));
  link::PeerOptions po;
  po.port = listener.port();
  po.token = kTestLinkToken;
  po.retry = 5000ms;  // as the Expert Advisor retries: a failed attempt would show as a long wait
  link::LinkPeer peer(*sim, po);
  peer.start();
  const auto paired = listener.wait_paired(10s);
  ASSERT_TRUE(paired.has_value());

  // Paired, it keeps serving while the crowd goes on, and stays the one session.
  link::LinkTerminalOptions to;
  to.call_deadline = 5s;
  link::LinkTerminal terminal(listener, to);
  ASSERT_TRUE(terminal.initialize({}));
  const int before = crowd.reconnections();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(terminal.account_info().has_value()) << terminal.last_error().text;
  while (crowd.reconnections() < before + 10) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(terminal.account_info().has_value()) << terminal.last_error().text;
  EXPECT_EQ(listener.wait_paired(0ms)->session, paired->session);
  // Hundreds of refusals, a handful of lines.
  EXPECT_GE(listener.refused(), 50u);
  EXPECT_LT(log.size(), 15u);
  peer.stop();
}

// The first refusal of a kind is said at once; the others only as a count when the period ends.
TEST(LinkPairingLoad, RefusalsBeyondTheFirstAreCountedIntoOneLine) {
  CountingLog log;
  link::LinkListenerOptions lo;
  lo.port = 0;
  lo.token = kTestLinkToken;
  lo.log = log.sink();
  lo.refusal_log_period = 500ms;
  link::LinkListener listener(lo);
  for (int i = 0; i < 20; ++i) {
    net::Socket s = net::connect_loopback(listener.port(), net::deadline_in(2s));
    send_line(s, "not a hello\n");
  }
  const auto all_refused = std::chrono::steady_clock::now() + 10s;
  while (listener.refused() < 20 && std::chrono::steady_clock::now() < all_refused) std::this_thread::yield();
  auto summary = [&] {
    std::lock_guard guard(log.mutex);
    return std::find_if(log.lines.begin(), log.lines.end(), [](const std::string& l) {
             return l.find("autre(s) connexion(s) refusee(s)") != std::string::npos;
           }) != log.lines.end();
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!summary() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  std::lock_guard guard(log.mutex);
  EXPECT_LE(log.lines.size(), 3u);
  EXPECT_EQ(log.lines.front(), "Lien terminal: appairage refuse, message d'accueil invalide");
  EXPECT_NE(log.lines.back().find("19 autre(s) connexion(s) refusee(s)"), std::string::npos) << log.lines.back();
}

TEST(LinkPairingLoad, AConnectionWhoseHelloCameIsNeverDroppedForAnother) {
  link::LinkListenerOptions lo;
  lo.port = 0;
  lo.token = kTestLinkToken;
  lo.log = [](const std::string&) {};
  lo.pairing_cap = 3;
  lo.proof_deadline = 10s;
  lo.hello_deadline = 10s;
  link::LinkListener listener(lo);

  net::Socket expert = net::connect_loopback(listener.port(), net::deadline_in(2s));
  RawLines lines(expert);
  send_line(expert, R"({"id":0,"hello":"VeltranoLink","version":2,"nonce":")" + std::string(kExpertNonce) + "\"}\n");
  const auto pair = lines.next();
  ASSERT_TRUE(pair.has_value());
  const auto f = split(*pair);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[2], "2");

  // Ten silent ones: the cap of three keeps the newest two beside the Expert Advisor.
  std::vector<net::Socket> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(net::connect_loopback(listener.port(), net::deadline_in(2s)));
  char byte;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(net::read_some(silent[i], std::span<char>(&byte, 1), net::deadline_in(5s)).status, net::IoStatus::closed);
  }

  send_line(expert, R"({"id":0,"ok":true,"offset":0,"result":{"proof":")" +
                        link::expert_proof(kTestLinkToken, f[3], kExpertNonce) + "\"," + kDemoAccount + "}}\n");
  const auto paired = lines.next();
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(*paired, "0\tpaired");
  const auto info = listener.wait_paired(2s);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, 2);
  EXPECT_EQ(info->expert_version, 2);
}

TEST(LinkPairingLoad, AnOlderExpertAdvisorAgreesOnItsVersionAndANewerOneOnOurs) {
  for (const int announced : {1, 2, 7}) {
    SCOPED_TRACE(announced);
    link::LinkListenerOptions lo;
    lo.port = 0;
    lo.token = kTestLinkToken;
    lo.log = [](const std::string&) {};
    link::LinkListener listener(lo);
    net::Socket expert = net::connect_loopback(listener.port(), net::deadline_in(2s));
    RawLines lines(expert);
    send_line(expert, R"({"id":0,"hello":"VeltranoLink","version":)" + std::to_string(announced) +
                          R"(,"nonce":")" + kExpertNonce + "\"}\n");
    const auto pair = lines.next();
    ASSERT_TRUE(pair.has_value());
    const auto f = split(*pair);
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[2], std::to_string(std::min(announced, link::kProtocolVersion)));
    send_line(expert, R"({"id":0,"ok":true,"offset":0,"result":{"proof":")" +
                          link::expert_proof(kTestLinkToken, f[3], kExpertNonce) + "\"," + kDemoAccount + "}}\n");
    ASSERT_EQ(lines.next().value_or(""), "0\tpaired");
    const auto info = listener.wait_paired(2s);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->expert_version, announced);
    EXPECT_EQ(info->version, std::min(announced, link::kProtocolVersion));
  }
}

}  // namespace
}  // namespace veltrano::testing
