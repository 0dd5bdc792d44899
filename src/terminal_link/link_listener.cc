// Pairing runs on one thread for every connection at once: it waits on all of them together and only
// ever moves each as far as the bytes that arrived allow, so a connection that stays silent, sends half
// a line or reconnects in a loop costs the others nothing. What a silent crowd can take is bounded: each
// connection has a short deadline for its hello, and past the cap the oldest connection still without a
// hello makes room (one whose hello came is never dropped for another).
//
// Once paired, a connection's lines are read by a thread of its own, so an answer that comes after its
// call gave up is still read: it settles what that call did instead of being thrown away, and the
// Expert Advisor's own event lines arrive while no call is in flight.
#include "terminal_link/link_listener.h"

#include <algorithm>
#include <iostream>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_bounded.h"
#include "terminal_link/framing.h"
#include "terminal_link/pairing.h"

namespace veltrano::link {

using Clock = net::Clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Pairing lines are a few hundred bytes: a connection that sends more before pairing is refused.
constexpr size_t kPairingLineLimit = 4096;
constexpr size_t kAcceptsPerTurn = 64;
constexpr size_t kLateKept = 256;
constexpr auto kPairingWrite = std::chrono::milliseconds(100);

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

const char* refusal_name(const std::string& kind) {
  if (kind == "silent") return "sans accueil";
  if (kind == "cap") return "appairages trop nombreux";
  if (kind == "closed") return "fermees en cours d'appairage";
  if (kind == "proof") return "preuve invalide";
  return "accueil ou reponse invalide";
}

}  // namespace

struct LinkListener::Pending {
  explicit Pending(net::Socket s) : socket(std::move(s)), buffer(kPairingLineLimit) {}
  net::Socket socket;
  LineBuffer buffer;
  bool hello_seen = false;
  Clock::time_point deadline;
  std::string expert_nonce;
  std::string nonce;
  int expert_version = 0;
  int version = 0;
};

struct LinkListener::Session {
  explicit Session(net::Socket s) : socket(std::move(s)) {}
  io::Socket socket;
  PeerInfo info;
  LineBuffer buffer;  // its reading thread's alone
  std::mutex write_mutex;  // the calling thread and the reading thread (for "replaced") both write
  std::atomic<bool> replaced{false};
  std::atomic<bool> done{false};  // the reading thread has ended
  std::thread reader;
  // Guarded by the listener's mutex_:
  int64_t awaited = 0;            // the id the call in flight waits for
  std::optional<Answer> answer;   // its answer, once read
  bool garbage = false;           // the peer broke the protocol
  bool closed = false;
  std::set<int64_t> late_ids;     // calls that gave up and may still be answered here
};

LinkListener::LinkListener(LinkListenerOptions options) : options_(std::move(options)) {
  if (!is_hex(options_.token, kTokenHexDigits)) throw Error("Jeton d'appairage du lien terminal invalide");
  try {
    listener_ = net::Listener::bind_loopback(options_.port);
  } catch (const Error& e) {
    throw Error(std::string(e.what()) +
                ": le lien terminal ne peut pas ecouter (un autre Veltrano tourne-t-il deja ? sinon choisissez un "
                "autre port avec VELTRANO_MT5_TERMINAL=link:PORT, et le meme dans l'Expert Advisor)");
  }
  port_ = listener_.port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

LinkListener::~LinkListener() {
  stopping_ = true;
  waker_.wake();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard guard(mutex_);
    for (const auto& session : sessions_) session->socket.shutdown();
    current_.reset();
  }
  prune_sessions(true);
}

void LinkListener::log(const std::string& line) const {
  if (options_.log) options_.log(line);
  else std::cerr << line << std::endl;
}

