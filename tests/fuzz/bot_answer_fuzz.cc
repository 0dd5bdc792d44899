// The Bot API's answers: any bytes give an answer or a refusal (valid false), nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/telegram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto answer = veltrano::alerts::parse_bot_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.valid && answer.problem.empty()) __builtin_trap();
  return 0;
}
