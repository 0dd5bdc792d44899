// The HTTP server over real loopback connections: keep-alive, and every limit that keeps a slow, silent
// or greedy client from holding the others.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/socket.h"

namespace veltrano::net {
namespace {

using namespace std::chrono_literals;

HttpResponse echo(const HttpRequest& request) {
  if (request.path == "/fail") throw std::runtime_error("handler failure");
  HttpResponse response;
  response.body = request.path == "/big" ? std::string(16 << 20, 'b') : request.method + " " + request.path + " " + request.body;
  return response;
}

// Everything the server sent until it closed the connection (or the deadline passed).
std::string read_to_end(Socket& socket, Deadline deadline) {
  std::string text;
  char buffer[65536];
  while (true) {
    const IoResult r = read_some(socket, buffer, deadline);
    if (r.status != IoStatus::ok) return text;
    text.append(buffer, r.bytes);
  }
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}) {
    server = std::make_unique<HttpServer>(echo, options);
    server->start();
  }
  Socket connect() { return connect_loopback(server->port(), deadline_in(5s)); }
  void send(Socket& socket, const std::string& bytes) {
    ASSERT_EQ(write_all(socket, bytes, deadline_in(5s)).status, IoStatus::ok);
  }
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, AnswersRequestsThatFollowOneAnotherInOrder) {
  start();
  Socket socket = connect();
  send(socket, "GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
               "GET /three HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(read_to_end(socket, deadline_in(5s)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n\r\nGET /one "
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 13\r\n\r\nPOST /two abc"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 11\r\nConnection: close\r\n"
            "\r\nGET /three ");
}

TEST_F(HttpServerTest, ARefusedOrFailedRequestIsAnsweredWithItsStatus) {
  start();
  struct Case {
    const char* request;
    const char* status_line;
  };
  const Case cases[] = {
      {"GET /fail HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 500 Internal Server Error\r\n"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Socket socket = connect();
    send(socket, c.request);
    const std::string answer = read_to_end(socket, deadline_in(5s));
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
  }
  // A body over the cap is refused from its head, while the client is still sending it.
  Socket socket = connect();
  send(socket, "POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n" + std::string(300000, 'x'));
  const std::string answer = read_to_end(socket, deadline_in(5s));
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 Content Too Large\r\n", 0), 0u) << answer;
}

TEST_F(HttpServerTest, ARequestHasItsWholeTimeToArriveHoweverSteadilyItTrickles) {
  HttpServerOptions options;
  options.request_timeout = 300ms;
  options.idle_timeout = 200ms;
  start(options);
  Socket trickler = connect();
  send(trickler, "GET / HTTP/1.1\r\n");
  const auto start_time = Clock::now();
  std::string answer;
  // Each line comes well within any per-read timeout; the request as a whole is late.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    write_all(trickler, "X-Slow: 1\r\n", deadline_in(1s));
    char buffer[4096];
    const IoResult r = read_some(trickler, buffer, deadline_in(50ms));
    if (r.status == IoStatus::ok) answer.assign(buffer, r.bytes);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
  EXPECT_LT(Clock::now() - start_time, 3s);

  // A connection that never sends anything is closed once idle.
  Socket silent = connect();
  char byte;
  EXPECT_EQ(read_some(silent, std::span<char>(&byte, 1), deadline_in(5s)).status, IoStatus::closed);
}

TEST_F(HttpServerTest, AClientThatNeverReadsItsAnswerHoldsNoWorker) {
  HttpServerOptions options;
  options.workers = 1;
  start(options);
  std::vector<Socket> greedy;
  for (int i = 0; i < 3; ++i) {
    greedy.push_back(connect());
    send(greedy.back(), "GET /big HTTP/1.1\r\n\r\n");
  }
  Socket socket = connect();
  send(socket, "GET /small HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string answer = read_to_end(socket, deadline_in(5s));
  EXPECT_NE(answer.find("\r\n\r\nGET /small "), std::string::npos) << answer.substr(0, 200);
}

TEST_F(HttpServerTest, TooManyConnectionsCloseTheOneIdleTheLongest) {
  HttpServerOptions options;
  options.max_connections = 4;
  start(options);
  std::vector<Socket> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(connect());
    std::this_thread::sleep_for(10ms);  // distinct ages
  }
  // The newest of the four is busy sending a request: not idle, and kept.
  send(idle[3], "GET /kept HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  Socket fresh = connect();
  send(fresh, "GET /fresh HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_end(fresh, deadline_in(5s)).find("GET /fresh "), std::string::npos);
  char byte;
  EXPECT_EQ(read_some(idle[0], std::span<char>(&byte, 1), deadline_in(5s)).status, IoStatus::closed);
  send(idle[3], "Connection: close\r\n\r\n");
  EXPECT_NE(read_to_end(idle[3], deadline_in(5s)).find("GET /kept "), std::string::npos);
}

TEST_F(HttpServerTest, StopsPromptlyWithConnectionsOpen) {
  start();
  std::vector<Socket> open;
  for (int i = 0; i < 20; ++i) {
    open.push_back(connect());
    send(open.back(), "GET / HTTP/1.1\r\n");
  }
  const auto start_time = Clock::now();
  server->stop();
  EXPECT_LT(Clock::now() - start_time, 2s);
  char byte;
  EXPECT_EQ(read_some(open[0], std::span<char>(&byte, 1), deadline_in(5s)).status, IoStatus::closed);
}

}  // namespace
}  // namespace veltrano::net
