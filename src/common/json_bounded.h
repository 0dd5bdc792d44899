#pragma once
// JSON text from outside the program (request bodies, settings files, scenarios, maps, the link's
// messages) is parsed here. nlohmann's values are copied and compared recursively, so a few hundred
// thousand nested brackets in a few hundred kilobytes overflow the stack long after the parser
// succeeded. The text is scanned for its nesting depth before any value is built, and refused beyond
// kMaxJsonDepth levels; nothing the program reads legitimately comes close.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace veltrano {

inline constexpr std::size_t kMaxJsonDepth = 64;

// Text nested deeper than the limit. Carries the French message of json_depth_message().
class JsonTooDeep : public Error {
 public:
  JsonTooDeep();
};

// "JSON trop imbrique: plus de 64 niveaux de tableaux ou d'objets"
std::string json_depth_message();

// Deepest nesting of arrays and objects in the text ("[]" is 1, a lone scalar 0), counting brackets
// outside strings only. The scan stops as soon as the depth passes `stop_above`, returning that depth,
// so its cost is bounded by the text's length alone. Syntax is not checked: the parser does that.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_above = kMaxJsonDepth);

// nlohmann's parse, preceded by the depth check: throws JsonTooDeep beyond the limit, then
// nlohmann::json::parse_error on bad syntax as json::parse does. With allow_exceptions false a syntax
// error gives a discarded value as json::parse does, but too deep a text still throws JsonTooDeep.
// A NUL byte anywhere is a syntax error (nlohmann alone would stop reading at it).
nlohmann::json parse_bounded_json(std::string_view text, bool allow_exceptions = true);
nlohmann::ordered_json parse_bounded_ordered_json(std::string_view text, bool allow_exceptions = true);

// Throws JsonTooDeep when the text is nested beyond the limit (for callers that parse through SAX).
void check_json_depth(std::string_view text);

}  // namespace veltrano