int64_t LinkListener::wall_ms() const {
  if (options_.wall_ms) return options_.wall_ms();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- pairing ----

void LinkListener::accept_loop() {
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<net::PollItem> items;
  while (!stopping_) {
    items.clear();
    items.push_back(waker_.item());
    items.push_back(net::PollItem{listener_.native(), true, false});
    Clock::time_point wake = Clock::time_point::max();
    for (const auto& p : pending) {
      items.push_back(net::PollItem{p->socket.native(), true, false});
      wake = std::min(wake, p->deadline);
    }
    if (!suppressed_.empty()) wake = std::min(wake, period_end_);
    net::poll(items, wake);
    if (stopping_) break;
    if (items[0].readable) waker_.drain();
    // What arrived first, then the new connections, so that a hello already read counts before the cap
    // picks whom to drop.
    std::vector<std::unique_ptr<Pending>> still;
    still.reserve(pending.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!items[2 + i].readable || service(*pending[i])) still.push_back(std::move(pending[i]));
    }
    pending = std::move(still);
    if (items[1].readable) {
      for (size_t k = 0; k < kAcceptsPerTurn; ++k) {
        net::Socket socket = listener_.accept();
        if (!socket) break;
        admit(std::move(socket), pending);
      }
    }
    const Clock::time_point now = Clock::now();
    std::erase_if(pending, [&](const std::unique_ptr<Pending>& p) {
      if (p->deadline > now) return false;
      if (p->hello_seen) refuse("proof", "pas de preuve de l'Expert Advisor dans le delai");
      else refuse("silent", "aucun message d'accueil dans le delai");
      return true;
    });
    prune_sessions(false);
    flush_refusals(false);
  }
  flush_refusals(true);
}

void LinkListener::admit(net::Socket socket, std::vector<std::unique_ptr<Pending>>& pending) {
  const size_t cap = std::max<size_t>(options_.pairing_cap, 1);
  while (pending.size() >= cap) {
    // The oldest connection still without a hello makes room. Its hello may be arriving just now: it is
    // read first, and a connection whose hello came is kept.
    const auto silent = std::find_if(pending.begin(), pending.end(), [](const auto& p) { return !p->hello_seen; });
    if (silent == pending.end()) {
      refuse("cap", "trop d'appairages en cours, nouvelle connexion fermee");
      return;
    }
    if (!service(**silent)) {
      pending.erase(silent);
      continue;
    }
    if ((*silent)->hello_seen) continue;
    pending.erase(silent);
    refuse("cap", "trop d'appairages en cours, la plus ancienne connexion sans accueil est fermee");
  }
  auto p = std::make_unique<Pending>(std::move(socket));
  p->deadline = Clock::now() + options_.hello_deadline;
  pending.push_back(std::move(p));
}

bool LinkListener::service(Pending& p) {
  char chunk[4096];
  for (;;) {
    const net::IoResult r = net::read_some(p.socket, std::span<char>(chunk, sizeof chunk));
    if (r.status == net::IoStatus::ok) {
      p.buffer.append(std::string_view(chunk, r.bytes));
      if (r.bytes < sizeof chunk) break;
      continue;
    }
    if (r.status == net::IoStatus::would_block) break;
    // Closed before pairing: lines already in the buffer still count (a refusal of the proof closes).
    try {
      while (auto line = p.buffer.next()) {
        if (!on_line(p, *line)) return false;
      }
    } catch (const LineTooLong&) {
    }
    if (p.hello_seen) refuse("closed", "l'Expert Advisor a refuse la preuve de Veltrano (jeton different?)");
    else refuse("closed", "connexion fermee avant le message d'accueil");
    return false;
  }
  try {
    while (auto line = p.buffer.next()) {
      if (!on_line(p, *line)) return false;
    }
  } catch (const LineTooLong&) {
    refuse("invalid", "message d'appairage trop long");
    return false;
  }
  return true;
}

