/*
 * Pins down the exact text dump_json writes for numbers, strings and nested values, on one line
 * with an indent of -1 and spread over lines with 2.
 */
#include "json_text.h"

#include <gtest/gtest.h>

namespace veltrano::analyze {
namespace {

using Json = nlohmann::ordered_json;

// Doubles keep a decimal part or an exponent while the integer 3 stays bare, so the two types
// remain distinct in the text. JSON has no infinity, hence null.
TEST(DumpJsonTest, NumbersAsShortestRoundTrip) {
  const struct {
    Json value;
    const char* text;
  } cases[] = {
      {Json(100.0), "100.0"},
      {Json(0.1), "0.1"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1.57e22), "1.57e+22"},
      {Json(1.5e-05), "1.5e-05"},
      {Json(-2.5), "-2.5"},
      {Json(3), "3"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(nullptr), "null"},
      {Json(true), "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_json(c.value, -1), c.text);
  }
}

TEST(DumpJsonTest, StringsAreEscapedToAscii) {
  EXPECT_EQ(dump_json(Json("a\"b\\c\n\t\x01"), -1), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(dump_json(Json("\xC3\xA9"), -1), R"("\u00e9")");                 // e acute
  EXPECT_EQ(dump_json(Json("\xF0\x9F\x93\x88"), -1), R"("\ud83d\udcc8")");   // outside the BMP
  EXPECT_EQ(dump_json(Json(std::string("x\xFFy")), -1), R"("x\ufffdy")");    // damaged byte
}

TEST(DumpJsonTest, LayoutKeepsKeyOrder) {
  Json j = Json::object();
  j["b"] = Json::array({1, 2.0});
  j["a"] = Json::object();
  j["c"] = Json::array();
  EXPECT_EQ(dump_json(j, -1), R"({"b": [1, 2.0], "a": {}, "c": []})");
  // Empty containers stay closed up even when indented.
  EXPECT_EQ(dump_json(j, 2), "{\n  \"b\": [\n    1,\n    2.0\n  ],\n  \"a\": {},\n  \"c\": []\n}");
}

}  // namespace
}  // namespace veltrano::analyze
