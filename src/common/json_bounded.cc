#include "common/json_bounded.h"

namespace veltrano {

std::string json_depth_message() {
  return "JSON trop imbrique: plus de " + std::to_string(kMaxJsonDepth) + " niveaux de tableaux ou d'objets";
}

JsonTooDeep::JsonTooDeep() : Error(json_depth_message()) {}

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return deepest;
        }
        break;
      case ']':
      case '}':
        // An unbalanced closer is a syntax error that the parser reports; it must not hide depth.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

void check_json_depth(std::string_view text) {
  if (json_nesting_depth(text) > kMaxJsonDepth) throw JsonTooDeep();
}

namespace {

// nlohmann's reader takes a NUL byte for the end of the input, so "123" and a NUL would read as 123 and
// the rest be ignored. JSON allows no raw control character anywhere (inside a string it must be
// escaped), so a NUL is a syntax error wherever it stands.
template <typename J>
J parse_checked(std::string_view text, bool allow_exceptions) {
  check_json_depth(text);
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (!allow_exceptions) return J(J::value_t::discarded);
    throw J::parse_error::create(101, nul + 1, "syntax error: invalid character NUL (0x00)", nullptr);
  }
  return J::parse(text, nullptr, allow_exceptions);
}

}  // namespace

nlohmann::json parse_bounded_json(std::string_view text, bool allow_exceptions) {
  return parse_checked<nlohmann::json>(text, allow_exceptions);
}

nlohmann::ordered_json parse_bounded_ordered_json(std::string_view text, bool allow_exceptions) {
  return parse_checked<nlohmann::ordered_json>(text, allow_exceptions);
}

}  // namespace veltrano
