#pragma once
// What the link terminal needs of the program's listener: a paired Expert Advisor to wait for, and one
// call at a time to it with a deadline. LinkListener is the real one.
#include <chrono>
#include <cstdint>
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
};

// An answer, or the transport's own failure in the terminal interface's terms: (-10004, "No IPC
// connection") with no paired Expert Advisor or once it is gone, (-10005, "IPC timeout") past the
// deadline, (-10002, "IPC recv failed") for an answer that breaks the protocol.
using CallResult = std::variant<Answer, mt5::LastError>;

inline const mt5::LastError kNoConnection{mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"};
inline const mt5::LastError kTimeout{mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
inline const mt5::LastError kGarbage{mt5::RES_E_INTERNAL_FAIL_RECEIVE, "IPC recv failed"};

class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  // The paired Expert Advisor, waiting up to `wait` for one.
  virtual std::optional<PeerInfo> wait_paired(std::chrono::milliseconds wait) = 0;
  // Sends one request and waits for its own answer until `deadline` has passed. Thread-safe; calls
  // are served one at a time.
  virtual CallResult call(std::string_view method, const std::vector<std::string>& fields,
                          std::chrono::milliseconds deadline) = 0;
};

}  // namespace veltrano::link
