// The terminal link's reading side: any bytes, cut into lines and read as answers and records, give
// values or refusals (Error), nothing else, and the buffer never holds more than its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "terminal_link/framing.h"
#include "terminal_link/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veltrano::link;
  LineBuffer buffer(4096);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    // Fed in two pieces, as reads cut a stream anywhere.
    buffer.append(bytes.substr(0, size / 2));
    while (auto line = buffer.next()) (void)parse_answer(*line);
    buffer.append(bytes.substr(size / 2));
    while (auto line = buffer.next()) {
      const Answer a = parse_answer(*line);
      if (!a.ok) continue;
      try {
        (void)account_from_json(a.result);
      } catch (const veltrano::Error&) {
      }
      try {
        (void)rates_from_json(a.result, a.server_offset.value_or(0));
      } catch (const veltrano::Error&) {
      }
      try {
        (void)deals_from_json(a.result, 0);
      } catch (const veltrano::Error&) {
      }
      try {
        (void)positions_from_json(a.result, 0);
      } catch (const veltrano::Error&) {
      }
      try {
        (void)orders_from_json(a.result, a.server_offset.value_or(0));
      } catch (const veltrano::Error&) {
      }
      try {
        (void)closed_rates_from_json(a.result, a.server_offset.value_or(0));
      } catch (const veltrano::Error&) {
      }
    }
  } catch (const veltrano::Error&) {
  }
  (void)unescape_field(bytes);
  return 0;
}
