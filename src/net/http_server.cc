// The serving thread owns every connection and touches sockets only when poll says they are ready;
// workers see a parsed request and give back the bytes of its answer. Nothing a client does (send
// slowly, send too much, never read) can hold a worker, and each connection's wait has a deadline.
#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace veltrano::net {

// Named, not anonymous: HttpServer::State holds these.
namespace serving {

constexpr double kForever = std::numeric_limits<double>::infinity();

enum class Phase {
  reading,   // waiting for (the rest of) a request
  handling,  // a worker has the request
  writing,   // the answer is being written
  draining,  // answered and half-closed: unread input is discarded until the client closes
};

struct Connection {
  Socket socket;
  Phase phase = Phase::reading;
  std::string in;        // received and not yet consumed: the start of the next request
  std::string out;       // the answer being written
  std::size_t out_done = 0;
  bool close_after_write = false;
  std::uint64_t answered = 0;      // requests answered on this connection
  double waiting_since = 0.0;      // monotonic: when the connection began to wait for its current request
  double write_until = kForever;   // monotonic: writing, and draining
};

struct Job {
  std::uint64_t id = 0;
  NativeSocket socket = kNoSocket;  // the connection's, still owned by the serving thread
  HttpRequest request;
};

struct Answer {
  std::uint64_t id = 0;
  std::string bytes;
  std::size_t written = 0;  // already sent by the worker
  bool close = false;
};

// Bytes read from one connection per turn, so that one fast sender cannot starve the others.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerTurn = 8;
constexpr int kAcceptsPerTurn = 64;
// Closing a socket with unread input makes the system reset the connection, and a reset can destroy the
// answer before the client has read it (a 413 to a client still sending its body). So a closing
// connection reads and drops what comes, for this long at most, before it is closed.
constexpr double kDrainSeconds = 2.0;
// Out of handles with no spare one left, the listener is left out of the poll this long.
constexpr double kAcceptPauseSeconds = 0.1;

double seconds_of(std::chrono::milliseconds wait) { return std::chrono::duration<double>(wait).count(); }

// Which connection to close first when too many are open; nullopt: never this one. Lower goes first.
struct EvictionRank {
  int group = 0;             // 0: an incomplete request (or none yet), 1: idle between two requests
  std::size_t progress = 0;  // bytes of the request received so far
  double since = 0.0;        // waiting since
  auto operator<=>(const EvictionRank&) const = default;
};

std::optional<EvictionRank> eviction_rank(const Connection& c) {
  if (c.phase != Phase::reading) return std::nullopt;  // a call in progress, or its answer
  if (c.in.empty() && c.answered > 0) return EvictionRank{1, 0, c.waiting_since};
  return EvictionRank{0, c.in.size(), c.waiting_since};
}

}  // namespace serving

using namespace serving;

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;
  const veltrano::Clock* clock = &veltrano::system_clock();
  Listener listener;
  HandleReserve reserve;
  Waker waker;
  std::thread serving;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards jobs, answers and workers_stop
  std::condition_variable job_ready;
  std::deque<Job> jobs;
  std::deque<Answer> answers;
  bool workers_stop = false;

  // Serving thread only. Ordered by id, which is the order of arrival.
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t next_id = 1;
  double accept_paused_until = 0.0;

  std::atomic<std::uint64_t> turns{0};
  std::atomic<std::uint64_t> open_connections{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> handle_drops{0};
  std::atomic<std::uint64_t> poll_failures{0};

  double now() const { return clock->monotonic(); }

  HttpResponse refusal(int status, const std::string& message) const {
    if (options.refusal) return options.refusal(status, message);
    HttpResponse response;
    response.status = status;
    response.body = message;
    return response;
  }

  double deadline_of(const Connection& c) const {
    switch (c.phase) {
      case Phase::reading:
        return c.waiting_since + seconds_of(c.in.empty() ? std::min(options.idle_timeout, options.request_timeout)
                                                         : options.request_timeout);
      case Phase::writing:
      case Phase::draining:
        return c.write_until;
      case Phase::handling:
        break;
    }
    return kForever;
  }

  // The poll's deadline for a monotonic instant of the injected clock.
  Deadline poll_deadline(double next) const {
    if (!std::isfinite(next)) return kNoDeadline;
    const double left = std::clamp(next - now(), 0.0, 3600.0);
    return deadline_in(std::chrono::ceil<net::Clock::duration>(std::chrono::duration<double>(left)));
  }

  void serve_loop();
  void work_loop();
  void accept_all();
  void out_of_handles();
  void make_room();
  void take_answers();
  void on_readable(std::uint64_t id, Connection& c);
  void on_writable(std::uint64_t id, Connection& c);
  void drain(std::uint64_t id, Connection& c);
  void try_parse(std::uint64_t id, Connection& c);
  void start_writing(Connection& c, std::string bytes, bool close);
  void expire(double now);
};

