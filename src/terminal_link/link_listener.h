#pragma once
// LinkListener: the terminal link's listening end, owned by the program (not by a gateway). It listens on
// 127.0.0.1 only, from construction to destruction, through every connect and disconnect of gateways and
// Expert Advisors. A connecting Expert Advisor is paired (docs/terminal-link.md, "Pairing"): Veltrano
// proves itself first, then checks the Expert Advisor's proof in constant time; a failed pairing closes
// the connection and is logged without secrets, at a bounded rate. A newly paired Expert Advisor
// replaces the previous one, which is told so and closed.
//
// Thread-safe. One thread of its own accepts and pairs every connection at once, none waiting for
// another; each paired connection has a thread that reads its lines (answers, late answers, events).
// Calls come from the gateway's thread and are served one at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "terminal_link/link_channel.h"
#include "terminal_link/socket_io.h"

namespace veltrano::link {

struct LinkListenerOptions {
  int port = kDefaultPort;  // 0 takes a free port (tests)
  std::string token;        // the pairing token; never logged
  // A connection's hello must come within hello_deadline of its connection, and its proof within
  // proof_deadline of Veltrano's pair line; otherwise it is closed.
  std::chrono::milliseconds hello_deadline{1000};
  std::chrono::milliseconds proof_deadline{1000};
  // Connections still pairing at once; past it the oldest one still without a hello is dropped.
  std::size_t pairing_cap = 32;
  // Refusals beyond the first of each kind are counted and logged once per period.
  std::chrono::milliseconds refusal_log_period{5000};
  // The newest protocol this listener agrees to (tests play an older program).
  int max_version = kProtocolVersion;
  // Veltrano's pairing nonce; random when unset (tests fix it to replay a transcript).
  std::function<std::string()> nonce;
  // Where pairing events go (one French line each, never a secret); standard error when unset.
  std::function<void(const std::string&)> log;
  // UTC milliseconds since the epoch, for the deadline that version 2 requests carry; the system clock
  // when unset.
  std::function<int64_t()> wall_ms;
};

class LinkListener final : public LinkChannel {
 public:
  // Opens the listening socket. Throws veltrano::Error with a French text when the port is taken or
  // cannot be opened: a start-up failure.
  explicit LinkListener(LinkListenerOptions options);
  ~LinkListener() override;
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  int port() const { return port_; }

  std::optional<PeerInfo> wait_paired(std::chrono::milliseconds wait) override;
  CallResult call(std::string_view method, const std::vector<std::string>& fields, std::chrono::milliseconds deadline,
                  CallTrace* trace = nullptr) override;
  CallResult call_batch(const std::vector<Request>& requests, std::chrono::milliseconds deadline,
                        CallTrace* trace = nullptr) override;
  LateState late_answer(int64_t id, Answer* answer) override;
  uint64_t subscribe(std::function<void(const Event&)> handler) override;
  void unsubscribe(uint64_t subscription) override;

  // Waits until call `id`'s late answer came or can no longer come (tests).
  LateState wait_late(int64_t id, std::chrono::milliseconds wait);
  // Connections refused since the start (pairing failures, drops under the cap, deadlines passed).
  uint64_t refused() const { return refused_; }
  // When an Expert Advisor last paired or sent a line (UTC milliseconds since the epoch); 0 before any.
  int64_t last_contact_ms() const { return last_contact_ms_; }

 private:
  struct Session;  // one paired connection
  struct Pending;  // one connection still pairing

  void accept_loop();
  void admit(net::Socket socket, std::vector<std::unique_ptr<Pending>>& pending);
  // Reads what `p` sent and moves its pairing on; false once it is done with (paired or refused).
  bool service(Pending& p);
  bool on_line(Pending& p, const std::string& line);
  void promote(Pending& p, const Answer& answer);
  void refuse(const std::string& kind, const std::string& line);
  void flush_refusals(bool force);
  void read_loop(const std::shared_ptr<Session>& session);
  void close_session(const std::shared_ptr<Session>& session);
  CallResult exchange(const std::function<std::string(const Session&, int64_t id, int64_t deadline_ms)>& encode,
                      std::chrono::milliseconds deadline, CallTrace* trace);
  void prune_sessions(bool all);
  void log(const std::string& line) const;
  int64_t wall_ms() const;

  LinkListenerOptions options_;
  net::Listener listener_;
  net::Waker waker_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> refused_{0};
  std::atomic<int64_t> last_contact_ms_{0};

  std::mutex mutex_;  // guards current_, sessions_, late_ and lost_
  std::condition_variable changed_;  // a pairing, a late answer, a session's end
  std::shared_ptr<Session> current_;
  std::vector<std::shared_ptr<Session>> sessions_;  // every session whose reading thread is to be joined
  uint64_t pairings_ = 0;
  // Calls that failed by their deadline on a session still open: id -> the answer once it came.
  std::map<int64_t, std::optional<Answer>> late_;
  std::set<int64_t> lost_;  // late calls whose session ended before they were answered
  std::mutex handler_mutex_;  // guards handlers_, held while they run
  std::map<uint64_t, std::function<void(const Event&)>> handlers_;
  uint64_t next_handler_ = 0;

  std::mutex call_mutex_;  // one call at a time; guards next_id_
  int64_t next_id_ = 0;

  // The refusal log, on the accepting thread only.
  std::map<std::string, uint64_t> suppressed_;
  std::set<std::string> said_this_period_;
  net::Clock::time_point period_end_{};

  std::thread acceptor_;
};

}  // namespace veltrano::link
