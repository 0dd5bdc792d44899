#include "app/http_transport.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/crypto.h"
#include "common/error.h"
#include "common/json_bounded.h"

namespace veltrano {

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kTokenHeader = "X-Veltrano-Token";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

net::HttpResponse refused(int status, const std::string& message) {
  net::HttpResponse response;
  response.status = status;
  response.content_type = kJsonType;
  response.body = failed_envelope(message).dump();
  return response;
}

net::HttpResponse text(int status, const std::string& body) {
  net::HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

// "/api/NAME" with NAME an identifier; empty otherwise.
std::string api_name(const std::string& path) {
  const std::string prefix = "/api/";
  if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) return {};
  const std::string name = path.substr(prefix.size());
  if (std::isdigit(static_cast<unsigned char>(name.front()))) return {};
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_') return {};
  }
  return name;
}

bool own_host(const std::string& host, int port) {
  const std::string h = lower(host);
  const std::string suffix = ":" + std::to_string(port);
  return h == "127.0.0.1" + suffix || h == "localhost" + suffix || h == "[::1]" + suffix;
}

bool own_origin(const std::string& origin, int port) {
  const std::string o = lower(origin);
  const std::string prefix = "http://";
  return o.rfind(prefix, 0) == 0 && own_host(o.substr(prefix.size()), port);
}

bool json_content_type(const std::string& value) {
  std::string media = lower(value.substr(0, value.find(';')));
  media.erase(std::remove_if(media.begin(), media.end(), [](unsigned char c) { return std::isspace(c); }),
              media.end());
  return media == "application/json";
}

const char* content_type_of(const std::filesystem::path& file) {
  const std::string ext = lower(file.extension().string());
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json" || ext == ".map") return "application/json; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The file under `root` that a decoded request path names, or an empty path. Only plain segments are
// accepted, and the resolved file must still lie under the resolved root (a link pointing out is
// refused as well).
std::filesystem::path find_page_file(const std::filesystem::path& root, const std::string& request_path) {
  if (request_path.empty() || request_path.front() != '/') return {};
  if (request_path.find('\0') != std::string::npos || request_path.find('\\') != std::string::npos) return {};
  std::filesystem::path relative;
  std::stringstream segments(request_path.substr(1));
  std::string segment;
  while (std::getline(segments, segment, '/')) {
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find(':') != std::string::npos) return {};
    relative /= segment;
  }
  if (relative.empty()) relative = "index.html";
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) return {};
  const std::filesystem::path file = std::filesystem::canonical(base / relative, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec)) return {};
  auto [root_end, _] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (root_end != base.end()) return {};
  return file;
}

}  // namespace

std::string random_token() { return crypto::random_hex(32); }

HttpTransport::HttpTransport(const Dispatcher& dispatcher, HttpTransportOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)) {
  token_ = options_.token.empty() ? random_token() : options_.token;
}

HttpTransport::~HttpTransport() { stop(); }

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

void HttpTransport::start() {
  net::HttpServerOptions server_options;
  server_options.port = options_.port;
  server_options.workers = std::max(2, options_.threads);
  server_options.idle_timeout = std::chrono::seconds(std::max(1, options_.keep_alive_seconds));
  server_options.refusal = refused;
  server_ = std::make_unique<net::HttpServer>([this](const net::HttpRequest& request) { return handle(request); },
                                              server_options);
  server_->start();
  port_ = server_->port();
}

void HttpTransport::stop() {
  if (server_) server_->stop();
}

net::HttpResponse HttpTransport::handle(const net::HttpRequest& request) const {
  // The server's port, not port_: the first request may be served before start() has returned.
  const int port = server_->port();
  // One Host only: with two, a proxy and this server could each read a different one.
  const std::string* host = request.header("Host");
  if (host == nullptr || request.header_count("Host") != 1 || !own_host(*host, port)) {
    return refused(403, "Hote refuse");
  }
  if (const std::string* origin = request.header("Origin")) {
    if (request.header_count("Origin") != 1 || !own_origin(*origin, port)) return refused(403, "Origine refusee");
  }
  if (!api_name(request.path).empty()) {
    if (request.method == "POST") return call(api_name(request.path), request);
    net::HttpResponse response = refused(405, "Methode refusee: les appels de l'API se font en POST");
    response.headers.emplace_back("Allow", "POST");
    return response;
  }
  // HEAD answers the head of GET: the server leaves the body out.
  if (request.method == "GET" || request.method == "HEAD") return page_file(request);
  return text(404, "Introuvable");
}

net::HttpResponse HttpTransport::call(const std::string& name, const net::HttpRequest& request) const {
  // One token field only: with two, a proxy and this server could each check a different one.
  const std::string* token = request.header(kTokenHeader);
  if (token == nullptr || request.header_count(kTokenHeader) != 1 || !crypto::equal_constant_time(*token, token_)) {
    return refused(403, "Jeton d'acces absent ou invalide");
  }
  const std::string* type = request.header("Content-Type");
  if (type == nullptr || !json_content_type(*type)) {
    return refused(415, "Type de contenu refuse: application/json attendu");
  }
  Json args = Json::array();
  if (!request.body.empty()) {
    Json body;
    try {
      body = parse_bounded_json(request.body, false);
    } catch (const JsonTooDeep& e) {
      return refused(400, std::string("Requete invalide: ") + e.what());
    }
    if (body.is_discarded() || !body.is_object()) {
      return refused(400, "Requete invalide: un objet JSON {\"args\": [...]} est attendu");
    }
    if (auto it = body.find("args"); it != body.end()) args = std::move(*it);
  }
  // The envelope of a failed call is still a well-formed answer: HTTP 200, "ok" false.
  net::HttpResponse response;
  response.content_type = kJsonType;
  response.body = dispatcher_.call(name, args).dump();
  return response;
}

net::HttpResponse HttpTransport::page_file(const net::HttpRequest& request) const {
  const std::filesystem::path file = find_page_file(options_.page_folder, request.path);
  if (file.empty()) return text(404, "Introuvable");
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return text(500, "Lecture impossible");
  net::HttpResponse response;
  response.content_type = content_type_of(file);
  response.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  response.body = content.str();
  return response;
}

}  // namespace veltrano
