// The codec's own rules: text fields survive any character, numbers read back exactly, MQL5's error
// numbers reach the terminal interface's pairs, and the framing never holds more than one line's limit.
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "terminal_link/framing.h"
#include "terminal_link/pairing.h"
#include "terminal_link/protocol.h"

namespace veltrano::link {
namespace {

TEST(LinkProtocol, FieldsAndNumbers) {
  for (const std::string text : {"", "XAUUSD", "a\tb", "line\nfeed\r", "back\\slash\\t", "\\", "Volatility 75 (1s) Index"}) {
    SCOPED_TRACE(text);
    const std::string escaped = escape_field(text);
    EXPECT_EQ(escaped.find_first_of("\t\n\r"), std::string::npos);
    EXPECT_EQ(unescape_field(escaped), text);
  }
  EXPECT_EQ(encode_request(7, "symbol_info", {"A\tB"}), "7\tsymbol_info\tA\\tB\n");
  for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
           {0.1, "0.1"}, {100.0, "100"}, {1e-05, "1e-05"}, {99.98, "99.98"}, {-2.5, "-2.5"}, {0.0, "0"}}) {
    EXPECT_EQ(number_field(value), text);
    EXPECT_EQ(std::stod(text), value);
  }
}

TEST(LinkProtocol, Mql5ErrorNumbersAndPairs) {
  struct Row {
    int64_t number;
    int code;
    const char* text;
  };
  // From the table of docs/terminal-link.md.
  for (const Row& r : {Row{4301, -1, "Terminal: Call failed"}, Row{4302, -4, "Terminal: Not found"},
                       Row{4003, -2, "Terminal: Invalid params"}, Row{4752, -8, "Terminal: Auto-trading disabled"},
                       Row{4753, -4, "Terminal: Not found"}, Row{4756, -2, "Invalid arguments"},
                       Row{4401, -1, "Terminal: Call failed"}, Row{9999, -1, "Terminal: Call failed"},
                       Row{0, -1, "Terminal: Call failed"}}) {
    SCOPED_TRACE(r.number);
    const Answer a = parse_answer(R"({"id":3,"ok":false,"error":)" + std::to_string(r.number) + "}");
    EXPECT_EQ(a.error.code, r.code);
    EXPECT_EQ(a.error.text, r.text);
  }
  const Answer pair = parse_answer(R"({"id":3,"ok":false,"error":[-2,"Invalid \"comment\" argument"]})");
  EXPECT_EQ(pair.error.code, -2);
  EXPECT_EQ(pair.error.text, "Invalid \"comment\" argument");
  for (const char* bad : {"", "[]", "{}", R"({"id":"1","ok":true})", R"({"id":1})", R"({"id":1,"ok":false})",
                          R"({"id":1,"ok":false,"error":"x"})", R"({"id":1.5,"ok":true})"}) {
    EXPECT_THROW(parse_answer(bad), Error) << bad;
  }
}

TEST(LinkProtocol, RecordsRefuseWrongTypesAndKeepDefaults) {
  const mt5::AccountInfo a = account_from_json(nlohmann::json::parse(R"({"login":5001,"balance":12.5})"));
  EXPECT_EQ(a.login, 5001);
  EXPECT_EQ(a.balance, 12.5);
  EXPECT_TRUE(a.trade_expert) << "absent counts as true";
  EXPECT_THROW(account_from_json(nlohmann::json::parse(R"({"login":"5001"})")), Error);
  EXPECT_THROW(account_from_json(nlohmann::json::parse(R"({"balance":true})")), Error);
  EXPECT_THROW(rates_from_json(nlohmann::json::parse(R"([[1,2,3]])"), 0), Error);
  EXPECT_EQ(rates_from_json(nlohmann::json::parse(R"([[7300,1,2,0.5,1.5,10]])"), 7200)[0].time, 100);
}