std::string serialize_response(const HttpResponse& response, AfterAnswer after, bool head_only) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + http_reason(response.status) + "\r\n";
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  if (after == AfterAnswer::close) text += "Connection: close\r\n";
  // An HTTP/1.0 client closes after the answer unless told the connection stays.
  if (after == AfterAnswer::keep_open_1_0) text += "Connection: keep-alive\r\n";
  text += "\r\n";
  if (!head_only) text += response.body;
  return text;
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
  if (state_->options.clock != nullptr) state_->clock = state_->options.clock;
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return state_->listener.port(); }

void HttpServer::wake() { state_->waker.wake(); }

HttpServerStats HttpServer::stats() const {
  const State& s = *state_;
  return HttpServerStats{s.turns.load(), s.open_connections.load(), s.bytes_received.load(), s.handle_drops.load(),
                         s.poll_failures.load()};
}

void HttpServer::start() {
  State& s = *state_;
  s.listener = Listener::bind_loopback(s.options.port);
  s.stopping = false;
  s.workers_stop = false;
  const int workers = std::max(1, s.options.workers);
  for (int i = 0; i < workers; ++i) s.workers.emplace_back([&s] { s.work_loop(); });
  s.serving = std::thread([&s] { s.serve_loop(); });
}

void HttpServer::stop() {
  State& s = *state_;
  if (s.serving.joinable()) {
    s.stopping = true;
    s.waker.wake();
    s.serving.join();
  }
  {
    std::lock_guard lock(s.mutex);
    s.workers_stop = true;
  }
  s.job_ready.notify_all();
  for (std::thread& worker : s.workers) worker.join();
  s.workers.clear();
  s.connections.clear();
  std::lock_guard lock(s.mutex);
  s.jobs.clear();
  s.answers.clear();
}

void HttpServer::State::work_loop() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mutex);
      job_ready.wait(lock, [this] { return workers_stop || !jobs.empty(); });
      if (workers_stop) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    HttpResponse response;
    try {
      response = handler(job.request);
    } catch (...) {
      // A handler's failure is this request's, never the server's.
      response = refusal(500, "Erreur interne du serveur");
    }
    const bool close = !job.request.keep_alive;
    AfterAnswer after = AfterAnswer::keep_open;
    if (close) {
      after = AfterAnswer::close;
    } else if (job.request.minor_version == 0) {
      after = AfterAnswer::keep_open_1_0;
    }
    Answer answer{job.id, serialize_response(response, after, job.request.method == "HEAD"), 0, close};
    // While a worker has the request the serving thread leaves the socket alone, so the worker may send
    // the answer itself: most answers fit the socket's buffer and reach the client a thread switch
    // sooner. What does not fit is left to the serving thread, which never blocks on it.
    Socket borrowed(job.socket);
    const IoResult sent = write_some(borrowed, answer.bytes);
    borrowed.release();
    if (sent.status == IoStatus::ok) answer.written = sent.bytes;
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
    }
    waker.wake();
  }
}

void HttpServer::State::serve_loop() {
  std::vector<PollItem> items;
  std::vector<std::uint64_t> ids;
  while (!stopping) {
    items.clear();
    ids.clear();
    items.push_back(waker.item());
    double next = kForever;
    const bool accepting = now() >= accept_paused_until;
    if (!accepting) next = accept_paused_until;
    items.push_back(PollItem{accepting ? listener.native() : kNoSocket, true, false});
    for (auto& [id, c] : connections) {
      next = std::min(next, deadline_of(c));
      if (c.phase == Phase::handling) continue;
      items.push_back(PollItem{c.socket.native(), c.phase != Phase::writing, c.phase == Phase::writing});
      ids.push_back(id);
    }
    if (poll(items, poll_deadline(next)) < 0) ++poll_failures;
    ++turns;
    if (stopping) break;
    if (items[0].readable) {
      waker.drain();
      take_answers();
    }
    if (items[1].readable) accept_all();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const PollItem& item = items[i + 2];
      auto it = connections.find(ids[i]);
      if (it == connections.end()) continue;
      if (item.readable && it->second.phase == Phase::reading) {
        on_readable(ids[i], it->second);
      } else if (item.readable && it->second.phase == Phase::draining) {
        drain(ids[i], it->second);
      } else if ((item.writable || item.failed) && it->second.phase == Phase::writing) {
        on_writable(ids[i], it->second);
      }
    }
    expire(now());
    open_connections = connections.size();
  }
  // The connections stay until the workers have stopped: a worker may still be writing to one.
  listener.close();
}

void HttpServer::State::accept_all() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    bool no_handle = false;
    Socket socket = listener.accept(&no_handle);
    if (!socket) {
      if (no_handle) out_of_handles();
      return;
    }
    make_room();
    if (connections.size() >= std::max<std::size_t>(1, options.max_connections)) continue;  // closes it
    Connection c;
    c.socket = std::move(socket);
    c.waiting_since = now();
    connections.emplace(next_id++, std::move(c));
  }
}

