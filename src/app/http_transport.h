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
// - no CORS headers are ever sent; only regular files under the page folder are served.
// Body of a call: {"args": [...]}; answer: the dispatcher's envelope.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "app/dispatcher.h"

namespace httplib {
class Server;
}

namespace veltrano {

struct HttpTransportOptions {
  std::filesystem::path page_folder;  // the folder holding index.html (web/v3 under the resource root)
  int port = 0;                       // 0: a free port chosen by the system
  std::string token;                  // empty: a fresh random token
  int threads = 16;                   // calls may overlap; an idle keep-alive connection holds a thread
  int keep_alive_seconds = 5;
};

class HttpTransport {
 public:
  HttpTransport(const Dispatcher& dispatcher, HttpTransportOptions options);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  ~HttpTransport();

  // Binds 127.0.0.1 and serves on a thread of its own. Throws Error when the port cannot be bound.
  void start();
  // Stops serving and waits for the serving thread. Harmless when not started.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT/#token=TOKEN": the page reads its token from the fragment, which browsers
  // never send to the server.
  std::string address() const;

 private:
  void install_routes();

  const Dispatcher& dispatcher_;
  HttpTransportOptions options_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

// 32 random bytes from the system's generator, as 64 hex digits.
std::string random_token();
// Equality that takes the same time wherever the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace veltrano
