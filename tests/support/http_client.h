#pragma once
// A plain HTTP/1.1 client for tests of the program's local servers, over the socket layer: one kept
// connection (opened again when the server closed it), Content-Length bodies, every wait bounded.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/socket.h"

namespace veltrano::testing {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
  int status = 0;
  HttpFields headers;
  std::string body;

  bool has_header(std::string_view name) const;
  // The first field of that name (without case), or "".
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : port_(port), timeout_(timeout) {}

  // Sends Host: 127.0.0.1:PORT unless `headers` has a Host of its own; Content-Type when `type` is not
  // empty; Content-Length for every body. nullopt when no whole answer came in time.
  std::optional<HttpAnswer> request(const std::string& method, const std::string& target, const HttpFields& headers = {},
                                    const std::string& body = "", const std::string& type = "");
  std::optional<HttpAnswer> get(const std::string& target, const HttpFields& headers = {}) {
    return request("GET", target, headers);
  }
  std::optional<HttpAnswer> post(const std::string& target, const HttpFields& headers, const std::string& body,
                                 const std::string& type) {
    return request("POST", target, headers, body, type);
  }

  // Reads one answer from `socket` by the deadline.
  static std::optional<HttpAnswer> read_answer(net::Socket& socket, net::Deadline deadline);
  // Opens a connection, sends `bytes` as they stand and reads one answer.
  static std::optional<HttpAnswer> raw(int port, std::string_view bytes,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<HttpAnswer> exchange(const std::string& bytes);

  int port_;
  std::chrono::milliseconds timeout_;
  net::Socket socket_;
};

}  // namespace veltrano::testing
