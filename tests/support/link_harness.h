#pragma once
// A terminal reached through the terminal link, in one process: a listener on a free loopback port and
// the link peer serving `terminal` (usually a SimulatedTerminal the test keeps a handle to) from its
// own thread, as an Expert Advisor inside that terminal would. Destroy every LinkTerminal made here
// before the harness.
#include <chrono>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "gateways/mt5/terminal.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {

// Which terminal a parameterised suite runs against: the simulator itself, the link peer serving it (at
// once, at 15 ms a call, or playing an Expert Advisor of protocol version 1), or the MQL5 Expert
// Advisor's own code serving it (tests/mql).
enum class Backend { Direct, Link, LinkLatency15, LinkVersion1, Expert };

// The link peer's options for `backend`.
inline link::PeerOptions peer_options_for(Backend backend) {
  link::PeerOptions o;
  if (backend == Backend::LinkVersion1) o.version = 1;
  return o;
}
inline std::chrono::milliseconds latency_for(Backend backend) {
  return std::chrono::milliseconds(backend == Backend::LinkLatency15 ? 15 : 0);
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::Direct: return "Direct";
    case Backend::Link: return "Link";
    case Backend::LinkLatency15: return "Link15ms";
    case Backend::LinkVersion1: return "LinkV1";
    case Backend::Expert: return "Expert";
  }
  return "Unknown";
}

inline void PrintTo(Backend backend, std::ostream* out) {
  *out << (backend == Backend::Direct         ? "direct"
           : backend == Backend::Link         ? "link"
           : backend == Backend::LinkVersion1 ? "link, protocol 1"
           : backend == Backend::Expert       ? "the MQL5 Expert Advisor"
                                              : "link at 15 ms");
}

inline constexpr const char* kTestLinkToken = "00112233445566778899aabbccddeeff";

class LinkHarness {
 public:
  explicit LinkHarness(mt5::MT5Terminal& terminal, std::chrono::milliseconds latency = std::chrono::milliseconds(0),
                       link::PeerOptions peer_options = {})
      : listener_(listener_options()), peer_(terminal, with_port(std::move(peer_options), latency)) {
    peer_.start();
  }
  ~LinkHarness() { peer_.stop(); }

  // A link terminal for one gateway, with short deadlines unless told otherwise.
  std::unique_ptr<link::LinkTerminal> terminal(link::LinkTerminalOptions options = {}) {
    return std::make_unique<link::LinkTerminal>(listener_, options);
  }
  link::LinkListener& listener() { return listener_; }
  link::LinkPeer& peer() { return peer_; }

 private:
  static link::LinkListenerOptions listener_options() {
    link::LinkListenerOptions o;
    o.port = 0;
    o.token = kTestLinkToken;
    o.log = [](const std::string&) {};
    return o;
  }
  link::PeerOptions with_port(link::PeerOptions o, std::chrono::milliseconds latency) {
    o.port = listener_.port();
    if (o.token.empty()) o.token = kTestLinkToken;
    o.latency = latency;
    o.retry = std::chrono::milliseconds(20);
    return o;
  }

  link::LinkListener listener_;
  link::LinkPeer peer_;
};

}  // namespace veltrano::testing
