#include "common/json_bounded.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano {
namespace {

std::string nested_arrays(std::size_t levels, const std::string& core = "") {
  return std::string(levels, '[') + core + std::string(levels, ']');
}

std::string nested_objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  text += std::string(levels, '}');
  return text;
}

TEST(JsonBounded, AcceptsTheLimitAndRefusesOneLevelMore) {
  EXPECT_NO_THROW(parse_bounded_json(nested_arrays(64)));
  EXPECT_NO_THROW(parse_bounded_ordered_json(nested_objects(64)));
  EXPECT_THROW(parse_bounded_json(nested_arrays(65)), JsonTooDeep);
  EXPECT_THROW(parse_bounded_ordered_json(nested_objects(65)), JsonTooDeep);
  EXPECT_EQ(parse_bounded_json(nested_arrays(64, "7")).dump(), nested_arrays(64, "7"));
  // Objects and arrays count alike: 32 of each make 64, one more array makes 65.
  std::string objects;
  for (int i = 0; i < 32; ++i) objects += "{\"k\":";
  EXPECT_NO_THROW(parse_bounded_json(objects + nested_arrays(32) + std::string(32, '}')));
  EXPECT_THROW(parse_bounded_json(objects + nested_arrays(33) + std::string(32, '}')), JsonTooDeep);
}

TEST(JsonBounded, RefusesHundredsOfThousandsOfLevelsWithTheFrenchMessage) {
  // Deep enough that building, copying or comparing the value would overflow the stack.
  for (const std::string& text : {nested_arrays(100000), nested_objects(100000),
                                  std::string(400000, '[')}) {
    try {
      (void)parse_bounded_json(text, false);
      FAIL() << "accepted";
    } catch (const JsonTooDeep& e) {
      EXPECT_EQ(std::string(e.what()), "JSON trop imbrique: plus de 64 niveaux de tableaux ou d'objets");
    }
  }
}

TEST(JsonBounded, ANulByteIsASyntaxErrorWhereverItStands) {
  for (const std::string& text : {std::string("123\0", 4), std::string("{}\0", 3), std::string("[1]\0 ", 5),
                                  std::string("\0", 1), std::string("[1,\0 2]", 7), std::string("\"a\0\"", 4)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_THROW(parse_bounded_json(text), nlohmann::json::parse_error);
    EXPECT_THROW(parse_bounded_ordered_json(text), nlohmann::ordered_json::parse_error);
    EXPECT_TRUE(parse_bounded_json(text, false).is_discarded());
    EXPECT_TRUE(parse_bounded_ordered_json(text, false).is_discarded());
  }
  EXPECT_EQ(parse_bounded_json("\"a\\u0000b\"").get<std::string>(), std::string("a\0b", 3));  // escaped: a character
}

TEST(JsonBounded, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"1", 0},
      {"[]", 1},
      {"[[],[[]]]", 3},
      {"\"[[[[\"", 0},
      {"[\"\\\"[[[\", \"\\\\\", [1]]", 2},  // an escaped quote and an escaped backslash before a real quote
      {"{\"a\":{\"b\":[{}]}}", 4},
      {"]]]][", 1},  // unbalanced closers hide nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_nesting_depth(c.text), c.depth);
  }
  // 100 levels of brackets inside a string are text, not nesting.
  EXPECT_NO_THROW(parse_bounded_json("[\"" + nested_arrays(100) + "\"]"));
}

TEST(JsonBounded, SyntaxErrorsBehaveAsNlohmannParse) {
  EXPECT_THROW(parse_bounded_json("{\"a\":"), nlohmann::json::parse_error);
  EXPECT_TRUE(parse_bounded_json("{\"a\":", false).is_discarded());
  EXPECT_TRUE(parse_bounded_ordered_json("[1,", false).is_discarded());
  EXPECT_EQ(parse_bounded_ordered_json("{\"b\":1,\"a\":2}").dump(), "{\"b\":1,\"a\":2}");
}

}  // namespace
}  // namespace veltrano