bool LinkListener::on_line(Pending& p, const std::string& line) {
  if (!p.hello_seen) {
    const std::optional<Hello> hello = parse_hello(line);
    if (!hello) {
      refuse("invalid", "message d'accueil invalide");
      return false;
    }
    if (hello->version < kOldestProtocolVersion) {
      refuse("invalid", "version de protocole " + std::to_string(hello->version) + " non prise en charge (attendue: " +
                            std::to_string(kOldestProtocolVersion) + " a " + std::to_string(kProtocolVersion) + ")");
      return false;
    }
    p.expert_nonce = hello->nonce;
    p.expert_version = static_cast<int>(std::min<int64_t>(hello->version, 1 << 20));
    p.version = std::min(p.expert_version, std::max(options_.max_version, kOldestProtocolVersion));
    // Veltrano proves itself first: the Expert Advisor executes nothing for a listener that cannot.
    p.nonce = options_.nonce ? options_.nonce() : random_nonce();
    const std::string request = encode_request(
        kPairingId, "pair", {std::to_string(p.version), p.nonce, veltrano_proof(options_.token, p.expert_nonce, p.nonce)});
    if (net::write_all(p.socket, request, net::deadline_in(kPairingWrite)).status != net::IoStatus::ok) {
      refuse("closed", "l'Expert Advisor a ferme la connexion pendant l'appairage");
      return false;
    }
    p.hello_seen = true;
    p.deadline = Clock::now() + options_.proof_deadline;
    return true;
  }
  Answer answer;
  try {
    answer = parse_answer(line);
  } catch (const Error&) {
    refuse("invalid", "reponse d'appairage invalide");
    return false;
  }
  const nlohmann::json& result = answer.result;
  const bool shaped = answer.id == kPairingId && answer.ok && result.is_object() && result.contains("proof") &&
                      result["proof"].is_string();
  if (!shaped || !proofs_equal(expert_proof(options_.token, p.nonce, p.expert_nonce), result["proof"].get<std::string>())) {
    refuse("proof", "preuve de l'Expert Advisor invalide (jeton different?)");
    return false;
  }
  promote(p, answer);
  return false;
}

void LinkListener::promote(Pending& p, const Answer& answer) {
  const nlohmann::json& result = answer.result;
  PeerInfo info;
  try {
    const mt5::AccountInfo account = account_from_json(result);
    info.login = account.login;
    info.server = account.server;
    info.trade_mode = account.trade_mode;
    if (result.contains("build") && result["build"].is_number_integer()) info.build = result["build"].get<int64_t>();
  } catch (const Error&) {
    refuse("invalid", "compte mal decrit");
    return;
  }
  // Version 1 has no later methods, whatever the pairing answer says.
  if (p.version >= 2 && result.contains("offers") && !result["offers"].is_null()) {
    const nlohmann::json& offers = result["offers"];
    if (!offers.is_array() || !std::all_of(offers.begin(), offers.end(), [](const nlohmann::json& m) { return m.is_string(); })) {
      refuse("invalid", "methodes offertes mal decrites (\"offers\")");
      return;
    }
    for (const nlohmann::json& m : offers) info.offers.push_back(m.get<std::string>());
  }
  info.server_offset = answer.server_offset.value_or(0);
  info.version = p.version;
  info.expert_version = p.expert_version;
  if (net::write_all(p.socket, encode_request(kPairingId, "paired"), net::deadline_in(kPairingWrite)).status !=
      net::IoStatus::ok) {
    refuse("closed", "l'Expert Advisor a ferme la connexion pendant l'appairage");
    return;
  }
  const std::string rest = p.buffer.take_rest();
  auto session = std::make_shared<Session>(std::move(p.socket));
  session->buffer.append(rest);
  std::shared_ptr<Session> previous;
  {
    std::lock_guard guard(mutex_);
    info.session = ++pairings_;
    session->info = info;
    previous = std::exchange(current_, session);
    sessions_.push_back(session);
    session->reader = std::thread([this, session] { read_loop(session); });
  }
  last_contact_ms_ = wall_ms();
  changed_.notify_all();
  log("Lien terminal: Expert Advisor appaire (compte " + std::to_string(info.login) + " sur " + info.server +
      ", protocole " + std::to_string(info.version) + ")");
  if (previous) {
    // Told and closed by its own reading thread, so that a connection slow to take the line delays no one.
    previous->replaced = true;
    previous->socket.interrupt();
    log("Lien terminal: l'Expert Advisor precedent est remplace par le nouveau");
  }
}

