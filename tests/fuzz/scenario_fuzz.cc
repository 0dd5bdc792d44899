// The simulator's scenarios: any bytes give a simulated terminal (in memory, nothing is written) or a
// French refusal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "terminal_sim/simulated_terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static veltrano::ManualClock clock;
  try {
    (void)veltrano::sim::SimulatedTerminal::from_scenario_json(
        clock, std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const veltrano::Error&) {
  }
  return 0;
}
