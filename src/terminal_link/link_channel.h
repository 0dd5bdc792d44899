#pragma once
// What the link terminal needs of the program's listener: a paired Expert Advisor to wait for, one call
// (or, in version 2, one batch) at a time to it with a deadline, the late answers of calls that gave up,
// and the Expert Advisor's own event lines. LinkListener is the real one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateways/mt5/terminal.h"
#include "terminal_link/protocol.h"

namespace veltrano::link {

// What the Expert Advisor said of its terminal when it paired.
struct PeerInfo {
  int64_t login = 0;
  std::string server;
  int trade_mode = 0;
  int64_t server_offset = 0;  // trade-server time minus UTC, seconds
  int64_t build = 0;
  uint64_t session = 0;  // counts the pairings since the program started
  int version = 1;         // the protocol agreed at pairing
  int expert_version = 1;  // the one the Expert Advisor announced in its hello
  // The methods of version 2 added after it that the Expert Advisor said at pairing it answers
  // ("offers"): an older Expert Advisor of version 2 says none and is never asked them.
  std::vector<std::string> offers;
  bool offers_method(std::string_view method) const {
    for (const std::string& m : offers) {
      if (m == method) return true;
    }
    return false;
  }
};

// An answer, or the transport's own failure in the terminal interface's terms: (-10004, "No IPC
// connection") with no paired Expert Advisor or once it is gone, (-10005, "IPC timeout") past the
// deadline, (-10002, "IPC recv failed") for an answer that breaks the protocol.
using CallResult = std::variant<Answer, mt5::LastError>;

inline const mt5::LastError kNoConnection{mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
inline const mt5::LastError kTimeout{mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
inline const mt5::LastError kGarbage{mt5::RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed"};

// What became of a call's request on the wire, for a caller that must know whether an order may have
// reached the terminal although its answer did not come back.
struct CallTrace {
  int64_t id = 0;     // the request's id (0: none was made)
  bool sent = false;  // the whole request line left; the Expert Advisor may have executed it
};

// A call that failed by its deadline: its answer may still come, and then settles what it did.
enum class LateState { Waiting, Answered, Lost };

class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  // The paired Expert Advisor, waiting up to `wait` for one.
  virtual std::optional<PeerInfo> wait_paired(std::chrono::milliseconds wait) = 0;
  // Sends one request and waits for its own answer until `deadline` has passed. Thread-safe; calls
  // are served one at a time.
  virtual CallResult call(std::string_view method, const std::vector<std::string>& fields,
                          std::chrono::milliseconds deadline, CallTrace* trace = nullptr) = 0;
  // Version 2: several requests in one line; the answer's `batch` holds one answer per request, in order.
  // With an Expert Advisor of version 1 it answers (-7, "Terminal: Unsupported") without sending.
  virtual CallResult call_batch(const std::vector<Request>& requests, std::chrono::milliseconds deadline,
                                CallTrace* trace = nullptr) = 0;
  // The late answer of call `id` once it came (handed over once), or whether it may still come.
  virtual LateState late_answer(int64_t id, Answer* answer) = 0;
  // Receives the Expert Advisor's event lines, on the listener's reading thread; the handler must be
  // quick and must not call back into the channel. Answers a number for unsubscribe.
  virtual uint64_t subscribe(std::function<void(const Event&)> handler) = 0;
  virtual void unsubscribe(uint64_t subscription) = 0;
};

}  // namespace veltrano::link
