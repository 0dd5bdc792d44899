// The HTTP server over real loopback connections: keep-alive, and every limit that keeps a slow, silent
// or greedy client from holding the others.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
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

// One answer whose body is Content-Length bytes, or "" when none came whole by the deadline.
std::string read_answer(Socket& socket, Deadline deadline) {
  std::string text;
  char buffer[65536];
  while (true) {
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t field = text.find("Content-Length: ");
      const std::size_t length = field < head_end ? std::stoul(text.substr(field + 16)) : 0;
      if (text.size() >= head_end + 4 + length) return text;
    }
    const IoResult r = read_some(socket, buffer, deadline);
    if (r.status != IoStatus::ok) return "";
    text.append(buffer, r.bytes);
  }
}

bool closed_by_server(Socket& socket) {
  char byte;
  return read_some(socket, std::span<char>(&byte, 1), deadline_in(5s)).status == IoStatus::closed;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options = {}, HttpHandler handler = echo) {
    options.clock = &clock;
    server = std::make_unique<HttpServer>(std::move(handler), options);
    server->start();
  }
  Socket connect() { return connect_loopback(server->port(), deadline_in(5s)); }
  void send(Socket& socket, const std::string& bytes) {
    ASSERT_EQ(write_all(socket, bytes, deadline_in(5s)).status, IoStatus::ok);
    sent += bytes.size();
  }
  // Waits (5 s at most) until the server's figures satisfy `done`.
  bool wait_for(const std::function<bool(const HttpServerStats&)>& done) {
    const Deadline until = deadline_in(5s);
    while (Clock::now() < until) {
      if (done(server->stats())) return true;
      std::this_thread::yield();
    }
    return done(server->stats());
  }
  // Until the server has read every byte sent so far and holds `open` connections.
  bool settled(std::uint64_t open) {
    return wait_for([&](const HttpServerStats& s) { return s.bytes_received == sent && s.open_connections == open; });
  }
  // Moves the server's clock and lets it see the move.
  void advance(double seconds) {
    clock.advance(seconds);
    server->wake();
  }

  ManualClock clock;
  std::uint64_t sent = 0;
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
  // Each line comes well within the idle time; the request as a whole is late.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(settled(1));
    advance(0.09);
    send(trickler, "X-Slow: 1\r\n");
  }
  ASSERT_TRUE(settled(1));
  advance(0.09);
  const std::string answer = read_to_end(trickler, deadline_in(5s));
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answer;
  trickler.close();
  ASSERT_TRUE(settled(0));

  // A connection that never sends anything is closed once idle, and not before.
  Socket silent = connect();
  ASSERT_TRUE(settled(1));
  const std::uint64_t turns = server->stats().turns;
  advance(0.19);
  ASSERT_TRUE(wait_for([&](const HttpServerStats& s) { return s.turns > turns; }));
  char byte;
  EXPECT_EQ(read_some(silent, std::span<char>(&byte, 1)).status, IoStatus::would_block);
  advance(0.02);
  EXPECT_TRUE(closed_by_server(silent));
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