void HttpServer::State::out_of_handles() {
  // The waiting connection keeps the listener ready: take it on the spare handle and close it, so that
  // its client hears at once that the server is full, and the loop waits again.
  if (reserve.release()) {
    Socket dropped = listener.accept();
    const bool taken = dropped.valid();
    if (taken) {
      write_some(dropped, serialize_response(refusal(503, "Serveur surcharge: trop de connexions ouvertes"),
                                             AfterAnswer::close));
      dropped.close();
      ++handle_drops;
    }
    reserve.refill();
    if (taken) return;
  }
  accept_paused_until = now() + kAcceptPauseSeconds;
}

void HttpServer::State::make_room() {
  if (connections.size() < std::max<std::size_t>(1, options.max_connections)) return;
  auto chosen = connections.end();
  std::optional<EvictionRank> chosen_rank;
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    const std::optional<EvictionRank> rank = eviction_rank(it->second);
    if (!rank) continue;
    // Ties go to the older connection: the map is in order of arrival.
    if (!chosen_rank || *rank < *chosen_rank) {
      chosen = it;
      chosen_rank = rank;
    }
  }
  if (chosen != connections.end()) connections.erase(chosen);
}

void HttpServer::State::take_answers() {
  std::deque<Answer> ready;
  {
    std::lock_guard lock(mutex);
    ready.swap(answers);
  }
  for (Answer& answer : ready) {
    auto it = connections.find(answer.id);
    if (it == connections.end()) continue;
    start_writing(it->second, std::move(answer.bytes), answer.close);
    it->second.out_done = answer.written;
    if (it->second.phase == Phase::writing) on_writable(answer.id, it->second);
  }
}

void HttpServer::State::start_writing(Connection& c, std::string bytes, bool close) {
  c.phase = Phase::writing;
  c.out = std::move(bytes);
  c.out_done = 0;
  c.close_after_write = close;
  c.write_until = now() + seconds_of(options.write_timeout);
}

void HttpServer::State::on_readable(std::uint64_t id, Connection& c) {
  char buffer[kReadChunk];
  for (int i = 0; i < kReadsPerTurn && c.phase == Phase::reading; ++i) {
    const IoResult r = read_some(c.socket, buffer);
    if (r.status == IoStatus::would_block) return;
    if (r.status != IoStatus::ok) {
      // The peer is gone (or half-closed) with no whole request left to answer.
      connections.erase(id);
      return;
    }
    c.in.append(buffer, r.bytes);
    bytes_received += r.bytes;
    try_parse(id, c);
  }
}

void HttpServer::State::try_parse(std::uint64_t id, Connection& c) {
  HttpRequest request;
  const ParseResult result = parse_http_request(c.in, options.limits, request);
  switch (result.status) {
    case ParseStatus::incomplete:
      return;
    case ParseStatus::refused:
      // What follows a refused request cannot be trusted to start a new one: answer and close.
      c.in.clear();
      start_writing(c, serialize_response(refusal(result.http_status, result.message), AfterAnswer::close), true);
      return;
    case ParseStatus::complete:
      break;
  }
  c.in.erase(0, result.consumed);
  c.phase = Phase::handling;
  {
    std::lock_guard lock(mutex);
    jobs.push_back(Job{id, c.socket.native(), std::move(request)});
  }
  job_ready.notify_one();
}

void HttpServer::State::on_writable(std::uint64_t id, Connection& c) {
  while (c.out_done < c.out.size()) {
    const IoResult r = write_some(c.socket, std::span<const char>(c.out.data() + c.out_done, c.out.size() - c.out_done));
    if (r.status == IoStatus::would_block) return;
    if (r.status != IoStatus::ok) {
      connections.erase(id);
      return;
    }
    c.out_done += r.bytes;
  }
  if (c.close_after_write) {
    // Half-close first, so that the client reads the whole answer before it sees the end.
    shutdown_send(c.socket);
    c.phase = Phase::draining;
    c.out.clear();
    c.write_until = now() + kDrainSeconds;
    drain(id, c);
    return;
  }
  c.out.clear();
  c.out_done = 0;
  c.phase = Phase::reading;
  ++c.answered;
  c.waiting_since = now();
  // A request that came right behind the previous one is already here.
  if (!c.in.empty()) try_parse(id, c);
}

void HttpServer::State::drain(std::uint64_t id, Connection& c) {
  char buffer[kReadChunk];
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const IoResult r = read_some(c.socket, buffer);
    if (r.status == IoStatus::would_block) return;
    if (r.status != IoStatus::ok) {
      connections.erase(id);  // the client closed: the answer was read
      return;
    }
  }
  // Still sending: more next turn, until the drain time ends.
}

void HttpServer::State::expire(double now) {
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& c = it->second;
    if (now < deadline_of(c)) {
      ++it;
      continue;
    }
    if (c.phase == Phase::reading && !c.in.empty()) {
      c.in.clear();
      start_writing(c, serialize_response(refusal(408, "Requete trop lente: delai depasse"), AfterAnswer::close),
                    true);
      const std::uint64_t id = it->first;
      ++it;
      on_writable(id, c);  // may erase c, never another entry
      continue;
    }
    it = connections.erase(it);
  }
}

}  // namespace veltrano::net
