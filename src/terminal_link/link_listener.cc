// Pairing runs on the accepting thread, one connection at a time, each bounded by the pairing deadline,
// so a program that connects and stays silent delays a real Expert Advisor by that deadline at most and
// never blocks a call: calls go to the session paired last, on the caller's thread.
#include "terminal_link/link_listener.h"

#include <iostream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_bounded.h"
#include "terminal_link/framing.h"
#include "terminal_link/pairing.h"
#include "terminal_link/socket_io.h"

namespace veltrano::link {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

enum class Read { Line, Timeout, Closed };

// Reads until `buffer` yields a line or the deadline passes. Throws LineTooLong.
Read read_line(io::Socket& socket, LineBuffer& buffer, std::string& line, Clock::time_point deadline) {
  std::string chunk;
  for (;;) {
    if (auto next = buffer.next()) {
      line = std::move(*next);
      return Read::Line;
    }
    const io::Status status = socket.read_some(chunk, kReadChunk, deadline);
    if (status == io::Status::Timeout) return Read::Timeout;
    if (status != io::Status::Ok) return Read::Closed;
    buffer.append(chunk);
  }
}

struct Hello {
  std::string nonce;
  int64_t version = 0;
};

std::optional<Hello> parse_hello(const std::string& line) {
  try {
    const nlohmann::json j = parse_bounded_json(line);
    if (!j.is_object() || j.value("id", int64_t{-1}) != kPairingId || j.value("hello", std::string()) != "VeltranoLink")
      return std::nullopt;
    Hello h;
    h.version = j.at("version").get<int64_t>();
    h.nonce = j.at("nonce").get<std::string>();
    if (!is_hex(h.nonce, kNonceHexDigits)) return std::nullopt;
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

struct LinkListener::Session {
  explicit Session(std::unique_ptr<io::Socket> s) : socket_ptr(std::move(s)), socket(*socket_ptr) {}
  std::unique_ptr<io::Socket> socket_ptr;
  io::Socket& socket;
  std::mutex write_mutex;  // the replacing thread and the calling thread both write
  LineBuffer buffer;       // read by calls alone, under call_mutex_
  PeerInfo info;
};

LinkListener::LinkListener(LinkListenerOptions options) : options_(std::move(options)) {
  if (!is_hex(options_.token, kTokenHexDigits)) throw Error("Jeton d'appairage du lien terminal invalide");
  try {
    listener_ = std::make_unique<io::Listener>(options_.port);
  } catch (const Error& e) {
    throw Error(std::string(e.what()) +
                ": le lien terminal ne peut pas ecouter (un autre Veltrano tourne-t-il deja ? sinon choisissez un "
                "autre port avec VELTRANO_MT5_TERMINAL=link:PORT, et le meme dans l'Expert Advisor)");
  }
  port_ = listener_->port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

LinkListener::~LinkListener() {
  stopping_ = true;
  listener_->wake();
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard guard(mutex_);
  if (current_) current_->socket.shutdown();
  current_.reset();
}

void LinkListener::log(const std::string& line) const {
  if (options_.log) options_.log(line);
  else std::cerr << line << std::endl;
}

void LinkListener::accept_loop() {
  while (!stopping_) {
    std::unique_ptr<io::Socket> socket = listener_->accept();  // nullptr once woken
    if (!socket) continue;
    try {
      pair(std::move(socket));
    } catch (const std::exception& e) {
      log(std::string("Lien terminal: appairage interrompu: ") + e.what());
    }
  }
}

void LinkListener::pair(std::unique_ptr<io::Socket> socket) {
  const Clock::time_point deadline = Clock::now() + options_.pairing_deadline;
  auto session = std::make_shared<Session>(std::move(socket));
  std::string line;
  Read read = read_line(session->socket, session->buffer, line, deadline);
  if (read != Read::Line) {
    log("Lien terminal: appairage refuse, aucun message d'accueil");
    return;
  }
  const std::optional<Hello> hello = parse_hello(line);
  if (!hello) {
    log("Lien terminal: appairage refuse, message d'accueil invalide");
    return;
  }
  if (hello->version != kProtocolVersion) {
    log("Lien terminal: appairage refuse, version de protocole " + std::to_string(hello->version) +
        " non prise en charge (attendue: " + std::to_string(kProtocolVersion) + ")");
    return;
  }
  // Veltrano proves itself first: the Expert Advisor executes nothing for a listener that cannot.
  const std::string nonce = options_.nonce ? options_.nonce() : random_nonce();
  const std::string request = encode_request(
      kPairingId, "pair",
      {std::to_string(kProtocolVersion), nonce, veltrano_proof(options_.token, hello->nonce, nonce)});
  if (session->socket.write_all(request, deadline) != io::Status::Ok) {
    log("Lien terminal: appairage interrompu, l'Expert Advisor a ferme la connexion");
    return;
  }
  read = read_line(session->socket, session->buffer, line, deadline);
  if (read != Read::Line) {
    log(read == Read::Timeout ? "Lien terminal: appairage refuse, pas de preuve de l'Expert Advisor"
                              : "Lien terminal: l'Expert Advisor a refuse la preuve de Veltrano (jeton different?)");
    return;
  }
  Answer answer;
  try {
    answer = parse_answer(line);
  } catch (const Error&) {
    log("Lien terminal: appairage refuse, reponse d'appairage invalide");
    return;
  }
  const nlohmann::json& result = answer.result;
  const bool shaped = answer.id == kPairingId && answer.ok && result.is_object() && result.contains("proof") &&
                      result["proof"].is_string();
  if (!shaped || !proofs_equal(expert_proof(options_.token, nonce, hello->nonce), result["proof"].get<std::string>())) {
    log("Lien terminal: appairage refuse, preuve de l'Expert Advisor invalide (jeton different?)");
    return;
  }
  try {
    const mt5::AccountInfo account = account_from_json(result);
    session->info.login = account.login;
    session->info.server = account.server;
    session->info.trade_mode = account.trade_mode;
    if (result.contains("build") && result["build"].is_number_integer()) session->info.build = result["build"].get<int64_t>();
  } catch (const Error&) {
    log("Lien terminal: appairage refuse, compte mal decrit");
    return;
  }
  session->info.server_offset = answer.server_offset.value_or(0);
  if (session->socket.write_all(encode_request(kPairingId, "paired"), deadline) != io::Status::Ok) return;

  std::shared_ptr<Session> previous;
  {
    std::lock_guard guard(mutex_);
    previous = std::exchange(current_, session);
    session->info.session = ++sessions_;
  }
  paired_.notify_all();
  log("Lien terminal: Expert Advisor appaire (compte " + std::to_string(session->info.login) + " sur " +
      session->info.server + ")");
  if (previous) {
    {
      std::lock_guard write(previous->write_mutex);
      (void)previous->socket.write_all(encode_request(kPairingId, "replaced"), Clock::now() + std::chrono::seconds(1));
    }
    previous->socket.shutdown();
    log("Lien terminal: l'Expert Advisor precedent est remplace par le nouveau");
  }
}

std::optional<PeerInfo> LinkListener::wait_paired(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  paired_.wait_for(lock, wait, [this] { return current_ != nullptr; });
  if (!current_) return std::nullopt;
  return current_->info;
}

void LinkListener::drop(const std::shared_ptr<Session>& session) {
  {
    std::lock_guard guard(mutex_);
    if (current_ != session) return;
    current_.reset();
  }
  session->socket.shutdown();
  log("Lien terminal: Expert Advisor deconnecte");
}

CallResult LinkListener::call(std::string_view method, const std::vector<std::string>& fields,
                              std::chrono::milliseconds deadline_in) {
  std::lock_guard serial(call_mutex_);
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(mutex_);
    session = current_;
  }
  if (!session) return kNoConnection;
  const Clock::time_point deadline = Clock::now() + deadline_in;
  const int64_t id = ++next_id_;
  {
    std::lock_guard write(session->write_mutex);
    if (session->socket.write_all(encode_request(id, method, fields), deadline) != io::Status::Ok) {
      drop(session);
      return kNoConnection;
    }
  }
  try {
    std::string line;
    for (;;) {
      const Read read = read_line(session->socket, session->buffer, line, deadline);
      if (read == Read::Timeout) return kTimeout;
      if (read == Read::Closed) {
        drop(session);
        return kNoConnection;
      }
      Answer answer = parse_answer(line);
      if (answer.id == id) return answer;
      // An answer to an earlier call that came after its deadline: that call has already failed.
      if (answer.id < id) continue;
      drop(session);
      return kGarbage;
    }
  } catch (const Error&) {
    // A line over the limit or one that is not an answer: the peer does not speak the protocol.
    drop(session);
    return kGarbage;
  }
}

}  // namespace veltrano::link
