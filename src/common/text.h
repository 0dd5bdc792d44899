#pragma once
// Text rules shared by symbol matching and searches.
#include <string>
#include <string_view>

namespace veltrano {

// Full Unicode case folding of UTF-8 text ("Straße" -> "strasse"). Invalid UTF-8 is folded byte-wise
// as ASCII so that a damaged name still compares.
std::string casefold(std::string_view text);

// The compact symbol name: the letters and digits (Unicode categories L* and N*) of the case-folded name.
// "XAU/USD" -> "xauusd", "Volatility 75 (1s) Index" -> "volatility751sindex".
std::string compact_symbol(std::string_view name);

// ASCII-only helpers for protocol texts.
std::string trim(std::string_view text);

}  // namespace veltrano
