#pragma once
// LinkPeer: the Expert Advisor's side of the terminal link, written from docs/terminal-link.md, serving
// the calls from any MT5Terminal (the simulated terminal in the demo and the tests). It connects to
// Veltrano's port as the Expert Advisor does, checks Veltrano's proof before it executes anything,
// proves itself, then answers one request at a time.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
  // The protocol version it announces in its hello (1 plays an older Expert Advisor).
  int version = 2;
  // UTC milliseconds since the epoch, against which version 2 deadlines are checked; the system clock
  // when unset.
  std::function<int64_t()> now_ms;
  // Faults of tests, given each request line: execute it and never answer; or execute it, then call
  // before_answer (which may wait) and answer after.
  std::function<bool(const std::string& request)> drop_answer;
  std::function<void(const std::string& request)> before_answer;
  // Version 2: whether it offers copy_closed_rates_after at pairing (false plays an Expert Advisor of
  // version 2 from before it, which is never asked it).
  bool closed_rates = true;
  // Version 2: trade events (positions opened, closed, stop or target changed) as the terminal reports
  // them, and the new ticks of tick_symbol when set; looked for every event_poll while idle.
  bool events = true;
  std::string tick_symbol;
  std::chrono::milliseconds event_poll{20};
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
  // The number of requests executed since construction (each request of a batch counts).
  int executed() const { return executed_; }
  // The number of request lines received after pairing: the link's round trips.
  int lines_received() const { return lines_; }

  // The answer line (with its line feed) to one request line of version 1 (without its line feed), as
  // the document fixes it.
  std::string answer(const std::string& request_line);

 private:
  void say(const std::string& line) const;
  // The answer to one request of version-1 shape (id, method, arguments), its id left out when `with_id`
  // is false (a member of a batch).
  nlohmann::ordered_json answer_fields(const std::vector<std::string>& fields, bool with_id);
  // The answer line to a request line in the agreed version; empty when the answer is to be dropped.
  std::string serve_line(const std::string& line, int version);
  // The event lines for what changed on the terminal since the last look.
  std::vector<std::string> events_since();
  // The newest deal that closed part or all of `position`, as history_deals_get writes it (null: none).
  nlohmann::ordered_json closing_deal(int64_t position, int64_t offset);

  struct Known {
    double sl = 0, tp = 0, volume = 0;
  };
  std::map<int64_t, Known> known_positions_;
  int version_ = 1;  // agreed at the pairing: an Expert Advisor of version 1 knows no order reads
  std::string last_tick_;

  mt5::MT5Terminal& terminal_;
  PeerOptions options_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> executed_{0};
  std::atomic<int> lines_{0};
  std::mutex socket_mutex_;
  io::Socket* current_ = nullptr;  // the connected socket, shut down by stop(); guarded by socket_mutex_
  std::thread thread_;
};

}  // namespace veltrano::link
