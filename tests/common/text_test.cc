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

}  // namespace
}  // namespace veltrano
