#include "common/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "common/error.h"

namespace veltrano {
namespace {

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},  // every bit pattern, "+" and "/" included
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, ForgivingReadingSkipsOutsideAlphabetAndStopsAtPadding) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9v\nYmFy\r\n", "foobar"},         // line breaks
      {" Zm 9v-Ym_Fy!", "foobar"},          // blanks and punctuation outside the alphabet
      {"Zm9v\xc3\xa9YmFy", "foobar"},       // bytes 0x80-0xFF are not digits
      {"Zg==garbage", "f"},                 // complete padding ends the text
      {"Zm8=Zm9v", "fo"},                   // one "=" completes a group of three
      {"=Zg==", "f"},                       // "=" before a group's third character is ignored
      {"Z=g==", "f"},
      {"Zg=x=", "f\x0c"},  // a digit between "=" signs restarts the padding count
      {"Zh==", "f"},                        // non-zero trailing bits are dropped, not refused
      {"Zm9v====", "foo"},                  // padding after a whole group is ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, RefusesLengthsAndPaddingAnEncoderCannotMake) {
  const char* cases[] = {
      "Z",         // one character over a group
      "Zm9vY",     // five data characters
      "Zg",        // unfinished group without padding
      "Zm8",       // three characters without their "="
      "Zg=",       // one "=" where two are needed
      "Zm9vY===",  // "=" cannot rescue a single extra character
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THROW(base64_decode(text), Error);
  }
  try {
    base64_decode("Zm9vY");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Texte Base64 invalide: longueur incorrecte");
  }
}

}  // namespace
}  // namespace veltrano
