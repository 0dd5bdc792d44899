#pragma once
// LinkPeer: the Expert Advisor's side of the terminal link, written from docs/terminal-link.md, serving
// the calls from any MT5Terminal (the simulated terminal in the demo and the tests). It connects to
// Veltrano's port as the Expert Advisor does, checks Veltrano's proof before it executes anything,
// proves itself, then answers one request at a time.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gateways/mt5/terminal.h"
#include "terminal_link/socket_io.h"

namespace veltrano::link {

struct PeerOptions {
  int port = 17015;
  std::string token;
  // Added before every answer, as a terminal's timer adds it.
  std::chrono::milliseconds latency{0};
  // Trade-server time minus UTC: the terminal's records are shifted by it, as a real broker's are.
  int64_t server_offset = 0;
  // Pause between two connection attempts.
  std::chrono::milliseconds retry{200};
  // The pairing nonce; random when unset (tests fix it to replay a transcript).
  std::function<std::string()> nonce;
  // Extra delay before the answer to one request line (tests of late answers).
  std::function<std::chrono::milliseconds(const std::string& request)> delay;
  // Sees every line the peer sends ('<') or receives ('>'), without its line feed (tests record with it).
  std::function<void(char direction, const std::string& line)> tap;
  // Where the peer says what happens; silent when unset.
  std::function<void(const std::string&)> log;
};

class LinkPeer {
 public:
  // The terminal must outlive the peer; it is called from the peer's thread.
  LinkPeer(mt5::MT5Terminal& terminal, PeerOptions options);
  ~LinkPeer();
  LinkPeer(const LinkPeer&) = delete;
  LinkPeer& operator=(const LinkPeer&) = delete;

  enum class End { Stopped, Replaced, RefusedVeltrano, Closed, NoListener };

  // One connection: pair, then serve until it ends.
  End serve_once();
  // Connects again after every end except Stopped, Replaced and RefusedVeltrano (an impostor holds the
  // port: nothing is served to it, and the user is told).
  End run();
  // run() on a thread of its own; stop() ends it.
  void start();
  void stop();
  // The number of requests executed since construction.
  int executed() const { return executed_; }

  // The answer line (with its line feed) to one request line (without it), as the document fixes it.
  std::string answer(const std::string& request_line);

 private:
  void say(const std::string& line) const;

  mt5::MT5Terminal& terminal_;
  PeerOptions options_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> executed_{0};
  std::mutex socket_mutex_;
  io::Socket* current_ = nullptr;  // the connected socket, shut down by stop(); guarded by socket_mutex_
  std::thread thread_;
};

}  // namespace veltrano::link
