#pragma once
// Building the MT5 gateway on the terminal backend that VELTRANO_MT5_TERMINAL selects (the simulator by
// default). Kept apart from the gateway so that the gateway builds without any backend.
#include <memory>

#include "common/clock.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {

// Throws Error("Le composant MetaTrader5 ne peut pas demarrer: {exc}") when the backend cannot start,
// {exc} being the backend's own error text. The clock must outlive the gateway.
std::unique_ptr<MT5Gateway> make_mt5_gateway(const Clock& clock);

}  // namespace veltrano
