#pragma once
// HTTP/1.1 requests as the program's local servers accept them: a request line in origin form, header
// fields, and a body of Content-Length bytes. Chunked or otherwise encoded bodies are refused (411, or
// 400 with a Content-Length beside them), as are bodies over the cap (413) and heads over the cap (431),
// before any of the body is waited for.
//
// The parser is a pure function over the bytes received so far: it answers "incomplete" until a whole
// request is there, so a server can call it again after each read and needs no parser state.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrano::net {

struct HttpLimits {
  std::size_t max_head_bytes = 16 * 1024;    // request line and header fields, with their line ends
  std::size_t max_body_bytes = 1024 * 1024;  // Content-Length
};

struct HttpRequest {
  std::string method;   // as sent, case-sensitive ("GET", "POST")
  std::string target;   // as sent: path and query
  std::string path;     // the target's path, percent-decoded (may hold any byte, "\0" and ".." included)
  std::string query;    // after '?', not decoded
  int minor_version = 1;                                     // HTTP/1.minor_version
  std::vector<std::pair<std::string, std::string>> headers;  // in order; names as sent, values trimmed
  std::string body;
  bool keep_alive = true;  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 only with "keep-alive"

  // The first field of that name (names compare without case), or nullptr.
  const std::string* header(std::string_view name) const;
  // How many fields carry that name.
  std::size_t header_count(std::string_view name) const;
};

enum class ParseStatus { incomplete, complete, refused };

struct ParseResult {
  ParseStatus status = ParseStatus::incomplete;
  std::size_t consumed = 0;  // complete: the request's length in the input (what follows is the next one)
  int http_status = 0;       // refused: the status to answer (400, 411, 413, 414, 431, 501, 505)
  std::string message;       // refused: why, in French
};

// Parses the request at the start of `input` into `request` (overwritten only when complete).
ParseResult parse_http_request(std::string_view input, const HttpLimits& limits, HttpRequest& request);

// Whether two field names (or tokens such as "close") are the same: HTTP compares them without case.
bool same_field_name(std::string_view a, std::string_view b);

// The reason phrase of a status this server sends ("OK", "Not Found", ...); "Unknown" otherwise.
const char* http_reason(int status);

}  // namespace veltrano::net
