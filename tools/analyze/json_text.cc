#include "json_text.h"

#include <cmath>
#include <cstdint>

#include "common/format.h"
#include "common/text.h"

namespace veltrano::analyze {

namespace {

void append_u16(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

void append_string(std::string& out, const std::string& text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_u16(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const size_t len = decode_utf8(text, i, code);
    uint32_t cp = code;
    if (len == 0) {
      append_u16(out, 0xFFFD);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u16(out, 0xD800 + (cp >> 10));
      append_u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u16(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

void newline(std::string& out, int indent, int level) {
  // Zero still breaks lines, only without leading spaces.
  if (indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

void append_value(std::string& out, const nlohmann::ordered_json& v, int indent, int level) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::null: out += "null"; return;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Type::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Type::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Type::number_float: {
      const double d = v.get<double>();
      // JSON has no literal for NaN or infinity.
      out += std::isfinite(d) ? format_repr(d) : "null";
      return;
    }
    case Type::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Type::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        newline(out, indent, level + 1);
        append_value(out, item, indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back(']');
      return;
    }
    case Type::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out += indent < 0 ? ", " : ",";
        first = false;
        newline(out, indent, level + 1);
        append_string(out, item.key());
        out += ": ";
        append_value(out, item.value(), indent, level + 1);
      }
      newline(out, indent, level);
      out.push_back('}');
      return;
    }
    case Type::binary:
    case Type::discarded: out += "null"; return;
  }
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

}  // namespace veltrano::analyze
