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
// - at most `max_connections` open: past it, the connection idle the longest is closed to make room;
// - an answer has `write_timeout` to be taken by the client.
// Keep-alive follows HTTP/1.1; requests that follow one another on a connection are answered in order.
//
// Thread safety: start and stop from one thread; the handler runs on the workers, several at once.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The bytes of an answer: status line, Content-Type, Content-Length, the extra fields, and
// "Connection: close" when `close` is set.
std::string serialize_response(const HttpResponse& response, bool close);

}  // namespace veltrano::net