TEST_F(HttpServerTest, TooManyConnectionsCloseTheSlowestRequestFirstAndNeverACallInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  HttpHandler handler = [&](const HttpRequest& request) {
    if (request.path == "/hold") {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    return echo(request);
  };
  HttpServerOptions options;
  options.max_connections = 4;
  start(options, handler);

  Socket page = connect();  // the page's keep-alive connection, idle after its first answer
  send(page, "GET /page HTTP/1.1\r\n\r\n");
  ASSERT_NE(read_answer(page, deadline_in(5s)), "");
  clock.advance(1.0);  // the page's connection is the one idle the longest
  Socket slow = connect();  // a request well on its way
  send(slow, "GET /slow HTTP/1.1\r\nX-Part: 123456789\r\n");
  Socket slower = connect();  // a request that has barely begun
  send(slower, "GE");
  Socket busy = connect();  // a handler has its request
  send(busy, "GET /hold HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
  }
  ASSERT_TRUE(settled(4));

  // Each newcomer closes one connection: least progress first, then the other incomplete one, and the
  // idle keep-alive connection only after them.
  Socket first = connect();
  EXPECT_TRUE(closed_by_server(slower));
  send(first, "GET /first HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_end(first, deadline_in(5s)).find("GET /first "), std::string::npos);
  first.close();
  ASSERT_TRUE(settled(3));  // page, slow, busy
  Socket second = connect();
  send(second, "GET /second HTTP/1.1\r\n\r\n");
  ASSERT_NE(read_answer(second, deadline_in(5s)), "");
  ASSERT_TRUE(settled(4));  // page, slow, busy, second
  Socket third = connect();
  EXPECT_TRUE(closed_by_server(slow));
  send(third, "GET /third HTTP/1.1\r\n\r\n");
  ASSERT_NE(read_answer(third, deadline_in(5s)), "");
  ASSERT_TRUE(settled(4));  // page, busy, second, third: two idle, the page's the older
  Socket fourth = connect();
  EXPECT_TRUE(closed_by_server(page));

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_NE(read_answer(busy, deadline_in(5s)).find("GET /hold "), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsTheHeadAloneAndHttp10KeepAliveIsAnswered) {
  start();
  Socket socket = connect();
  send(socket, "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(read_answer(socket, deadline_in(5s)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 7\r\n"
            "Connection: keep-alive\r\n\r\nGET /a ");
  // Still open: the next request has the same connection, and the body of HEAD is left out.
  send(socket, "HEAD /b HTTP/1.0\r\n\r\n");
  EXPECT_EQ(read_to_end(socket, deadline_in(5s)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\n");
}

#ifndef _WIN32
// Lowers the soft limit on open files for the test's duration.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FileLimit() { restore(); }
  void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  rlimit saved_{};
};

// The lowest descriptor number free now.
int lowest_free_descriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

TEST_F(HttpServerTest, OutOfHandlesTheWaitingConnectionIsClosedAndTheLoopWaits) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtime opens descriptors of its own to check a pointer (a pipe to probe memory):
  // at the last descriptor it reports a fault of its own making.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
#endif
  start();
  // The client's socket takes the last descriptor allowed: the server cannot accept its connection.
  const int last = lowest_free_descriptor();
  std::optional<FileLimit> limit;
  limit.emplace(static_cast<rlim_t>(last + 1));
  Socket refused = connect();
  ASSERT_EQ(refused.native(), last);
  const std::uint64_t turns_before = server->stats().turns;
  // Spinning on the ready listener would pass 10,000 rounds long before the client hears anything.
  ASSERT_TRUE(wait_for([](const HttpServerStats& s) { return s.handle_drops > 0 || s.turns > 10'000; }));
  EXPECT_EQ(server->stats().handle_drops, 1u);
  const std::string answer = read_to_end(refused, deadline_in(5s));
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503 ", 0) == 0) << answer;
  EXPECT_LT(server->stats().turns - turns_before, 100u);

  limit.reset();
  Socket later = connect();
  send(later, "GET /later HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_end(later, deadline_in(5s)).find("GET /later "), std::string::npos)
      << server->stats().turns << " " << server->stats().open_connections << " " << server->stats().handle_drops;
}

TEST_F(HttpServerTest, APollTheSystemRefusesIsRetriedAtAPace) {
  start();
  std::vector<Socket> open;
  for (int i = 0; i < 3; ++i) open.push_back(connect());
  ASSERT_TRUE(settled(3));
  std::optional<FileLimit> limit;
  // Five entries to poll (the waker, the listener, three connections) and fewer allowed: EINVAL.
  limit.emplace(3);
  server->wake();
  ASSERT_TRUE(wait_for([](const HttpServerStats& s) { return s.poll_failures >= 3 || s.turns > 10'000; }));
  const HttpServerStats failing = server->stats();
  EXPECT_GE(failing.poll_failures, 3u);
  EXPECT_LT(failing.turns, failing.poll_failures + 20);
  limit.reset();
  server->wake();
  send(open[0], "GET /again HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(read_to_end(open[0], deadline_in(5s)).find("GET /again "), std::string::npos);
}
#endif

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
