#include "gateways/mt4/csv.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::mt4 {
namespace {

using Records = std::vector<CsvRecord>;

TEST(MT4Csv, ReadsTheBridgeDialect) {
  struct Case {
    const char* name;
    std::string text;
    Records expected;
    char separator = ';';
  };
  const std::vector<Case> cases = {
      {"empty text has no record", "", {}},
      {"plain fields", "1767225600;5001;Demo-1;1000.5", {{"1767225600", "5001", "Demo-1", "1000.5"}}},
      {"LF and CR LF both end a line", "a;b\r\nc;d\ne", {{"a", "b"}, {"c", "d"}, {"e"}}},
      {"a final line end adds no record", "a\n", {{"a"}}},
      {"a blank line is a record without fields", "a\n\nb\r\n\r\n", {{"a"}, {}, {"b"}, {}}},
      {"a lone blank line", "\n", {{}}},
      {"empty fields are kept", "a;;b;", {{"a", "", "b", ""}}},
      {"byte-order mark dropped", "\xEF\xBB\xBF" "5001;x", {{"5001", "x"}}},
      {"a mark further in is text", "a;\xEF\xBB\xBF" "b", {{"a", "\xEF\xBB\xBF" "b"}}},
      {"quoted separator", "\"Demo;Server\";2", {{"Demo;Server", "2"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\";x", {{"say \"hi\"", "x"}}},
      {"empty quoted field", "\"\";\"\"", {{"", ""}}},
      {"line end inside quotes", "\"a\r\nb\";c\nd", {{"a\r\nb", "c"}, {"d"}}},
      {"text fields as written", " Demo 1 ;\t2\t", {{" Demo 1 ", "\t2\t"}}},
      {"a quote inside an unquoted field is text", "ab\"c;d", {{"ab\"c", "d"}}},
      {"blank before a quote makes it text", " \"a\";b", {{" \"a\"", "b"}}},
      {"UTF-8 text", "Or \xC3\xA9toile;\xF0\x9F\x93\x88", {{"Or \xC3\xA9toile", "\xF0\x9F\x93\x88"}}},
      {"another separator", "a,b;c", {{"a", "b;c"}}, ','},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_csv(c.text, c.separator), c.expected);
  }
}

TEST(MT4Csv, RefusesMalformedTextWithItsLine) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a\n\"open;b", "ligne 2: guillemet non ferme"},
      {"\"ab\"c;d", "ligne 1: texte apres un guillemet fermant"},
      {"\"a\nb\"x", "ligne 2: texte apres un guillemet fermant"},
      {"ok\n\xC3", "ligne 2: texte UTF-8 invalide"},                // cut inside a character
      {"\x80;a", "ligne 1: texte UTF-8 invalide"},                  // a lone continuation byte
      {"a;\xC0\xAF", "ligne 1: texte UTF-8 invalide"},              // overlong form
      {"\xED\xA0\x80", "ligne 1: texte UTF-8 invalide"},            // a surrogate
      {"\xF4\x90\x80\x80", "ligne 1: texte UTF-8 invalide"},        // above U+10FFFF
      {"\"\xFF\"", "ligne 1: texte UTF-8 invalide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_csv(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const CsvError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(MT4Csv, FirstRecordIgnoresWhatFollows) {
  EXPECT_EQ(parse_first_csv_record(""), std::nullopt);
  EXPECT_EQ(parse_first_csv_record("\xEF\xBB\xBF"), std::nullopt);
  EXPECT_EQ(parse_first_csv_record("\r\nx"), CsvRecord{});
  EXPECT_EQ(parse_first_csv_record("1;\"a;b\"\r\n\"broken\n\xFF"), (CsvRecord{"1", "a;b"}));
  EXPECT_THROW(parse_first_csv_record("\"broken"), CsvError);
}

TEST(MT4Csv, Numbers) {
  struct Whole {
    const char* text;
    std::optional<int64_t> value;
  };
  for (const auto& c : std::vector<Whole>{{"5001", 5001},
                                          {" 5001 ", 5001},
                                          {"\t-3\r", -3},
                                          {"+7", 7},
                                          {"9223372036854775807", INT64_MAX},
                                          {"9223372036854775808", std::nullopt},
                                          {"1767225600.0", std::nullopt},
                                          {"1e3", std::nullopt},
                                          {"", std::nullopt},
                                          {"  ", std::nullopt},
                                          {"+-1", std::nullopt},
                                          {"++1", std::nullopt},
                                          {"1 2", std::nullopt},
                                          {"0x10", std::nullopt},
                                          {"abc", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_whole(c.text), c.value);
  }
  struct Real {
    const char* text;
    std::optional<double> value;
  };
  for (const auto& c : std::vector<Real>{{"1000.5", 1000.5},
                                         {" 2 ", 2.0},
                                         {"-0.25", -0.25},
                                         {"+1.5", 1.5},
                                         {".5", 0.5},
                                         {"1e-3", 0.001},
                                         {"1,5", std::nullopt},
                                         {"nan", std::nullopt},
                                         {"inf", std::nullopt},
                                         {"1e999", std::nullopt},
                                         {"+-1", std::nullopt},
                                         {"", std::nullopt},
                                         {"1.5x", std::nullopt},
                                         {"abc", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_real(c.text), c.value);
  }
}

TEST(MT4Csv, QuotedFieldsReadBackAsWritten) {
  for (const std::string field : {"plain", "Demo;Server", "say \"hi\"", "\"", "a\r\nb", "cr\ronly", " spaced ", ""}) {
    SCOPED_TRACE(field);
    const std::string line = csv_quote(field) + ";" + csv_quote(field);
    EXPECT_EQ(parse_csv(line), (Records{{field, field}}));
  }
  EXPECT_EQ(csv_quote("EURUSD"), "EURUSD");
}

}  // namespace
}  // namespace veltrano::mt4
