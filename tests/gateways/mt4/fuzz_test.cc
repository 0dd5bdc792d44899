// Random and truncated bridge files: the reader and the gateway may refuse them, never crash or hang.
// The seed is fixed so that a failure replays; the inputs are small and their number bounded.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt4/csv.h"
#include "gateways/mt4/mt4_gateway.h"
#include "gateways/mt4/temp_bridge.h"

namespace veltrano {
namespace {

using mt4::CsvRecord;

// Bytes weighted towards what steers the reader: separators, quotes, line ends, digits, UTF-8 pieces.
std::string random_text(std::mt19937& rng, size_t max_length) {
  static const std::vector<std::string> pieces = {
      ";", ";", "\"", "\"", "\"\"", "\n", "\r\n", "\r", " ", "\t", "0", "1", "5", "9", ".", "-", "+", "e",
      "a", "Z", "CLOSE", "\xEF\xBB\xBF", "\xC3\xA9", "\xC3", "\xA9", "\xFF", "\xF0\x9F\x93\x88", std::string(1, '\0')};
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (size_t n = length(rng); n > 0; --n) text += pieces[pick(rng)];
  return text;
}

// Writes records so that parse_csv reads them back unchanged. The leading mark keeps a first field
// that itself begins with one.
std::string serialise(const std::vector<CsvRecord>& records) {
  std::string text = "\xEF\xBB\xBF";
  for (const auto& record : records) {
    if (record.size() == 1 && record[0].empty()) {
      text += "\"\"";  // a single empty field, which a bare blank line would lose
    } else {
      for (size_t i = 0; i < record.size(); ++i) text += (i ? ";" : "") + mt4::csv_quote(record[i]);
    }
    text += "\n";
  }
  return text;
}

// Lines that are valid, then cut at every length: what a reader meets in a half-written file.
std::vector<std::string> truncations() {
  const std::vector<std::string> whole = {
      "1767225600;5001;\"Demo;Server\";1000.50;990.25;800\r\n",
      "\xEF\xBB\xBF" "123;EURUSD;BUY;0.10;1.1;1.2;0;0;\"say \"\"x\"\"\"\n124;\"Or \xC3\xA9\";SELL;1;2;3;4;5;6\n",
      "EURUSD;1.10\nEURUSD;1.11\r\nGBPUSD;1.25\n",
  };
  std::vector<std::string> cut;
  for (const auto& text : whole) {
    for (size_t n = 0; n <= text.size(); ++n) cut.push_back(text.substr(0, n));
  }
  return cut;
}

TEST(MT4CsvFuzz, ReaderRefusesOrReadsBack) {
  std::mt19937 rng(20260101);
  std::vector<std::string> inputs = truncations();
  for (int i = 0; i < 4000; ++i) inputs.push_back(random_text(rng, 40));
  size_t refused = 0;
  for (const auto& text : inputs) {
    SCOPED_TRACE(::testing::PrintToString(text));
    try {
      const auto records = mt4::parse_csv(text);
      EXPECT_EQ(mt4::parse_csv(serialise(records)), records);
      const auto first = mt4::parse_first_csv_record(text);
      EXPECT_EQ(first.has_value(), !records.empty());
      if (first) {
        EXPECT_EQ(*first, records.front());
      }
    } catch (const mt4::CsvError& e) {
      ++refused;
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // Both paths must have been exercised, or the generator has drifted.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, inputs.size());
}

TEST(MT4CsvFuzz, GatewayAnswersEveryDamagedFile) {
  ManualClock clock(1767225600.0);
  testing::TempBridge bridge;
  MT4Gateway gateway(bridge.folder(), clock);
  BrokerConfigFields fields;
  fields.platform = "MT4";
  fields.login = 5001;
  const BrokerConfig config(fields);

  std::mt19937 rng(7);
  std::vector<std::string> inputs = truncations();
  for (int i = 0; i < 600; ++i) inputs.push_back(random_text(rng, 30));
  for (const auto& text : inputs) {
    SCOPED_TRACE(::testing::PrintToString(text));
    for (const char* name : {mt4::kStatusFile, mt4::kPositionsFile, mt4::kMarketFile}) bridge.write(name, text);
    const ConnectionStatus status = gateway.connect(config, "");  // a refusal is a value, never a throw
    if (!status.connected) {
      EXPECT_EQ(status.balance, 0.0);
    }
    auto refused_or_read = [](auto&& call) {
      try {
        call();
      } catch (const Error& e) {
        const std::string message = e.what();
        // A damaged file, or a status of another account than the one connected (login 5001).
        EXPECT_TRUE(message.rfind("Etat MT4 illisible: ", 0) == 0 ||
                    message.rfind("Le compte MT4 ouvert dans le terminal (", 0) == 0)
            << message;
      }
    };
    refused_or_read([&] { (void)gateway.snapshot(); });
    refused_or_read([&] { EXPECT_LE(gateway.available_symbols().size(), 1u); });
    refused_or_read([&] { (void)gateway.market_series("EURUSD", 3); });
  }
}

}  // namespace
}  // namespace veltrano
