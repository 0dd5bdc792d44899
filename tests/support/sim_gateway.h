#pragma once
// A gateway factory on the simulated terminal, in memory (no state file), with the quick password hash,
// for the API's end-to-end tests. MT5 only: an MT4 request builds nothing.
#include <memory>

#include "api/trading_api.h"
#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {

inline GatewayFactory simulator_gateway_factory(sim::SimSettings settings = {}) {
  settings.data_dir.reset();
  settings.fast_password_hash = true;
  return [settings](GatewayKind kind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
    if (kind != GatewayKind::MT5) throw Error("Passerelle MT4 absente de ce test");
    return std::make_unique<MT5Gateway>(std::make_unique<sim::SimulatedTerminal>(clock, settings), clock);
  };
}

}  // namespace veltrano::testing
