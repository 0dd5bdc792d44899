// The account guard's files: any bytes give presets, a state or a refusal (Error), nothing else; a state
// that reads writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.h"
#include "common/json_bounded.h"
#include "guard/presets.h"
#include "guard/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)veltrano::guard::presets_from_text(text);
  } catch (const veltrano::Error&) {
  }
  try {
    const veltrano::guard::GuardState state = veltrano::guard::state_from_json(veltrano::parse_bounded_json(text));
    const auto written = veltrano::guard::state_to_json(state);
    if (veltrano::guard::state_to_json(veltrano::guard::state_from_json(nlohmann::json::parse(written.dump()))) !=
        written) {
      std::abort();
    }
  } catch (const veltrano::Error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
