#pragma once
// The browser transport: the dashboard page and the API on 127.0.0.1, for headless machines, use
// through an SSH tunnel, and browser tests.
//
// Defences of a local server (DNS rebinding and cross-site requests to loopback are known attacks):
// - bound to 127.0.0.1 only; a request whose Host is not 127.0.0.1, localhost or [::1] with our port
//   is refused (403), page files included;
// - a request carrying an Origin other than our own is refused (403);
// - POST /api/NAME needs the per-run token in the header X-Veltrano-Token (compared in constant time;
//   never a cookie or a query parameter) and the content type application/json;
// - exactly one Host and at most one token field; an Origin, when sent, exactly once and never empty;
// - GET and HEAD for page files; any other method on /api/NAME is answered 405 with "Allow: POST";
// - no CORS headers are ever sent; only regular files under the page folder are served.
// Body of a call: {"args": [...]}, 1 MiB at most, nested 64 levels at most; answer: the dispatcher's
// envelope. The HTTP server (net/http_server.h) bounds each request's time and size, so slow or
// oversized clients never hold a worker.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/dispatcher.h"
#include "net/http_server.h"

namespace veltrano {

struct HttpTransportOptions {
  std::filesystem::path page_folder;  // the folder holding index.html (web/v3 under the resource root)
  int port = 0;                       // 0: a free port chosen by the system
  std::string token;                  // empty: a fresh random token
  int threads = 8;                    // calls that may run at once (the server's workers)
  int keep_alive_seconds = 5;         // a connection waiting for its next request closes after this
};

class HttpTransport {
 public:
  HttpTransport(const Dispatcher& dispatcher, HttpTransportOptions options);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  ~HttpTransport();

  // Binds 127.0.0.1 and serves on threads of its own. Throws Error when the port is taken ("Le port N
  // est deja utilise sur 127.0.0.1") or cannot be opened.
  void start();
  // Stops serving and waits for the server's threads. Harmless when not started.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/#token=TOKEN": the page reads its token from the fragment, which browsers
  // never send to the server.
  std::string address() const;

 private:
  net::HttpResponse handle(const net::HttpRequest& request) const;
  net::HttpResponse call(const std::string& name, const net::HttpRequest& request) const;
  net::HttpResponse page_file(const net::HttpRequest& request) const;

  const Dispatcher& dispatcher_;
  HttpTransportOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<net::HttpServer> server_;
};

// 32 random bytes from the system's generator, as 64 hex digits.
std::string random_token();

}  // namespace veltrano
