// The blackout's rules on plain lists: which event pauses which symbol when, and its settings' JSON and
// file.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "api/news_blackout.h"
#include "common/error.h"
#include "support/api_fixture.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

constexpr int64_t T = 1767625200;  // 2026-01-05 15:00 UTC

const std::vector<NewsEvent> kEvents = {
    {"Nonfarm Payrolls", "USD", T, kNewsImportanceHigh},
    {"ECB Speech", "EUR", T, kNewsImportanceModerate},
    {"FOMC Minutes", "USD", T + 600, kNewsImportanceHigh},  // its span overlaps the payrolls'
    {"BoJ Rate", "JPY", T + 7200, kNewsImportanceHigh},
};

// 30 minutes before, 15 after, high importance: the row names the event that pauses, or "".
TEST(NewsBlackout, WhichEventPausesWhichSymbolWhen) {
  NewsBlackoutSettings on;
  on.enabled = true;
  on.minutes_before = 30;
  on.minutes_after = 15;
  NewsBlackoutSettings moderate = on;
  moderate.min_importance = kNewsImportanceModerate;
  NewsBlackoutSettings off = on;
  off.enabled = false;
  struct Row {
    const char* what;
    const NewsBlackoutSettings& settings;
    std::string symbol;
    std::vector<std::string> currencies;
    int64_t now;
    std::string paused_by;
  };
  const std::vector<Row> rows = {
      {"a second before the span", on, "EURUSD", {"EUR", "USD"}, T - 1801, ""},
      {"the span's first second", on, "EURUSD", {"EUR", "USD"}, T - 1800, "Nonfarm Payrolls"},
      {"overlapping spans: the one that ends last", on, "EURUSD", {"EUR", "USD"}, T + 60, "FOMC Minutes"},
      {"the later span's last second", on, "EURUSD", {"EUR", "USD"}, T + 600 + 899, "FOMC Minutes"},
      {"its end: trading resumes", on, "EURUSD", {"EUR", "USD"}, T + 600 + 900, ""},
      {"gold by its profit currency", on, "XAUUSD", {"XAU", "USD"}, T - 1500, "Nonfarm Payrolls"},
      {"synthetic, whatever the terminal says of its currency", on, "Volatility 75 Index", {"USD"}, T, ""},
      {"synthetic, folded name", on, "BOOM 1000 index", {"USD"}, T, ""},
      {"no currency of the symbol", on, "EURGBP", {"EUR", "GBP"}, T, ""},
      {"below the importance asked", on, "EURGBP", {"EUR", "GBP"}, T, ""},
      {"at the importance asked", moderate, "EURGBP", {"EUR", "GBP"}, T, "ECB Speech"},
      {"another currency's later event", on, "USDJPY", {"USD", "JPY"}, T + 7200 - 1800, "BoJ Rate"},
      {"unknown currencies pause nothing", on, "EURUSD", {}, T, ""},
      {"switched off", off, "EURUSD", {"EUR", "USD"}, T, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto pause = news_pause(row.settings, kEvents, row.symbol, row.currencies, row.now);
    EXPECT_EQ(pause ? pause->event.name : "", row.paused_by);
  }
  const auto pause = news_pause(on, kEvents, "EURUSD", {"EUR", "USD"}, T - 1500);
  ASSERT_TRUE(pause);
  EXPECT_EQ(news_pause_message(*pause, "EURUSD"),
            "annonce economique Nonfarm Payrolls (USD, importance high) a 15:00 UTC: pause sur EURUSD jusqu'a 15:15 UTC");
}

TEST(NewsBlackout, SettingsAreOffByDefaultAndRefusedByField) {
  EXPECT_EQ(news_blackout_to_json({}), (Json{{"enabled", false}, {"minutes_before", 15}, {"minutes_after", 15},
                                            {"min_importance", "high"}, {"pause_manual", false}}));
  const NewsBlackoutSettings changed = news_blackout_from_json(Json{{"enabled", true}, {"min_importance", "low"}});
  EXPECT_TRUE(changed.enabled);
  EXPECT_EQ(changed.min_importance, kNewsImportanceLow);
  EXPECT_EQ(changed.minutes_before, 15) << "absent members keep their value";
  const std::vector<std::pair<Json, std::string>> bad = {
      {Json{{"minutes_before", 1441}}, "minutes_before"},
      {Json{{"minutes_after", -1}}, "minutes_after"},
      {Json{{"minutes_after", 1.5}}, "minutes_after"},
      {Json{{"min_importance", "urgent"}}, "min_importance"},
      {Json{{"min_importance", 3}}, "min_importance"},
      {Json{{"enabled", "yes"}}, "enabled"},
      {Json{{"pause_manuel", true}}, "pause_manuel"},
      {Json::array(), "objet"},
  };
  for (const auto& [patch, field] : bad) {
    SCOPED_TRACE(patch.dump());
    try {
      (void)news_blackout_from_json(patch);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find(field), std::string::npos) << e.what();
    }
  }
}

TEST(NewsBlackout, TheFileKeepsTheSettingsAndADamagedOneIsReportedAndLeft) {
  testing::TempFolder folder;
  const NewsBlackoutFile file(folder.path());
  EXPECT_FALSE(file.load().enabled) << "no file: off";
  NewsBlackoutSettings s;
  s.enabled = true;
  s.minutes_before = 5;
  s.pause_manual = true;
  file.save(s);
  EXPECT_EQ(news_blackout_to_json(file.load()), news_blackout_to_json(s));

  const std::string damaged = "{\"enabled\": tru";
  std::ofstream(file.path(), std::ios::trunc) << damaged;
  try {
    (void)file.load();
    ADD_FAILURE() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Le fichier news-blackout.json est endommage", 0), 0u) << e.what();
  }
  std::ifstream in(file.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

// A damaged settings file is said through the API, keeps the blackout off and is never written over.
class NewsBlackoutApi : public testing::ApiFixture {};

TEST_F(NewsBlackoutApi, ADamagedFileIsReportedAndNotReplacedByAChange) {
  std::filesystem::create_directories(settings());
  const std::string damaged = "{\"enabled\": true, \"minutes_befor\": 5}";
  std::ofstream(settings() / NewsBlackoutFile::FILE_NAME) << damaged;
  const Json status = api().news_blackout();
  EXPECT_FALSE(status["ok"]);
  EXPECT_EQ(status["message"].get<std::string>().rfind("Le fichier news-blackout.json est endommage", 0), 0u)
      << status.dump();
  EXPECT_FALSE(status["settings"]["enabled"]);
  const Json refused = api().update_news_blackout(Json{{"enabled", false}});
  EXPECT_FALSE(refused["ok"]);
  std::ifstream in(settings() / NewsBlackoutFile::FILE_NAME);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged);
}

}  // namespace
}  // namespace veltrano
