// The folding and letter/digit tables against utf8proc, the library they replace: every code point, and
// random byte strings for the handling of invalid UTF-8.
#include "common/text.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

namespace veltrano {
namespace {

std::string reference_fold(const std::string& text) {
  utf8proc_uint8_t* folded = nullptr;
  const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &folded, UTF8PROC_CASEFOLD);
  if (len < 0) {
    std::string lower = text;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  return std::string(reinterpret_cast<const char*>(folded), static_cast<size_t>(len));
}

bool reference_letter_or_digit(utf8proc_int32_t code) {
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string utf8(utf8proc_int32_t code) {
  utf8proc_uint8_t bytes[4];
  const auto n = utf8proc_encode_char(code, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
}

TEST(UnicodeTables, EveryCodePointFoldsAndClassifiesAsUtf8proc) {
  int mismatches = 0;
  for (utf8proc_int32_t code = 0; code <= 0x10FFFF && mismatches < 10; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    const std::string text = utf8(code);
    const std::string folded = reference_fold(text);
    if (casefold(text) != folded) {
      ADD_FAILURE() << "fold of U+" << std::hex << code;
      ++mismatches;
    }
    // compact_symbol keeps the folded text when its first code point is a letter or digit.
    utf8proc_int32_t first = 0;
    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(folded.data()),
                     static_cast<utf8proc_ssize_t>(folded.size()), &first);
    const bool kept = compact_symbol(text).rfind(utf8(first), 0) == 0 && !compact_symbol(text).empty();
    if (kept != reference_letter_or_digit(first)) {
      ADD_FAILURE() << "letter or digit of U+" << std::hex << first << " (from U+" << code << ")";
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeTables, SimpleUpperCaseAsUtf8proc) {
  int mismatches = 0;
  for (utf8proc_int32_t code = 0; code <= 0x10FFFF && mismatches < 10; ++code) {
    // utf8proc alone upper-cases U+00DF to U+1E9E, which UnicodeData.txt does not; symbol names expand
    // it to "SS" before any upper-casing.
    if (code == 0xDF) continue;
    if (static_cast<utf8proc_int32_t>(simple_upper(static_cast<char32_t>(code))) != utf8proc_toupper(code)) {
      ADD_FAILURE() << "upper case of U+" << std::hex << code;
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Byte strings mixing ASCII, valid sequences and every kind of broken one (stray continuations,
// overlong forms, surrogates, truncation, bytes past U+10FFFF).
TEST(UnicodeTables, RandomBytesFoldAsUtf8proc) {
  std::mt19937 random(20261221);
  const std::string pieces[] = {"A", "z", "7", " ", "\xC3\x89", "\xE1\xBA\x9E", "\xF0\x9D\x90\x80",
                                "\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                "\xC3", "\xE2\x82", "\xFF", "\xF5\x80\x80\x80", "\xEF\xBF\xBE"};
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const std::string folded = reference_fold(text);
    ASSERT_EQ(casefold(text), folded) << "case " << i;
  }
}

}  // namespace
}  // namespace veltrano
