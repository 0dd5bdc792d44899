#pragma once
// Conversions of the page's JSON values: the connect payload and the positional arguments of calls.
// Each throws Error with a French message naming the value it could not read.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/broker_config.h"
#include "gateways/gateway.h"

namespace veltrano {

// A text key: a string as written; null as ""; another value as its JSON text.
std::string json_text(const Json& value);
// A real: a number unchanged, or a text that reads whole as a finite decimal number.
double json_real(const Json& value, std::string_view name);
// A whole number: a number truncated toward zero, or a text that reads whole as a decimal integer.
int64_t json_whole(const Json& value, std::string_view name);

std::string payload_text(const Json& payload, const char* key, const std::string& fallback);

// The configuration of a connect request: the connection keys and the two percentages from the
// payload, every other limit at its default whatever was stored before. No range test here.
BrokerConfig config_from_payload(const Json& payload);

}  // namespace veltrano
