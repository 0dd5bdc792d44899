// The pure ranking and reason rules of the AUTO symbol rotation, on plain name lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/auto_rotation.h"

namespace veltrano {
namespace {

using Names = std::vector<std::string>;

struct RankCase {
  const char* label;
  Names available;
  std::string focus;
  bool news;
  Names expected;
};

class RankAutoSymbols : public ::testing::TestWithParam<RankCase> {};

TEST_P(RankAutoSymbols, BuildsTheWatchList) {
  const RankCase& c = GetParam();
  EXPECT_EQ(rank_auto_symbols(c.available, c.focus, c.news), c.expected);
}

const Names kExampleList = {"Boom 1000 Index", "Crash 500 Index", "Volatility 75 Index", "XAUUSD", "EURUSD"};

INSTANTIATE_TEST_SUITE_P(
    Rotation, RankAutoSymbols,
    ::testing::Values(
        // The worked example: without the news pair the focus symbol is not even eligible.
        RankCase{"example_without_news", kExampleList, "XAUUSD", false,
                 {"Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index"}},
        RankCase{"example_with_news", kExampleList, "XAUUSD", true,
                 {"XAUUSD", "Volatility 75 Index", "Crash 500 Index", "Boom 1000 Index", "EURUSD"}},
        // The focus matches by compact name, and beats the priority table.
        RankCase{"focus_by_compact_name", {"Volatility 75 Index", "Step Index"}, "step-index", false,
                 {"Step Index", "Volatility 75 Index"}},
        // Priority is matched by compact name too: "(1s)" variants are distinct entries of the table.
        RankCase{"priority_order",
                 {"Jump 50 Index", "Boom 500 Index", "Volatility 25 (1s) Index", "VOLATILITY 75 INDEX",
                  "Volatility 75 (1s) Index"},
                 "", false,
                 {"VOLATILITY 75 INDEX", "Volatility 75 (1s) Index", "Volatility 25 (1s) Index", "Boom 500 Index",
                  "Jump 50 Index"}},
        // Names outside the table rank after it, by compact name and code point, not by display text.
        RankCase{"unlisted_by_compact_name",
                 {"Volatility 100 Index", "Boom 300 Index", "Crash 300 Index", "Step Index"}, "", false,
                 {"Step Index", "Boom 300 Index", "Crash 300 Index", "Volatility 100 Index"}},
        // A synthetic name that also holds a market word is listed once.
        RankCase{"listed_once", {"Gold Crash Index", "EURUSD"}, "", true, {"EURUSD", "Gold Crash Index"}},
        // Market words match the compact name ("XAU/USD" -> xauusd); synthetic words the case-folded one.
        RankCase{"market_words_compact", {"XAU/USD", "US Tech 100", "NAS100", "Nasdaq"}, "", true,
                 {"NAS100", "Nasdaq", "US Tech 100", "XAU/USD"}},
        RankCase{"market_words_need_news", {"XAUUSD", "EURUSD", "BTCUSD"}, "XAUUSD", false, {}},
        // Equal on all three keys: the first place of the gathered list stands (stable sort).
        RankCase{"stable_on_equal_keys", {"Step Index.", "Step Index"}, "", false, {"Step Index.", "Step Index"}},
        RankCase{"empty", {}, "", true, {}}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.label); });

TEST(RankAutoSymbols, KeepsTheEighteenBest) {
  Names available;
  for (int i = 30; i > 0; --i) available.push_back("Volatility " + std::to_string(i * 10) + " Index");
  available.push_back("Volatility 75 Index");
  const Names watch = rank_auto_symbols(available, "Volatility 300 Index", false);
  ASSERT_EQ(watch.size(), AUTO_WATCHLIST_SIZE);
  EXPECT_EQ(watch[0], "Volatility 300 Index");  // focus
  EXPECT_EQ(watch[1], "Volatility 75 Index");   // priority
  EXPECT_EQ(watch[2], "Volatility 100 Index");  // then compact order: "volatility100index" < "volatility10index"
  EXPECT_EQ(watch[3], "Volatility 10 Index");
}

TEST(AllUnavailableReason, SortsAndDeduplicatesReasons) {
  const std::string prefix = "tous les marches sont temporairement indisponibles";
  EXPECT_EQ(all_unavailable_reason({"cooldown", "cooldown"}), prefix + " (cooldown)");
  EXPECT_EQ(all_unavailable_reason({per_symbol_limit_reason(1), "cooldown", per_symbol_limit_reason(1)}),
            prefix + " (cooldown, limite de 1 position(s) sur l'actif)");
  EXPECT_EQ(per_symbol_limit_reason(2), "limite de 2 position(s) sur l'actif");
}

}  // namespace
}  // namespace veltrano
