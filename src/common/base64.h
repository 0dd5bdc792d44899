#pragma once
// Standard Base64 (A-Z a-z 0-9 + /, "=" padding, no line breaks), with the forgiving reader that stored
// tokens need: characters outside the alphabet are skipped, only a length or a padding that cannot come
// from an encoder is refused.
#include <string>
#include <string_view>

namespace veltrano {

// The padded Base64 text of the bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of a Base64 text. Characters outside the alphabet (blanks, line breaks, bytes 0x80-0xFF,
// punctuation) are skipped; "=" signs before a group's third character are ignored, and the padding
// that completes a group ends the reading. Throws Error when the data characters leave one extra
// character, or an unfinished group without its padding.
std::string base64_decode(std::string_view text);

}  // namespace veltrano
