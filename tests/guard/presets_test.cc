// The shipped presets load and name zones that exist; a damaged presets file names its faulty field.
#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "guard/guard_day.h"
#include "guard/presets.h"

namespace veltrano::guard {
namespace {

TEST(GuardPresets, TheShippedFileLoads) {
  const std::vector<Preset> presets = load_presets(VELTRANO_PRESETS_FILE);
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].name, "one-step 5 %/10 % static");
  EXPECT_EQ(presets[1].name, "two-step 5 %/10 % static");
  EXPECT_EQ(presets[2].name, "trailing 6 %");
  ManualClock clock;
  for (const Preset& p : presets) {
    SCOPED_TRACE(p.name);
    EXPECT_NO_THROW(GuardDay(p.rules.reset, clock));
    EXPECT_DOUBLE_EQ(p.rules.buffer_percent, 80.0);
    EXPECT_FALSE(p.rules.actions.close_all);
    EXPECT_FALSE(p.rules.actions.refuse_manual);
    ASSERT_TRUE(p.rules.total_loss.has_value());
    // What is written reads back the same.
    EXPECT_EQ(rules_to_json(rules_from_json(nlohmann::json::parse(rules_to_json(p.rules).dump()))),
              rules_to_json(p.rules));
  }
  EXPECT_EQ(presets[0].rules.reset.minutes, 17 * 60);
  EXPECT_EQ(presets[0].rules.daily_loss->base, DailyBase::HigherOfBalanceEquity);
  EXPECT_EQ(presets[2].rules.total_loss->mode, TotalLossMode::Trailing);
  EXPECT_TRUE(presets[2].rules.total_loss->lock_at_initial);
  EXPECT_DOUBLE_EQ(presets[2].rules.total_loss->limit.value, 6.0);
}

TEST(GuardPresets, DefaultsAreTheSettingsDailyStop) {
  const Rules rules = rules_from_json(nlohmann::json::parse(R"({"daily_loss": {"value": 3}})"));
  EXPECT_EQ(rules.daily_loss->base, DailyBase::DayStartBalance);
  EXPECT_EQ(rules.daily_loss->limit.unit, Unit::Percent);
  EXPECT_EQ(rules.reset.zone, "local");
  EXPECT_EQ(rules.reset.minutes, 0);
  EXPECT_DOUBLE_EQ(rules.buffer_percent, 80.0);
  EXPECT_FALSE(rules.actions.refuse_manual || rules.actions.close_all);
  EXPECT_EQ(rules.actions.halt_until, HaltUntil::UserResume);
  EXPECT_FALSE(rules.total_loss.has_value());
}

TEST(GuardPresets, FaultsNameTheirField) {
  const auto with_rules = [](const std::string& rules) {
    return R"({"format": 1, "presets": [{"name": "p", "rules": )" + rules + "}]}";
  };
  const struct {
    std::string text;
    const char* says;
  } rows[] = {
      {"{", "JSON invalide"},
      {R"({"format": 2, "presets": []})", "format"},
      {R"({"format": 1})", "presets"},
      {R"({"format": 1, "presets": [{"rules": {}}]})", "presets[0].name"},
      {R"({"format": 1, "presets": [{"name": "p", "rules": {}}, {"name": "p", "rules": {}}]})", "deux fois"},
      {R"({"format": 1, "presets": [{"name": "p", "rule": {}}]})", "presets[0].rule: champ inconnu"},
      {with_rules(R"({"daily_loss": {"value": 0}})"), "\"p\".rules.daily_loss.value"},
      {with_rules(R"({"daily_loss": {"value": 150}})"), "\"p\".rules.daily_loss.value"},
      {with_rules(R"({"daily_loss": {"value": "5"}})"), "\"p\".rules.daily_loss.value: un nombre"},
      {with_rules(R"({"daily_loss": {"value": 5, "base": "equity"}})"), "\"p\".rules.daily_loss.base"},
      {with_rules(R"({"reset": {"time": "24:00"}})"), "\"p\".rules.reset.time"},
      {with_rules(R"({"reset": {"time": "7:00"}})"), "\"p\".rules.reset.time"},
      {with_rules(R"({"total_loss": {"value": 6, "mode": "trail"}})"), "\"p\".rules.total_loss.mode"},
      {with_rules(R"({"total_loss": {"value": 6, "lock_at_initial": 1}})"), "\"p\".rules.total_loss.lock_at_initial"},
      {with_rules(R"({"min_trading_days": 2.5})"), "\"p\".rules.min_trading_days: doit etre un nombre entier"},
      {with_rules(R"({"buffer_percent": 0})"), "\"p\".rules.buffer_percent"},
      {with_rules(R"({"actions": {"halt_until": "never"}})"), "\"p\".rules.actions.halt_until"},
      {with_rules(R"({"daily_los": {"value": 5}})"), "\"p\".rules.daily_los: champ inconnu"},
      {with_rules(R"({"largest_day_share": {"stops_auto": true}})"), "\"p\".rules.largest_day_share.max_percent"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    try {
      presets_from_text(row.text);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Presets du garde: ", 0), 0u) << message;
      EXPECT_NE(message.find(row.says), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace veltrano::guard
