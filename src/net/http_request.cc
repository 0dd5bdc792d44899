// The request parser is strict wherever two readings of the same bytes could differ (a proxy and this
// server, or two headers of the same field): a doubtful request is refused rather than guessed at.
#include "net/http_request.h"

#include <algorithm>
#include <cctype>

namespace veltrano::net {

namespace {

// RFC 9110's tchar: the characters of a method or a field name.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!token_char(c)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// A field value may hold visible characters, spaces and tabs; no control character (a bare CR among them).
bool clean_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

ParseResult refused(int status, std::string message) {
  ParseResult result;
  result.status = ParseStatus::refused;
  result.http_status = status;
  result.message = std::move(message);
  return result;
}

// The next line of the head, without its end (CRLF, or a bare LF as RFC 9112 tolerates). False when
// no line end is there yet.
bool next_line(std::string_view input, std::size_t& position, std::string_view& line) {
  const std::size_t end = input.find('\n', position);
  if (end == std::string_view::npos) return false;
  line = input.substr(position, end - position);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  position = end + 1;
  return true;
}

bool parse_request_line(std::string_view line, HttpRequest& request, ParseResult& error) {
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    error = refused(400, "Requete HTTP invalide: ligne de requete mal formee");
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!is_token(method)) {
    error = refused(400, "Requete HTTP invalide: methode mal formee");
    return false;
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || (version[7] != '0' && version[7] != '1')) {
    error = refused(505, "Version HTTP non prise en charge");
    return false;
  }
  // Origin form only: a path from the root. Absolute forms and "*" are for proxies.
  if (target.empty() || target.front() != '/') {
    error = refused(400, "Requete HTTP invalide: chemin mal forme");
    return false;
  }
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      error = refused(400, "Requete HTTP invalide: chemin mal forme");
      return false;
    }
  }
  const std::size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  if (!percent_decode(path, request.path)) {
    error = refused(400, "Requete HTTP invalide: chemin mal encode");
    return false;
  }
  request.method = std::string(method);
  request.target = std::string(target);
  request.query = query == std::string_view::npos ? std::string() : std::string(target.substr(query + 1));
  request.minor_version = version[7] - '0';
  return true;
}

bool parse_header(std::string_view line, HttpRequest& request, ParseResult& error) {
  // A folded line continues the previous field in obsolete syntax; two parties may read it differently.
  const std::size_t colon = line.find(':');
  if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos ||
      !is_token(line.substr(0, colon))) {
    error = refused(400, "Requete HTTP invalide: en-tete mal forme");
    return false;
  }
  const std::string_view value = trim(line.substr(colon + 1));
  if (!clean_value(value)) {
    error = refused(400, "Requete HTTP invalide: en-tete mal forme");
    return false;
  }
  request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (same_field_name(trim(list.substr(start, end - start)), token)) return true;
    start = end + 1;
  }
  return false;
}

// Content-Length: one value of digits (repeats allowed only when identical). Answers false on a refusal.
bool body_length(const HttpRequest& request, const HttpLimits& limits, std::size_t& length, ParseResult& error) {
  length = 0;
  const std::string* first = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!same_field_name(name, "Content-Length")) continue;
    if (first != nullptr && value != *first) {
      error = refused(400, "Requete HTTP invalide: longueurs de contenu contradictoires");
      return false;
    }
    first = &value;
  }
  if (first == nullptr) return true;
  if (first->empty() || first->size() > 18) {
    error = first->empty() ? refused(400, "Requete HTTP invalide: longueur de contenu mal formee")
                           : refused(413, "Corps de requete trop grand (1 Mio au plus)");
    return false;
  }
  for (unsigned char c : *first) {
    if (!std::isdigit(c)) {
      error = refused(400, "Requete HTTP invalide: longueur de contenu mal formee");
      return false;
    }
    length = length * 10 + (c - '0');
  }
  if (length > limits.max_body_bytes) {
    error = refused(413, "Corps de requete trop grand (1 Mio au plus)");
    return false;
  }
  return true;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_field_name(key, name)) return &value;
  }
  return nullptr;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& field : headers) count += same_field_name(field.first, name) ? 1 : 0;
  return count;
}

ParseResult parse_http_request(std::string_view input, const HttpLimits& limits, HttpRequest& request) {
  // Empty lines before a request are tolerated (RFC 9112 2.2: some clients send a CRLF after a body).
  std::size_t position = 0;
  while (position < input.size() && (input[position] == '\r' || input[position] == '\n') && position < 8) {
    ++position;
  }
  const std::size_t head_start = position;
  const std::string_view window = input.substr(0, std::min(input.size(), head_start + limits.max_head_bytes));

  HttpRequest parsed;
  ParseResult error;
  std::string_view line;
  if (!next_line(window, position, line)) {
    if (window.size() < input.size() || window.size() - head_start >= limits.max_head_bytes) {
      return refused(414, "Requete HTTP refusee: chemin trop long");
    }
    return ParseResult{};
  }
  if (!parse_request_line(line, parsed, error)) return error;
  while (true) {
    if (!next_line(window, position, line)) {
      if (window.size() - head_start >= limits.max_head_bytes) {
        return refused(431, "Requete HTTP refusee: en-tetes trop grands (16 Kio au plus)");
      }
      return ParseResult{};
    }
    if (line.empty()) break;
    if (parsed.headers.size() >= 100) return refused(431, "Requete HTTP refusee: trop d'en-tetes");
    if (!parse_header(line, parsed, error)) return error;
  }

  if (parsed.header("Transfer-Encoding") != nullptr) {
    // With both, a proxy and this server could split the stream differently (request smuggling).
    if (parsed.header("Content-Length") != nullptr) {
      return refused(400, "Requete HTTP invalide: Transfer-Encoding et Content-Length ensemble");
    }
    return refused(411, "Requete HTTP refusee: corps sans Content-Length");
  }
  std::size_t length = 0;
  if (!body_length(parsed, limits, length, error)) return error;
  if (input.size() - position < length) return ParseResult{};

  parsed.body = std::string(input.substr(position, length));
  const std::string* connection = parsed.header("Connection");
  if (parsed.minor_version == 0) {
    parsed.keep_alive = connection != nullptr && has_token(*connection, "keep-alive");
  } else {
    parsed.keep_alive = connection == nullptr || !has_token(*connection, "close");
  }
  request = std::move(parsed);
  ParseResult done;
  done.status = ParseStatus::complete;
  done.consumed = position + length;
  return done;
}

bool same_field_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const char* http_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace veltrano::net