// A misread event could pause the wrong symbol or none: an answer that is not exactly events is refused.
TEST(LinkProtocol, CalendarEventsComeBackInUtcOrAreRefusedWhole) {
  const auto events = calendar_from_json(
      nlohmann::json::parse(R"([{"name":"CPI","currency":"USD","time":7300,"importance":3}])"), 7200);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].time, 100);
  EXPECT_EQ(events[0].importance, mt5::CALENDAR_IMPORTANCE_HIGH);
  for (const char* bad : {R"([{"name":"","currency":"USD","time":1,"importance":3}])",
                          R"([{"name":"CPI","time":1,"importance":3}])",
                          R"([{"name":"CPI","currency":"USD","time":1,"importance":4}])",
                          R"([{"name":"CPI","currency":"USD","time":1.5,"importance":3}])",
                          R"([{"name":"CPI","currency":"USD","time":1,"importance":"high"}])",
                          R"([{"name":"CPI","currency":"USD","time":-9223372036854775807,"importance":3}])",
                          R"({"name":"CPI"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(calendar_from_json(nlohmann::json::parse(bad), 0), Error);
  }
}

TEST(LinkFraming, LinesAndTheLimit) {
  LineBuffer b(16);
  b.append("ab\r\ncd\ne");
  EXPECT_EQ(b.next(), "ab");
  EXPECT_EQ(b.next(), "cd");
  EXPECT_EQ(b.next(), std::nullopt);
  b.append("fghijklmnopqr\n");  // "efghijklmnopqr\n" is 15 bytes: within 16
  EXPECT_EQ(b.next(), "efghijklmnopqr");
  b.append("0123456789abcdef");  // 16 bytes and no line feed yet: past the limit
  EXPECT_THROW(b.next(), LineTooLong);
  LineBuffer exact(4);
  exact.append("abcd\n");
  EXPECT_THROW(exact.next(), LineTooLong);
}

TEST(LinkPairing, TheDocumentsWorkedExample) {
  // docs/terminal-link.md, "Pairing"; checked against Python's hmac module.
  const std::string token = "00112233445566778899aabbccddeeff";
  const std::string expert = "0123456789abcdef0123456789abcdef";
  const std::string veltrano = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(veltrano_proof(token, expert, veltrano), "4da6dc015785688c5b0971f53dd5c236e3a5c4975ed6e24cd5f138125de3dda6");
  EXPECT_EQ(expert_proof(token, veltrano, expert), "1d9fe1e36c534fc186e0ec13e53a9d6e37f99ff8f22c02a4ae22b1b99ec98f44");
  EXPECT_TRUE(proofs_equal("abc", "abc"));
  EXPECT_FALSE(proofs_equal("abc", "abd"));
  EXPECT_FALSE(proofs_equal("abc", "ab"));
  EXPECT_TRUE(is_hex(random_nonce(), 32));
  EXPECT_NE(random_nonce(), random_nonce());
}

// copy_closed_rates_after's result: times back through the offset, and what would let the gateway patch
// its bars wrongly refused.
TEST(LinkProtocol, ClosedRatesResults) {
  const ClosedRatesAnswer later = closed_rates_from_json(
      nlohmann::json::parse(R"({"bars":[[7500,1,2,0.5,1.5,9]],"later_only":true,"window":220,"epoch":3})"), 7200);
  EXPECT_TRUE(later.rates.later_only);
  EXPECT_EQ(later.rates.window, 220u);
  EXPECT_EQ(later.epoch, 3);
  ASSERT_EQ(later.rates.bars.size(), 1u);
  EXPECT_EQ(later.rates.bars[0].time, 300);
  const ClosedRatesAnswer whole =
      closed_rates_from_json(nlohmann::json::parse(R"({"bars":[],"window":0,"epoch":1})"), 0);
  EXPECT_FALSE(whole.rates.later_only);
  for (const char* bad : {R"([])", R"({"bars":[]})", R"({"window":1})",
                          R"({"bars":[[1,1,1,1,1,1],[2,1,1,1,1,1]],"window":1,"epoch":1})",  // more bars than the window
                          R"({"bars":[],"later_only":true,"window":1})",                      // later bars of no epoch
                          R"({"bars":[],"later_only":"yes","window":1,"epoch":1})",
                          R"({"bars":[],"window":-1,"epoch":1})", R"({"bars":[],"window":1.5,"epoch":1})",
                          R"({"bars":[],"window":1,"epoch":"1"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(closed_rates_from_json(nlohmann::json::parse(bad), 0), Error);
  }
}

}  // namespace
}  // namespace veltrano::link
