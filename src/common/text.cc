#include "common/text.h"

#include <algorithm>
#include <cstdint>

namespace veltrano {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct CodePair {
  char32_t from;
  char32_t to;
};
struct FoldEntry {
  char32_t from;
  std::uint16_t start;  // into kFoldPool
  std::uint8_t length;
};

// The tables are generated at build time from the Unicode data files, so that every platform folds and
// classifies alike without a Unicode library (none crosses to the Windows build).
#include "unicode_tables.inc"

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  if (lead < 0xC2 || lead > 0xF4) return 0;
  if (lead < 0xE0) {
    if (left < 2 || !continuation(p[1])) return 0;
    code = (char32_t{lead} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (lead < 0xF0) {
    if (left < 3 || !continuation(p[1]) || !continuation(p[2])) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (lead == 0xED && p[1] > 0x9F) return 0;  // surrogate
    code = (char32_t{lead} & 0x0F) << 12 | (char32_t{p[1]} & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  if (left < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3])) return 0;
  if (lead == 0xF0 && p[1] < 0x90) return 0;  // overlong
  if (lead == 0xF4 && p[1] > 0x8F) return 0;  // past U+10FFFF
  code = (char32_t{lead} & 0x07) << 18 | (char32_t{p[1]} & 0x3F) << 12 | (char32_t{p[2]} & 0x3F) << 6 |
         (p[3] & 0x3F);
  return 4;
}

void append_utf8(char32_t code, std::string& out) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

char32_t simple_upper(char32_t code) {
  const auto* end = std::end(kUpper);
  const auto* found = std::lower_bound(std::begin(kUpper), end, code,
                                       [](const CodePair& pair, char32_t c) { return pair.from < c; });
  return found != end && found->from == code ? found->to : code;
}

bool valid_utf8(std::string_view text) {
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = decode_utf8(text, at, code);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

namespace {

void append_folded(char32_t code, std::string& out) {
  const auto* end = std::end(kFolds);
  const auto* found = std::lower_bound(std::begin(kFolds), end, code,
                                       [](const FoldEntry& entry, char32_t c) { return entry.from < c; });
  if (found == end || found->from != code) {
    append_utf8(code, out);
    return;
  }
  for (std::size_t i = 0; i < found->length; ++i) append_utf8(kFoldPool[found->start + i], out);
}

bool letter_or_digit(char32_t code) {
  const auto* end = std::end(kLetterOrDigit);
  const auto* found = std::lower_bound(std::begin(kLetterOrDigit), end, code,
                                       [](const CodeRange& range, char32_t c) { return range.last < c; });
  return found != end && found->first <= code;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string casefold(std::string_view text) {
  // One invalid sequence anywhere makes the whole text fold as ASCII, so that a damaged name still
  // compares the same way every time.
  if (!valid_utf8(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  char32_t code = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = decode_utf8(text, at, code);
    if (code < 0x80) {
      out.push_back(code >= 'A' && code <= 'Z' ? static_cast<char>(code - 'A' + 'a') : static_cast<char>(code));
    } else {
      append_folded(code, out);
    }
    at += n;
  }
  return out;
}

std::string compact_symbol(std::string_view name) {
  const std::string folded = casefold(name);
  std::string out;
  out.reserve(folded.size());
  char32_t code = 0;
  for (std::size_t at = 0; at < folded.size();) {
    const std::size_t n = decode_utf8(folded, at, code);
    if (n == 0) {  // a stray byte: keep ASCII letters and digits only
      const char c = folded[at];
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
      ++at;
      continue;
    }
    if (letter_or_digit(code)) out.append(folded, at, n);
    at += n;
  }
  return out;
}

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace veltrano
