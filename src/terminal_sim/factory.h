#pragma once
// The simulator's own reading of VELTRANO_MT5_TERMINAL, for the tools that run a simulator alone (the
// program itself chooses among every backend, the terminal link included, in src/app/terminal_backend.cc):
//   unset, empty or "sim": the simulator with its demo broker, its account kept in the user's data folder;
//   "sim:FILE": a simulator fixed by the scenario FILE;
//   anything else: refused.
// The demo broker's settings come from VELTRANO_SIM_SERVER, VELTRANO_SIM_COMPANY, VELTRANO_SIM_BALANCE,
// VELTRANO_SIM_CURRENCY, VELTRANO_SIM_LEVERAGE, VELTRANO_SIM_SEED and VELTRANO_SIM_DATA_DIR.
#include <memory>

#include "common/clock.h"
#include "gateways/mt5/terminal.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::sim {

// Throws veltrano::Error with a French text when the setting is unknown or the backend cannot start.
std::unique_ptr<mt5::MT5Terminal> make_terminal_from_environment(const Clock& clock);

// The demo broker's settings from the environment (defaults where unset). Throws veltrano::Error on a
// malformed value.
SimSettings settings_from_environment();

}  // namespace veltrano::sim

namespace veltrano {
using sim::make_terminal_from_environment;
}  // namespace veltrano
