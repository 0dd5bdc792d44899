#pragma once
// Text rules shared by symbol matching and searches.
#include <cstddef>
#include <string>
#include <string_view>

namespace veltrano {

// Full Unicode case folding of UTF-8 text ("Straße" -> "strasse"). Invalid UTF-8 is folded byte-wise
// as ASCII so that a damaged name still compares.
std::string casefold(std::string_view text);

// The compact symbol name: the letters and digits (Unicode categories L* and N*) of the case-folded name.
// "XAU/USD" -> "xauusd", "Volatility 75 (1s) Index" -> "volatility751sindex".
std::string compact_symbol(std::string_view name);

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF): the length in bytes of the code
// point that starts at `at` (stored in `code`), or 0 when no valid sequence starts there.
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code);
void append_utf8(char32_t code, std::string& out);
// Whether the whole text is strict UTF-8 (as decode_utf8 reads it).
bool valid_utf8(std::string_view text);

// The simple (one code point) Unicode upper case of a code point; itself when it has none.
char32_t simple_upper(char32_t code);

// ASCII-only helpers for protocol texts.
std::string trim(std::string_view text);

}  // namespace veltrano
