#include "app/http_transport.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include <httplib.h>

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

void refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(failed_envelope(message).dump(), kJsonType);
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
std::filesystem::path page_file(const std::filesystem::path& root, const std::string& request_path) {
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

std::string random_token() {
  if (sodium_init() < 0) throw Error("Generateur aleatoire indisponible");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is no secret (the token's is fixed); the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

HttpTransport::HttpTransport(const Dispatcher& dispatcher, HttpTransportOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  token_ = options_.token.empty() ? random_token() : options_.token;
}

HttpTransport::~HttpTransport() { stop(); }

std::string HttpTransport::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

void HttpTransport::start() {
  const int threads = std::max(2, options_.threads);
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);
  server_->set_payload_max_length(1 << 20);
  install_routes();
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw Error("Impossible d'ouvrir un port sur 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port)) {
      throw Error("Impossible d'ouvrir le port " + std::to_string(options_.port) + " sur 127.0.0.1");
    }
    port_ = options_.port;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

void HttpTransport::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

void HttpTransport::install_routes() {
  httplib::Server& server = *server_;
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!own_host(req.get_header_value("Host"), port_)) {
      refuse(res, 403, "Hote refuse");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !own_origin(req.get_header_value("Origin"), port_)) {
      refuse(res, 403, "Origine refusee");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/api/([A-Za-z_][A-Za-z0-9_]*))", [this](const httplib::Request& req, httplib::Response& res) {
    if (!constant_time_equal(req.get_header_value(kTokenHeader), token_)) {
      refuse(res, 403, "Jeton d'acces absent ou invalide");
      return;
    }
    if (!json_content_type(req.get_header_value("Content-Type"))) {
      refuse(res, 415, "Type de contenu refuse: application/json attendu");
      return;
    }
    Json args = Json::array();
    if (!req.body.empty()) {
      Json body;
      try {
        body = parse_bounded_json(req.body, false);
      } catch (const JsonTooDeep& e) {
        refuse(res, 400, std::string("Requete invalide: ") + e.what());
        return;
      }
      if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "Requete invalide: un objet JSON {\"args\": [...]} est attendu");
        return;
      }
      if (auto it = body.find("args"); it != body.end()) args = std::move(*it);
    }
    // The envelope of a failed call is still a well-formed answer: HTTP 200, "ok" false.
    res.set_content(dispatcher_.call(req.matches[1].str(), args).dump(), kJsonType);
  });

  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::filesystem::path file = page_file(options_.page_folder, req.path);
    if (file.empty()) {
      res.status = 404;
      res.set_content("Introuvable", "text/plain; charset=utf-8");
      return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof()) {
      res.status = 500;
      res.set_content("Lecture impossible", "text/plain; charset=utf-8");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(content.str(), content_type_of(file));
  });

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("Requete refusee", "text/plain; charset=utf-8");
  });
}

}  // namespace veltrano
