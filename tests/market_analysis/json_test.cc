#include "market_analysis/json.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(JsonTest, KeysInFieldOrderWithNulls) {
  const EngineReport wait = evaluate_engine("EURUSD", {});
  const Json j = to_json(wait);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol", "direction", "confidence", "entry", "zone", "stop_loss",
                                            "take_profits", "ratio", "duration", "details", "formatted"}));
  EXPECT_TRUE(j["entry"].is_null());
  EXPECT_TRUE(j["zone"].is_null());
  EXPECT_TRUE(j["stop_loss"].is_null());
  EXPECT_TRUE(j["take_profits"].is_array() && j["take_profits"].empty());
  EXPECT_TRUE(j["confidence"].is_number_integer());
  EXPECT_EQ(j["formatted"], wait.formatted());
  EXPECT_EQ(fields_to_json(wait).size(), 10u);

  const EngineReport trade("S", "SELL", 84, 100.0, EngineReport::Zone(99.9, 100.1), 100.75, {99.25, 98.5, 97.75},
                           3.0, "Scalping", {"a"});
  EXPECT_EQ(to_json(trade)["zone"], Json::array({99.9, 100.1}));
  EXPECT_EQ(to_json(trade)["take_profits"], Json::array({99.25, 98.5, 97.75}));

  const StrategyPlan plan(Signal::NO_TRADE, 20, std::nullopt, std::nullopt, {}, {"EMA 50/200 H1 non alignees"});
  EXPECT_EQ(to_json(plan).dump(),
            R"({"signal":"AUCUN TRADE","confidence":20,"entry":null,"invalidation":null,"take_profits":[],)"
            R"("reasons":["EMA 50/200 H1 non alignees"]})");
}

}  // namespace
}  // namespace veltrano
