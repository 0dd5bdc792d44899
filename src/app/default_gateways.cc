// The real gateways behind the default factory. Each gateway library joins the build when its folder
// has one; until then building that kind fails with a clear message.
#include <memory>

#include "app/trading_api.h"
#include "common/error.h"

#if defined(VELTRANO_HAVE_MT5_FACTORY)
#include "gateways/mt5/mt5_factory.h"
#endif
#if defined(VELTRANO_HAVE_MT4)
#include "gateways/mt4/mt4_gateway.h"
#endif

namespace veltrano {

GatewayFactory default_gateway_factory() {
  return [](GatewayKind kind, const Clock& clock) -> std::unique_ptr<BrokerGateway> {
    (void)clock;
    if (kind == GatewayKind::MT5) {
#if defined(VELTRANO_HAVE_MT5_FACTORY)
      return make_mt5_gateway(clock);
#else
      throw Error("Passerelle MT5 indisponible dans cette version");
#endif
    }
#if defined(VELTRANO_HAVE_MT4)
    return std::make_unique<MT4Gateway>(default_mt4_bridge_folder(), clock);
#else
    throw Error("Passerelle MT4 indisponible dans cette version");
#endif
  };
}

}  // namespace veltrano
