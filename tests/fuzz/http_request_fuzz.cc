// The HTTP request parser: any bytes give a request, a wait for more, or a refusal with a status; a
// complete request never claims more bytes than it was given, and reads the same from exactly its own
// bytes. Its body then goes through the bounded JSON reader as the browser transport reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_bounded.h"
#include "net/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  veltrano::net::HttpLimits limits;
  limits.max_head_bytes = 1024;
  limits.max_body_bytes = 4096;
  veltrano::net::HttpRequest request;
  const veltrano::net::ParseResult result = veltrano::net::parse_http_request(input, limits, request);
  switch (result.status) {
    case veltrano::net::ParseStatus::incomplete:
      break;
    case veltrano::net::ParseStatus::refused:
      if (result.http_status < 400 || result.http_status > 599 || result.message.empty()) std::abort();
      break;
    case veltrano::net::ParseStatus::complete: {
      if (result.consumed > size || request.body.size() > limits.max_body_bytes) std::abort();
      veltrano::net::HttpRequest again;
      const auto exact = veltrano::net::parse_http_request(input.substr(0, result.consumed), limits, again);
      if (exact.status != veltrano::net::ParseStatus::complete || exact.consumed != result.consumed ||
          again.target != request.target || again.body != request.body || again.headers != request.headers) {
        std::abort();
      }
      try {
        (void)veltrano::parse_bounded_json(request.body, false);
      } catch (const veltrano::JsonTooDeep&) {
      }
      break;
    }
  }
  return 0;
}
