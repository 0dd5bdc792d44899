#pragma once
// Text rules of the settings files: strict UTF-8 and the pure-ASCII JSON string form of broker.json.
#include <optional>
#include <string>
#include <string_view>

namespace veltrano::config_text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

bool is_ascii(std::string_view text);

// The quoted JSON string of UTF-8 text with every character outside printable ASCII written as a
// lower-case \u escape (surrogate pairs above U+FFFF); quote, backslash and the five short control
// escapes keep their short forms. Absent when the text is not valid UTF-8.
std::optional<std::string> ascii_json_string(std::string_view text);

}  // namespace veltrano::config_text
