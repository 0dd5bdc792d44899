#include "common/text.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(Casefold, FullUnicodeFolding) {
  EXPECT_EQ(casefold("EURUSD"), "eurusd");
  EXPECT_EQ(casefold("Straße"), "strasse");
  EXPECT_EQ(casefold("ÉCART"), "écart");
  EXPECT_EQ(casefold(""), "");
}

TEST(CompactSymbol, LettersAndDigitsOfTheFoldedName) {
  struct Row {
    const char* name;
    const char* compact;
  } rows[] = {{"XAU/USD", "xauusd"},
              {"Volatility 75 (1s) Index", "volatility751sindex"},
              {"EURUSD.m", "eurusdm"},
              {"Ⅻ-Straße", "ⅻstrasse"},  // U+216B is a letter-number (Nl) and folds to U+217B
              {"  --  ", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compact_symbol(row.name), row.compact);
  }
}

TEST(CompactSymbol, InvalidUtf8KeepsAsciiLettersAndDigits) {
  EXPECT_EQ(compact_symbol(std::string("AB\xff" "C1")), "abc1");
}

// ASCII names take a shortcut; with one non-ASCII letter after them they go the full Unicode way, and
// every ASCII character must come out the same either way.
TEST(CompactSymbol, AsciiShortcutAgreesWithTheUnicodePath) {
  const std::string e_acute = "\xC3\xA9";
  for (int c = 1; c < 128; ++c) {
    const std::string name = std::string("Ab") + static_cast<char>(c) + "9";
    SCOPED_TRACE(c);
    const std::string full_fold = casefold(name + e_acute);
    EXPECT_EQ(casefold(name), full_fold.substr(0, full_fold.size() - e_acute.size()));
    const std::string full_compact = compact_symbol(name + e_acute);
    EXPECT_EQ(compact_symbol(name), full_compact.substr(0, full_compact.size() - e_acute.size()));
  }
}

}  // namespace
}  // namespace veltrano