void LinkListener::refuse(const std::string& kind, const std::string& line) {
  ++refused_;
  const Clock::time_point now = Clock::now();
  if (now >= period_end_) {
    flush_refusals(true);
    period_end_ = now + options_.refusal_log_period;
  }
  // The first refusal of each kind in a period is said at once (a wrong token shows immediately); the
  // others are counted into one line at the period's end.
  if (said_this_period_.insert(kind).second) {
    log("Lien terminal: appairage refuse, " + line);
    return;
  }
  ++suppressed_[kind];
}

void LinkListener::flush_refusals(bool force) {
  if (suppressed_.empty()) {
    if (force || Clock::now() >= period_end_) said_this_period_.clear();
    return;
  }
  if (!force && Clock::now() < period_end_) return;
  uint64_t total = 0;
  std::string detail;
  for (const auto& [kind, count] : suppressed_) {
    total += count;
    if (!detail.empty()) detail += ", ";
    detail += std::string(refusal_name(kind)) + ": " + std::to_string(count);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.refusal_log_period).count();
  log("Lien terminal: " + std::to_string(total) + " autre(s) connexion(s) refusee(s) en " +
      std::to_string(std::max<int64_t>(seconds, 1)) + " s (" + detail + ")");
  suppressed_.clear();
  said_this_period_.clear();
  period_end_ = Clock::now() + options_.refusal_log_period;
}

// ---- paired connections ----

void LinkListener::read_loop(const std::shared_ptr<Session>& session) {
  std::string chunk;
  // An answer or event line; false when the line breaks the protocol.
  auto take = [&](const std::string& line) {
    last_contact_ms_ = wall_ms();
    if (is_event_line(line)) {
      Event event;
      try {
        event = parse_event(line);
      } catch (const Error&) {
        return false;
      }
      std::lock_guard calling(handler_mutex_);
      for (const auto& [id, handler] : handlers_) handler(event);
      return true;
    }
    Answer answer;
    try {
      answer = parse_answer(line);
    } catch (const Error&) {
      return false;
    }
    std::lock_guard guard(mutex_);
    if (answer.id != 0 && answer.id == session->awaited && !session->answer) {
      session->answer = std::move(answer);
    } else if (session->late_ids.erase(answer.id) > 0) {
      late_[answer.id] = std::move(answer);
    } else {
      return false;  // an id never asked, or answered twice
    }
    changed_.notify_all();
    return true;
  };
  bool broken = false;
  while (!broken) {
    try {
      while (auto line = session->buffer.next()) {
        if (!take(*line)) {
          broken = true;
          break;
        }
      }
    } catch (const LineTooLong&) {
      broken = true;
    }
    if (broken) break;
    const io::Status status = session->socket.read_some(chunk, kReadChunk, net::kNoDeadline);
    if (status == io::Status::Woken) {
      if (!session->replaced) continue;
      std::lock_guard write(session->write_mutex);
      (void)session->socket.write_all(encode_request(kPairingId, "replaced"), net::deadline_in(std::chrono::seconds(1)));
      break;
    }
    if (status != io::Status::Ok) break;
    session->buffer.append(chunk);
  }
  if (broken) {
    std::lock_guard guard(mutex_);
    session->garbage = true;
  }
  close_session(session);
  session->done = true;
  waker_.wake();  // the accepting thread joins it
}

void LinkListener::close_session(const std::shared_ptr<Session>& session) {
  bool was_current = false;
  {
    std::lock_guard guard(mutex_);
    session->closed = true;
    if (current_ == session) {
      current_.reset();
      was_current = true;
    }
    for (const int64_t id : session->late_ids) {
      late_.erase(id);
      lost_.insert(id);
    }
    session->late_ids.clear();
  }
  changed_.notify_all();
  session->socket.shutdown();
  if (was_current && !stopping_) log("Lien terminal: Expert Advisor deconnecte");
}

void LinkListener::prune_sessions(bool all) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard guard(mutex_);
    std::erase_if(sessions_, [&](const std::shared_ptr<Session>& s) {
      if (!all && !s->done) return false;
      ended.push_back(s);
      return true;
    });
  }
  for (const auto& s : ended) {
    if (s->reader.joinable()) s->reader.join();
  }
}

