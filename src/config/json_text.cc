#include "config/json_text.h"

#include <cstdint>

#include "common/text.h"

namespace veltrano::config_text {

namespace {

void append_escape(std::string& out, uint32_t unit) {
  constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> ascii_json_string(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t code = 0;
    const size_t length = decode_utf8(text, pos, code);
    if (length == 0) return std::nullopt;
    pos += length;
    const uint32_t cp = code;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (cp <= 0xFFFF) {
      append_escape(out, cp);
    } else {
      const uint32_t v = cp - 0x10000;
      append_escape(out, 0xD800 + (v >> 10));
      append_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrano::config_text
