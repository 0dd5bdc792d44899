// The serving thread owns every connection and touches sockets only when poll says they are ready;
// workers see a parsed request and give back the bytes of its answer. Nothing a client does (send
// slowly, send too much, never read) can hold a worker, and each connection's wait has a deadline.
#include "net/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace veltrano::net {

// Named, not anonymous: HttpServer::State holds these.
namespace serving {

enum class Phase {
  reading,   // waiting for (the rest of) a request
  handling,  // a worker has the request
  writing,   // the answer is being written
  draining,  // answered and half-closed: unread input is discarded until the client closes
};

struct Connection {
  Socket socket;
  Phase phase = Phase::reading;
  std::string in;        // received and not yet consumed
  std::string out;       // the answer being written
  std::size_t out_done = 0;
  bool close_after_write = false;
  Clock::time_point waiting_since;  // when the connection began to wait for its current request
  Clock::time_point last_activity;  // for choosing which connection to drop when too many are open
  Deadline write_until = kNoDeadline;  // writing, and draining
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
constexpr std::chrono::seconds kDrainTime{2};

}  // namespace serving

using namespace serving;

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;
  Listener listener;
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

  HttpResponse refusal(int status, const std::string& message) const {
    if (options.refusal) return options.refusal(status, message);
    HttpResponse response;
    response.status = status;
    response.body = message;
    return response;
  }

  Deadline deadline_of(const Connection& c) const {
    switch (c.phase) {
      case Phase::reading:
        return c.waiting_since + (c.in.empty() ? std::min(options.idle_timeout, options.request_timeout)
                                               : options.request_timeout);
      case Phase::writing:
      case Phase::draining:
        return c.write_until;
      case Phase::handling:
        break;
    }
    return kNoDeadline;
  }

  void serve_loop();
  void work_loop();
  void accept_all();
  void make_room();
  void take_answers();
  void on_readable(std::uint64_t id, Connection& c);
  void on_writable(std::uint64_t id, Connection& c);
  void drain(std::uint64_t id, Connection& c);
  void try_parse(std::uint64_t id, Connection& c);
  void start_writing(Connection& c, std::string bytes, bool close);
  void expire(Clock::time_point now);
};

std::string serialize_response(const HttpResponse& response, bool close) {
  std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + http_reason(response.status) + "\r\n";
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  if (close) text += "Connection: close\r\n";
  text += "\r\n";
  text += response.body;
  return text;
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
  state_->options = std::move(options);
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return state_->listener.port(); }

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
    Answer answer{job.id, serialize_response(response, !job.request.keep_alive), 0, !job.request.keep_alive};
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
    items.push_back(PollItem{listener.native(), true, false});
    Deadline next = kNoDeadline;
    for (auto& [id, c] : connections) {
      next = std::min(next, deadline_of(c));
      if (c.phase == Phase::handling) continue;
      items.push_back(PollItem{c.socket.native(), c.phase != Phase::writing, c.phase == Phase::writing});
      ids.push_back(id);
    }
    poll(items, next);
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
    expire(Clock::now());
  }
  // The connections stay until the workers have stopped: a worker may still be writing to one.
  listener.close();
}

void HttpServer::State::accept_all() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    Socket socket = listener.accept();
    if (!socket) return;
    make_room();
    if (connections.size() >= std::max<std::size_t>(1, options.max_connections)) continue;  // closes it
    Connection c;
    c.socket = std::move(socket);
    c.waiting_since = c.last_activity = Clock::now();
    connections.emplace(next_id++, std::move(c));
  }
}

void HttpServer::State::make_room() {
  if (connections.size() < std::max<std::size_t>(1, options.max_connections)) return;
  // The connection idle the longest among those waiting for a request; one being answered is kept.
  auto oldest = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it) {
    if (it->second.phase != Phase::reading) continue;
    if (oldest == connections.end() || it->second.last_activity < oldest->second.last_activity) oldest = it;
  }
  if (oldest != connections.end()) connections.erase(oldest);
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
  c.write_until = deadline_in(options.write_timeout);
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
    c.last_activity = Clock::now();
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
      start_writing(c, serialize_response(refusal(result.http_status, result.message), true), true);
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
    c.write_until = deadline_in(kDrainTime);
    drain(id, c);
    return;
  }
  c.out.clear();
  c.out_done = 0;
  c.phase = Phase::reading;
  c.waiting_since = c.last_activity = Clock::now();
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

void HttpServer::State::expire(Clock::time_point now) {
  for (auto it = connections.begin(); it != connections.end();) {
    Connection& c = it->second;
    if (now < deadline_of(c)) {
      ++it;
      continue;
    }
    if (c.phase == Phase::reading && !c.in.empty()) {
      c.in.clear();
      start_writing(c, serialize_response(refusal(408, "Requete trop lente: delai depasse"), true), true);
      const std::uint64_t id = it->first;
      ++it;
      on_writable(id, c);  // may erase c, never another entry
      continue;
    }
    it = connections.erase(it);
  }
}

}  // namespace veltrano::net
