// A dashboard snapshot through the browser transport (HTTP on 127.0.0.1, kept-alive connection, token
// and Host checks, JSON both ways), with 0 or 200 other connections trickling their requests a line at a
// time meanwhile; and a call that does nothing, for the transport's own share.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "api/dispatcher.h"
#include "app/http_transport.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/error.h"
#include "net/socket.h"
#include "support/demo_session.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// The connected demo session behind the transport.
class Served {
 public:
  Served() {
    std::filesystem::create_directories(session_.folder() / "page");
    HttpTransportOptions options;
    options.page_folder = session_.folder() / "page";
    transport_ = std::make_unique<HttpTransport>(session_.dispatcher(), options);
    transport_->start();
  }
  ~Served() { transport_->stop(); }

  int port() const { return transport_->port(); }
  const std::string& token() const { return transport_->token(); }

 private:
  bench::DemoSession session_;
  std::unique_ptr<HttpTransport> transport_;
};

// One call on a kept connection: the request as the page sends it, the answer read to its last byte.
class Caller {
 public:
  Caller(const Served& served, const std::string& name, const std::string& body)
      : socket_(net::connect_loopback(served.port(), net::deadline_in(5s))) {
    request_ = "POST /api/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(served.port()) +
               "\r\nOrigin: http://127.0.0.1:" + std::to_string(served.port()) +
               "\r\nX-Veltrano-Token: " + served.token() +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
  }

  // Answers the answer's size; throws when it does not come.
  std::size_t call() {
    if (net::write_all(socket_, request_, net::deadline_in(5s)).status != net::IoStatus::ok) throw Error("envoi");
    std::string answer;
    std::size_t expected = std::string::npos;
    char buffer[65536];
    while (expected == std::string::npos || answer.size() < expected) {
      const net::IoResult r = net::read_some(socket_, buffer, net::deadline_in(5s));
      if (r.status != net::IoStatus::ok) throw Error("reponse");
      answer.append(buffer, r.bytes);
      const std::size_t head_end = answer.find("\r\n\r\n");
      if (expected == std::string::npos && head_end != std::string::npos) {
        const std::size_t field = answer.find("Content-Length: ");
        expected = head_end + 4 + std::stoul(answer.substr(field + 16));
      }
    }
    return answer.size();
  }

 private:
  net::Socket socket_;
  std::string request_;
};

// Connections that send a request's head one line every 50 ms, for as long as the benchmark runs; each
// opens again when the server closes it at its deadline.
class Tricklers {
 public:
  Tricklers(const Served& served, int count) : port_(served.port()) {
    if (count == 0) return;
    for (int i = 0; i < count; ++i) sockets_.push_back(open());
    thread_ = std::thread([this] {
      while (!stop_) {
        for (net::Socket& socket : sockets_) {
          if (net::write_all(socket, "X-Slow: 1\r\n", net::deadline_in(100ms)).status != net::IoStatus::ok) {
            socket = open();
          }
          char drop[4096];
          while (net::read_some(socket, drop).status == net::IoStatus::ok) {
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Tricklers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  net::Socket open() const {
    net::Socket socket = net::connect_loopback(port_, net::deadline_in(5s));
    net::write_all(socket, "POST /api/snapshot HTTP/1.1\r\n", net::deadline_in(1s));
    return socket;
  }

  int port_;
  std::vector<net::Socket> sockets_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SnapshotThroughTransport(benchmark::State& state) {
  Served served;
  Tricklers tricklers(served, static_cast<int>(state.range(0)));
  Caller caller(served, "snapshot", R"({"args": ["Volatility 75 Index", "M5"]})");
  std::size_t bytes = 0;
  for (auto _ : state) bytes += caller.call();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SnapshotThroughTransport)->ArgName("trickling")->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmptyCallThroughTransport(benchmark::State& state) {
  Served served;
  Caller caller(served, "integrations", "{}");
  for (auto _ : state) benchmark::DoNotOptimize(caller.call());
}
BENCHMARK(BM_EmptyCallThroughTransport)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace veltrano
