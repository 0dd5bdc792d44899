#pragma once
// A TradingApi gateway factory over one FakeBroker: each connect gets a fresh FakeGateway of the kind
// the API asks for (or of `forced_kind`), and the kinds asked for are remembered in order.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/trading_api.h"
#include "common/error.h"
#include "support/fake_gateway.h"

namespace veltrano::testing {

struct FakeFactoryLog {
  std::mutex mutex;
  std::vector<GatewayKind> kinds;
  std::optional<bool> forced_mt5;                      // overrides the kind of the built gateway
  std::optional<std::set<Mt5Operation>> offered;      // overrides what an MT5-kind gateway offers
  std::optional<std::string> build_failure;            // the factory throws Error(this) when set
};

inline GatewayFactory fake_gateway_factory(std::shared_ptr<FakeBroker> broker,
                                           std::shared_ptr<FakeFactoryLog> log = std::make_shared<FakeFactoryLog>()) {
  return [broker, log](GatewayKind kind, const Clock&) -> std::unique_ptr<BrokerGateway> {
    std::lock_guard guard(log->mutex);
    log->kinds.push_back(kind);
    if (log->build_failure) throw Error(*log->build_failure);
    const bool mt5 = log->forced_mt5.value_or(kind == GatewayKind::MT5);
    return std::make_unique<FakeGateway>(broker, mt5, mt5 ? log->offered : std::nullopt);
  };
}

}  // namespace veltrano::testing
