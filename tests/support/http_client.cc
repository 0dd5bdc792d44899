/*
 * Builds HTTP/1.1 requests as text, sends them over a loopback socket and parses what comes back.
 * A request is put together first, then exchanged over the kept socket_, which is opened on demand
 * and closed after a failure or a "Connection: close" answer. The raw path opens a connection of
 * its own and leaves socket_ alone. Both end in the same parser, which reads up to the blank line
 * and then as many body bytes as Content-Length announces; a failed read or write gives nullopt.
 */
#include "support/http_client.h"

#include "net/http_request.h"

namespace veltrano::testing {

namespace {

bool read_more(net::Socket& socket, std::string& buffer, net::Deadline deadline) {
  char chunk[16384];
  const net::IoResult r = net::read_some(socket, chunk, deadline);
  if (r.status != net::IoStatus::ok) return false;
  buffer.append(chunk, r.bytes);
  return true;
}

}  // namespace

bool HttpAnswer::has_header(std::string_view name) const {
  for (const auto& field : headers) {
    if (net::same_field_name(field.first, name)) return true;
  }
  return false;
}

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (net::same_field_name(field.first, name)) return field.second;
  }
  return "";
}

std::optional<HttpAnswer> HttpClient::read_answer(net::Socket& socket, net::Deadline deadline) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  // The whole buffer is searched again after each read, so a blank line split between two reads is
  // still found.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(socket, buffer, deadline)) return std::nullopt;
  }
  HttpAnswer answer;
  std::size_t line_end = buffer.find("\r\n");
  const std::string status_line = buffer.substr(0, line_end);
  // Twelve characters are the least that hold a code: in "HTTP/1.1 200" the version takes 0 to 7,
  // the space 8 and the code 9 to 11.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  answer.status = std::stoi(status_line.substr(9, 3));
  std::size_t position = line_end + 2;
  // head_end is where the last field line ends, so the step past that line moves position to
  // head_end + 2 and stops the loop.
  while (position < head_end) {
    line_end = buffer.find("\r\n", position);
    const std::string line = buffer.substr(position, line_end - position);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.emplace_back(line.substr(0, colon), value);
    position = line_end + 2;
  }
  const std::size_t length = answer.has_header("Content-Length") ? std::stoul(answer.header("Content-Length")) : 0;
  answer.body = buffer.substr(head_end + 4);
  while (answer.body.size() < length) {
    if (!read_more(socket, answer.body, deadline)) return std::nullopt;
  }
  // Cuts off what was read past the announced length; without Content-Length the body becomes
  // empty.
  answer.body.resize(length);
  return answer;
}

std::optional<HttpAnswer> HttpClient::raw(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  const net::Deadline deadline = net::deadline_in(timeout);
  net::Socket socket = net::connect_loopback(port, deadline);
  if (net::write_all(socket, bytes, deadline).status != net::IoStatus::ok) return std::nullopt;
  return read_answer(socket, deadline);
}

std::optional<HttpAnswer> HttpClient::request(const std::string& method, const std::string& target,
                                              const HttpFields& headers, const std::string& body,
                                              const std::string& type) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (const auto& [name, value] : headers) host = host || net::same_field_name(name, "Host");
  if (!host) text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!type.empty()) text += "Content-Type: " + type + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n" + body;
  return exchange(text);
}

std::optional<HttpAnswer> HttpClient::exchange(const std::string& bytes) {
  // A kept connection may have been closed by the server since: one fresh attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Noted before connecting, since only a connection kept from an earlier call earns the second
    // attempt.
    const bool reused = socket_.valid();
    const net::Deadline deadline = net::deadline_in(timeout_);
    if (!reused) socket_ = net::connect_loopback(port_, deadline);
    std::optional<HttpAnswer> answer;
    if (net::write_all(socket_, bytes, deadline).status == net::IoStatus::ok) answer = read_answer(socket_, deadline);
    // After a failure the rest of a late answer could still arrive, and the next request would
    // read it as its own.
    if (!answer || net::same_field_name(answer ? answer->header("Connection") : "", "close")) socket_.close();
    if (answer || !reused) return answer;
  }
  return std::nullopt;
}

}  // namespace veltrano::testing
