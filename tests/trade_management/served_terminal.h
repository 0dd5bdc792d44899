#pragma once
// The terminal a parameterised management test runs its pass against: the simulated exchange itself,
// the link peer serving it through the real listener, or the MQL5 Expert Advisor's own code serving it
// (where the MQL layer builds). The exchange stays the test's to push ticks to and read back from.
#include <memory>

#include "support/link_harness.h"
#include "terminal_sim/simulated_terminal.h"
#ifdef VELTRANO_WITH_EXPERT
#include "expert_harness.h"
#endif

namespace veltrano::manage::testing {

using veltrano::testing::Backend;

class ServedTerminal {
 public:
  // `server_offset`: the broker's trade-server time minus UTC, in the records the link carries.
  ServedTerminal(Backend backend, sim::SimulatedTerminal& exchange, const Clock& clock, int64_t server_offset = 0)
      : exchange_(exchange) {
    if (backend == Backend::Direct) return;
#ifdef VELTRANO_WITH_EXPERT
    if (backend == Backend::Expert) {
      veltrano::testing::ExpertOptions options;
      options.terminal.server_offset = [server_offset](int64_t) { return server_offset; };
      expert_ = std::make_unique<veltrano::testing::ExpertHarness>(exchange, clock, options);
      link_terminal_ = expert_->terminal();
    }
#endif
    if (!link_terminal_) {
      (void)clock;
      link::PeerOptions peer = veltrano::testing::peer_options_for(backend);
      peer.server_offset = server_offset;
      link_ = std::make_unique<veltrano::testing::LinkHarness>(exchange, veltrano::testing::latency_for(backend),
                                                              std::move(peer));
      link_terminal_ = link_->terminal();
    }
    EXPECT_TRUE(link_terminal_->initialize({})) << link_terminal_->last_error().text;
  }
  ~ServedTerminal() { link_terminal_.reset(); }

  mt5::MT5Terminal& terminal() { return link_terminal_ ? static_cast<mt5::MT5Terminal&>(*link_terminal_) : exchange_; }
  // The requests that crossed the link so far (0 on the simulator itself).
  int round_trips() const {
#ifdef VELTRANO_WITH_EXPERT
    if (expert_) return expert_->chart().ea().lines_received();
#endif
    return link_ ? link_->peer().lines_received() : 0;
  }

 private:
  sim::SimulatedTerminal& exchange_;
  std::unique_ptr<veltrano::testing::LinkHarness> link_;
#ifdef VELTRANO_WITH_EXPERT
  std::unique_ptr<veltrano::testing::ExpertHarness> expert_;
#endif
  std::unique_ptr<link::LinkTerminal> link_terminal_;
};

// Every backend of this build.
inline std::vector<Backend> management_backends() {
  return {Backend::Direct, Backend::Link, Backend::LinkVersion1
#ifdef VELTRANO_WITH_EXPERT
          , Backend::Expert
#endif
  };
}

}  // namespace veltrano::manage::testing
