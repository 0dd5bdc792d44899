// broker.json's reader: any bytes give a record or a refusal (Error), nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "config/config_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)veltrano::parse_broker_json(text);
  } catch (const veltrano::Error&) {
  }
  return 0;
}
