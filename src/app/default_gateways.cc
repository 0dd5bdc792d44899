// The real gateways behind the default factory: the MT5 gateway on the backend chosen at start, the MT4
// file bridge otherwise.
#include <memory>

#include "app/terminal_backend.h"
#include "api/trading_api.h"
#include "common/error.h"
#include "gateways/mt4/mt4_gateway.h"

namespace veltrano {

GatewayFactory default_gateway_factory(std::shared_ptr<TerminalBackend> backend) {
  return [backend](GatewayKind kind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
    if (kind == GatewayKind::MT5) return make_mt5_gateway(*backend, clock);
    return std::make_unique<MT4Gateway>(default_mt4_bridge_folder(), clock);
  };
}

GatewayFactory default_gateway_factory() { return default_gateway_factory(TerminalBackend::from_environment()); }

}  // namespace veltrano