std::optional<PeerInfo> LinkListener::wait_paired(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return current_ != nullptr; });
  if (!current_) return std::nullopt;
  return current_->info;
}

CallResult LinkListener::exchange(
    const std::function<std::string(const Session&, int64_t id, int64_t deadline_ms)>& encode,
    std::chrono::milliseconds deadline_in, CallTrace* trace) {
  std::lock_guard serial(call_mutex_);
  if (trace) *trace = {};
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(mutex_);
    session = current_;
  }
  if (!session) return kNoConnection;
  const Clock::time_point deadline = Clock::now() + deadline_in;
  const int64_t id = ++next_id_;
  const std::string line = encode(*session, id, wall_ms() + deadline_in.count());
  if (line.empty()) return mt5::LastError{mt5::RES_E_UNSUPPORTED, "Terminal: Unsupported"};
  {
    std::lock_guard guard(mutex_);
    session->awaited = id;
    session->answer.reset();
  }
  if (trace) trace->id = id;
  {
    std::lock_guard write(session->write_mutex);
    if (session->socket.write_all(line, deadline) != io::Status::Ok) {
      // A line cut short is never executed; the connection cannot carry another one.
      session->socket.shutdown();
      return kNoConnection;
    }
  }
  if (trace) trace->sent = true;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return session->answer.has_value() || session->closed; });
  session->awaited = 0;
  if (session->answer) {
    Answer answer = std::move(*session->answer);
    session->answer.reset();
    return answer;
  }
  if (session->garbage) return kGarbage;
  if (session->closed) return kNoConnection;
  session->late_ids.insert(id);
  late_[id] = std::nullopt;
  // Late answers nobody asks for (reads) are kept for a while only.
  while (late_.size() > kLateKept) late_.erase(late_.begin());
  while (lost_.size() > kLateKept) lost_.erase(lost_.begin());
  return kTimeout;
}

CallResult LinkListener::call(std::string_view method, const std::vector<std::string>& fields,
                              std::chrono::milliseconds deadline, CallTrace* trace) {
  return exchange(
      [&](const Session& s, int64_t id, int64_t deadline_ms) {
        return s.info.version >= 2 ? encode_request_v2(id, deadline_ms, method, fields)
                                   : encode_request(id, method, fields);
      },
      deadline, trace);
}

CallResult LinkListener::call_batch(const std::vector<Request>& requests, std::chrono::milliseconds deadline,
                                    CallTrace* trace) {
  return exchange(
      [&](const Session& s, int64_t id, int64_t deadline_ms) {
        return s.info.version >= 2 ? encode_batch(id, deadline_ms, requests) : std::string();
      },
      deadline, trace);
}

LateState LinkListener::late_answer(int64_t id, Answer* answer) {
  std::lock_guard guard(mutex_);
  if (const auto it = late_.find(id); it != late_.end()) {
    if (!it->second) return LateState::Waiting;
    if (answer) *answer = std::move(*it->second);
    late_.erase(it);
    return LateState::Answered;
  }
  lost_.erase(id);
  return LateState::Lost;
}

LateState LinkListener::wait_late(int64_t id, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  auto state = [&] {
    const auto it = late_.find(id);
    if (it == late_.end()) return LateState::Lost;
    return it->second ? LateState::Answered : LateState::Waiting;
  };
  changed_.wait_for(lock, wait, [&] { return state() != LateState::Waiting; });
  return state();
}

uint64_t LinkListener::subscribe(std::function<void(const Event&)> handler) {
  std::lock_guard guard(handler_mutex_);
  handlers_[++next_handler_] = std::move(handler);
  return next_handler_;
}

void LinkListener::unsubscribe(uint64_t subscription) {
  // Taken while handlers run, so that no handler is running once this returns.
  std::lock_guard guard(handler_mutex_);
  handlers_.erase(subscription);
}

}  // namespace veltrano::link
