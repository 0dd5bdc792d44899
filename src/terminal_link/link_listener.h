#pragma once
// LinkListener: the terminal link's listening end, owned by the program (not by a gateway). It listens on
// 127.0.0.1 only, from construction to destruction, through every connect and disconnect of gateways and
// Expert Advisors. A connecting Expert Advisor is paired (docs/terminal-link.md, "Pairing"): Veltrano
// proves itself first, then checks the Expert Advisor's proof in constant time; a failed pairing closes
// the connection and is logged without secrets. A newly paired Expert Advisor replaces the previous one,
// which is told so and closed.
//
// Thread-safe. One thread of its own accepts and pairs; calls come from the gateway's thread and are
// served one at a time. A late answer is dropped by its id, never given to a later call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "terminal_link/link_channel.h"
#include "terminal_link/socket_io.h"

namespace veltrano::link {

struct LinkListenerOptions {
  int port = kDefaultPort;  // 0 takes a free port (tests)
  std::string token;        // the pairing token; never logged
  std::chrono::milliseconds pairing_deadline{5000};  // a connection must pair within this
  // Veltrano's pairing nonce; random when unset (tests fix it to replay a transcript).
  std::function<std::string()> nonce;
  // Where pairing events go (one French line each, never a secret); standard error when unset.
  std::function<void(const std::string&)> log;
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
  CallResult call(std::string_view method, const std::vector<std::string>& fields,
                  std::chrono::milliseconds deadline) override;

 private:
  struct Session;  // one paired connection

  void accept_loop();
  void pair(std::unique_ptr<io::Socket> socket);
  void drop(const std::shared_ptr<Session>& session);
  void log(const std::string& line) const;

  LinkListenerOptions options_;
  std::unique_ptr<io::Listener> listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards current_ and sessions_
  std::condition_variable paired_;
  std::shared_ptr<Session> current_;
  uint64_t sessions_ = 0;

  std::mutex call_mutex_;  // one call at a time; guards next_id_ and the reading of the current session
  int64_t next_id_ = 0;

  std::thread acceptor_;
};

}  // namespace veltrano::link
