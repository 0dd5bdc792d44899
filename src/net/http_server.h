#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the program's page and API.
//
// One thread polls the listener and every open connection and does all reading and writing, never
// blocking; a request is handed to the worker pool only once it has fully arrived, and the worker's
// answer comes back to that thread to be written. So a client that trickles its request, or never reads
// its answer, costs a connection's memory and nothing else: the workers only ever run handlers.
//
// Limits, each a refusal and never a stall:
// - a request has `request_timeout` in all to arrive, from the moment the connection starts waiting for
//   it (408, then the connection is closed); a connection that sends nothing closes after `idle_timeout`;
// - head and body sizes (HttpLimits: 431, 413), checked before the body is waited for;
// - at most `max_connections` open: past it, one connection waiting for a request is closed to make
//   room: first the incomplete request that has received the fewest bytes (a connection that has sent
//   nothing counts as none), and only when there is none of those the connection idle the longest
//   between two requests (the page's own keep-alive connections); never one whose request a handler
//   has, nor one being answered;
// - an answer has `write_timeout` to be taken by the client;
// - out of handles (EMFILE), a waiting connection is accepted on a spare handle and closed at once,
//   and a poll the system refuses is retried after a pause: the loop never turns at full speed.
// Keep-alive follows HTTP/1.1, and HTTP/1.0 with "Connection: keep-alive" (answered with the same
// field); requests that follow one another on a connection are answered in order. The answer to HEAD
// carries the head the handler's answer would have, Content-Length included, and no body.
//
// Times come from the injected clock's monotonic time (common/clock.h). A clock driven by hand signals
// nothing when it moves: call wake() after moving it, and the serving thread reads it again.
//
// Thread safety: start and stop from one thread; the handler runs on the workers, several at once;
// wake and stats from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "net/http_request.h"

namespace veltrano::net {

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type and Content-Length
  std::string body;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest& request)>;
// The answer to a request refused before it reached the handler (malformed, too large, too slow).
using HttpRefusal = std::function<HttpResponse(int status, const std::string& message)>;

struct HttpServerOptions {
  int port = 0;  // 0: a free port chosen by the system
  int workers = 8;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t max_connections = 512;
  HttpLimits limits;
  HttpRefusal refusal;  // empty: a text/plain answer carrying the message
  const veltrano::Clock* clock = nullptr;  // nullptr: the system clock; must outlive the server
};

// What the serving thread has done so far, for tests and diagnostics.
struct HttpServerStats {
  std::uint64_t turns = 0;             // rounds of the serving loop
  std::uint64_t open_connections = 0;  // after the last round
  std::uint64_t bytes_received = 0;
  std::uint64_t handle_drops = 0;     // connections closed at once for want of handles
  std::uint64_t poll_failures = 0;
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, HttpServerOptions options);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds 127.0.0.1 (exclusively: see net/socket.h) and starts serving. Throws Error when the port is
  // taken or cannot be opened.
  void start();
  // Stops accepting, closes every connection and waits for the threads; a handler that is running is
  // let finish. Harmless when not started.
  void stop();

  int port() const;
  // Makes the serving thread read the clock again now (see above).
  void wake();
  HttpServerStats stats() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How the connection goes on after an answer, as its head says it.
enum class AfterAnswer {
  keep_open,        // HTTP/1.1 keep-alive: nothing to say
  keep_open_1_0,    // HTTP/1.0 keep-alive: "Connection: keep-alive"
  close,            // "Connection: close"
};

// The bytes of an answer: status line, Content-Type, Content-Length, the extra fields, the Connection
// field that `after` asks for, then the body unless `head_only` (the answer to HEAD).
std::string serialize_response(const HttpResponse& response, AfterAnswer after, bool head_only = false);

}  // namespace veltrano::net
