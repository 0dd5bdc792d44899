#include "market_analysis/engine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "fixtures.h"
#include "market_analysis/indicators.h"

namespace veltrano {
namespace {

using testing::concat;
using testing::doji;
using testing::line;
using Texts = std::vector<std::string>;
using Prices = std::vector<double>;

// 30 bars voting up, down or flat (EMA 20 against the EMA of all 30 closes).
CandleSeries up() { return line(30, 100, 1); }
CandleSeries down() { return line(30, 130, -1); }
CandleSeries flat() { return line(30, 100, 0); }

// Flat M5 then a fall and a rise: break, momentum, EMA and ATR hold and the two moves set the RSI
// (2.24 then 4.76: 69.6 with an ATR of 0.5; 2 then 5: 72.9; 2.25 then 4.875: exactly 70); `last_volume` 1 equals the mean, so the
// volume test fails by default.
CandleSeries m5_buy(double fall = 2.24, double rise = 4.76, double last_volume = 1.0) {
  CandleSeries c = concat(line(38, 100, 0), {doji(100 - fall)});
  const double p = 100 - fall + rise;
  c.push_back(Candle(0, p, p, p, p, last_volume));
  return c;
}
// Steady steps of 0.5 ending at 100: ATR 0.5, RSI 100 or 0 (outside both windows).
CandleSeries m5_rising() { return line(40, 80.5, 0.5); }
CandleSeries m5_falling() { return line(40, 119.5, -0.5); }

// The seven mandatory codes, each given its series.
MarketMap map7(CandleSeries d1, CandleSeries h4, CandleSeries h1, CandleSeries m30, CandleSeries m15,
               CandleSeries m5, CandleSeries m1) {
  return {{"D1", d1}, {"H4", h4}, {"H1", h1}, {"M30", m30}, {"M15", m15}, {"M5", m5}, {"M1", m1}};
}

MarketMap with(MarketMap map, const std::string& code, CandleSeries candles) {
  map[code] = std::move(candles);
  return map;
}

Texts details(const char* trend, const char* structure, const char* momentum, const char* volume,
              const char* ema_state, const char* rsi, const char* atr_text, const char* conclusion) {
  return {std::string("Tendance : ") + trend,
          std::string("Structure : ") + structure + "; CHOCH exige avant entree inverse",
          std::string("Momentum : ") + momentum,
          std::string("Volume : ") + volume + " a la moyenne",
          "Liquidite : surveiller les derniers Swing High et Swing Low",
          "Actualites : calendrier economique a verifier avant toute execution",
          "Order Blocks / FVG : confluence requise, jamais signal unique",
          std::string("EMA : ") + ema_state,
          std::string("RSI : ") + rsi,
          std::string("ATR : ") + atr_text,
          std::string("Conclusion : ") + conclusion};
}

Texts plus(Texts texts, const std::string& more) {
  texts.push_back(more);
  return texts;
}

void expect_near(const std::optional<double>& actual, const std::optional<double>& expected) {
  ASSERT_EQ(actual.has_value(), expected.has_value());
  if (expected) {
    EXPECT_NEAR(*actual, *expected, 1e-9);
  }
}

const char* const kTrade = "configuration validee";
const char* const kWait = "ATTENDRE les confirmations manquantes";

struct EngineCase {
  const char* name;
  MarketMap market;
  std::string direction;
  int confidence;
  Texts details;
  std::optional<double> entry = std::nullopt;
  std::optional<EngineReport::Zone> zone = std::nullopt;
  std::optional<double> stop_loss = std::nullopt;
  Prices targets = {};
};

TEST(EvaluateEngineTest, ScoresAndDetails) {
  const MarketMap all_up = map7(up(), up(), up(), up(), up(), m5_buy(), up());
  const EngineCase cases[] = {
      {"empty map", {}, "ATTENDRE", 0, {"Timeframes obligatoires manquants: D1, H4, H1, M30, M15, M5, M1"}},
      {"H4 of 29 bars", with(all_up, "H4", line(29, 100, 1)), "ATTENDRE", 0,
       {"Timeframes obligatoires manquants: H4"}},
      {"M1 empty", with(all_up, "M1", {}), "ATTENDRE", 0,
       {"Timeframes obligatoires manquants: M1"}},
      {"all up, MN of 29 ignored: raw 110 capped to 100", with(all_up, "MN", line(29, 100, 1)), "BUY", 100,
       details("alignement 7/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "69.6 (valide)", "0.50000", kTrade),
       102.52, EngineReport::Zone(102.42, 102.62), 101.77, {103.27, 104.02, 104.77}},
      {"nine usable timeframes", with(with(all_up, "MN", up()), "W1", up()), "BUY", 100,
       details("alignement 9/9 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "69.6 (valide)", "0.50000", kTrade),
       102.52, EngineReport::Zone(102.42, 102.62), 101.77, {103.27, 104.02, 104.77}},
      {"RSI 72.9 caps at 84 and still trades", with(all_up, "M5", m5_buy(2, 5, 2.0)), "BUY", 84,
       details("alignement 7/7 unites, primaire haussiere", "BOS confirme", "confirme", "superieur", "alignees",
               "72.9 (non valide)", "0.50000", kTrade),
       103.0, EngineReport::Zone(102.9, 103.1), 102.25, {103.75, 104.5, 105.25}},
      {"RSI exactly 70 is outside the BUY window", with(all_up, "M5", m5_buy(2.25, 4.875)), "BUY", 84,
       details("alignement 7/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "70.0 (non valide)", "0.50893", kTrade),
       102.625, EngineReport::Zone(102.523214285714286, 102.726785714285714), 101.861607142857143,
       {103.388392857142857, 104.151785714285714, 104.915178571428571}},
      {"two votes up: exactly 70 trades", map7(up(), flat(), flat(), flat(), flat(), m5_rising(), flat()), "BUY",
       70,
       details("alignement 2/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "100.0 (non valide)", "0.50000", kTrade),
       100.0, EngineReport::Zone(99.9, 100.1), 99.25, {100.75, 101.5, 102.25}},
      {"one vote up: 65 waits", map7(flat(), flat(), flat(), flat(), flat(), m5_rising(), flat()), "ATTENDRE", 65,
       details("alignement 1/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "100.0 (non valide)", "0.50000", kWait)},
      {"vote sum 3 earns 10", map7(up(), up(), flat(), flat(), flat(), m5_buy(), flat()), "BUY", 80,
       details("alignement 3/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "69.6 (valide)", "0.50000", kTrade),
       102.52, EngineReport::Zone(102.42, 102.62), 101.77, {103.27, 104.02, 104.77}},
      {"vote sum 4 earns 20", map7(up(), up(), up(), flat(), flat(), m5_buy(), flat()), "BUY", 95,
       details("alignement 4/7 unites, primaire haussiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "69.6 (valide)", "0.50000", kTrade),
       102.52, EngineReport::Zone(102.42, 102.62), 101.77, {103.27, 104.02, 104.77}},
      {"SELL with ATR 0.5", map7(down(), down(), down(), down(), down(), m5_falling(), down()), "SELL", 84,
       details("alignement 7/7 unites, primaire baissiere", "BOS confirme", "confirme", "inferieur", "alignees",
               "0.0 (non valide)", "0.50000", kTrade),
       100.0, EngineReport::Zone(99.9, 100.1), 100.75, {99.25, 98.5, 97.75}},
      {"SELL refused by the gate caps at 69",
       map7(up(), down(), down(), down(), down(), m5_falling(), down()), "ATTENDRE", 69,
       plus(details("alignement 6/7 unites, primaire baissiere", "BOS confirme", "confirme", "inferieur",
                    "alignees", "0.0 (non valide)", "0.50000", kWait),
            "SELL interdit: tendance D1 haussiere ou indisponible")},
      {"vote sum zero: SELL sense, no gate", map7(up(), up(), up(), down(), down(), m5_falling(), flat()),
       "ATTENDRE", 75,
       details("alignement 3/7 unites, primaire range", "BOS confirme", "confirme", "inferieur", "alignees",
               "0.0 (non valide)", "0.50000", kWait)},
      {"flat M5 earns no ATR points", map7(up(), up(), up(), up(), up(), line(40, 100, 0), up()), "ATTENDRE", 50,
       details("alignement 6/7 unites, primaire haussiere", "BOS non confirme", "insuffisant", "inferieur",
               "non alignees", "100.0 (non valide)", "0.00000", kWait)},
  };
  for (const EngineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineReport r = evaluate_engine("SYM", c.market);
    EXPECT_EQ(r.symbol(), "SYM");
    EXPECT_EQ(r.direction(), c.direction);
    EXPECT_EQ(r.confidence(), c.confidence);
    EXPECT_EQ(r.details(), c.details);
    // Levels of decimal fixtures carry binary rounding; the exact cases are in TextForm.
    expect_near(r.entry(), c.entry);
    expect_near(r.stop_loss(), c.stop_loss);
    ASSERT_EQ(r.zone().has_value(), c.zone.has_value());
    if (c.zone) {
      expect_near(r.zone()->first, c.zone->first);
      expect_near(r.zone()->second, c.zone->second);
    }
    ASSERT_EQ(r.take_profits().size(), c.targets.size());
    for (size_t i = 0; i < c.targets.size(); ++i) expect_near(r.take_profits()[i], c.targets[i]);
    EXPECT_EQ(r.ratio(), c.targets.empty() ? 0.0 : 3.0);
    EXPECT_EQ(r.duration(), c.details.size() == 1 ? "Intraday" : "Scalping");
  }
}

TEST(EvaluateEngineTest, FixturesHoldTheirPremises) {
  EXPECT_EQ(format_fixed(rsi(closes(m5_buy())).back(), 1), "69.6");
  EXPECT_EQ(format_fixed(rsi(closes(m5_buy(2, 5))).back(), 1), "72.9");
  EXPECT_EQ(rsi(closes(m5_buy(2.25, 4.875))).back(), 70.0);
  EXPECT_EQ(atr(m5_rising(), 14), 0.5);
}

TEST(EngineReportTest, TextForm) {
  const EngineReport buy = evaluate_engine("Volatility 75 Index",
                                           map7(up(), up(), up(), up(), up(), m5_rising(), up()));
  EXPECT_EQ(buy.formatted(),
            "Actif : Volatility 75 Index\n\nDirection : BUY\n\nConfiance : 84 %\n\n"
            "Entree ideale : 100.00000\n\nZone d'entree : 99.90000 - 100.10000\n\nStop Loss : 99.25000\n\n"
            "Take Profit 1 : 100.75000\nTake Profit 2 : 101.50000\nTake Profit 3 : 102.25000\n\n"
            "Ratio Risque/Rendement : 1:3.0\n\nDuree estimee : Scalping\n\nAnalyse detaillee :\n"
            "* Tendance : alignement 7/7 unites, primaire haussiere\n"
            "* Structure : BOS confirme; CHOCH exige avant entree inverse\n"
            "* Momentum : confirme\n* Volume : inferieur a la moyenne\n"
            "* Liquidite : surveiller les derniers Swing High et Swing Low\n"
            "* Actualites : calendrier economique a verifier avant toute execution\n"
            "* Order Blocks / FVG : confluence requise, jamais signal unique\n"
            "* EMA : alignees\n* RSI : 100.0 (non valide)\n* ATR : 0.50000\n"
            "* Conclusion : configuration validee");

  EXPECT_EQ(evaluate_engine("X", {}).formatted(),
            "Actif : X\n\nDirection : ATTENDRE\n\nConfiance : 0 %\n\nEntree ideale : --\n\nZone d'entree : --\n\n"
            "Stop Loss : --\n\nTake Profit 1 : --\nTake Profit 2 : --\nTake Profit 3 : --\n\n"
            "Ratio Risque/Rendement : 1:0.0\n\nDuree estimee : Intraday\n\nAnalyse detaillee :\n"
            "* Timeframes obligatoires manquants: D1, H4, H1, M30, M15, M5, M1");

  // Built by hand: two targets padded with "--", no details leaves a lone "* ".
  const EngineReport padded("S", "SELL", 90, 1.0, EngineReport::Zone(0.9, 1.1), 1.2, {0.8, 0.6}, 2.25,
                            "Scalping", {});
  const std::string text = padded.formatted();
  EXPECT_NE(text.find("Take Profit 2 : 0.60000\nTake Profit 3 : --\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Ratio Risque/Rendement : 1:2.2\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nAnalyse detaillee :\n* ")) << text;

  const EngineReport four("S", "BUY", 90, 100.0, std::nullopt, std::nullopt, {1, 2, 3, 4}, 3.0, "Scalping",
                          {"a"});
  EXPECT_EQ(four.formatted().find("Take Profit 4"), std::string::npos);
  EXPECT_NE(four.formatted().find("Take Profit 3 : 3.00000\n"), std::string::npos);
  // Five decimals from the exact binary value: 2.000005 is stored just below the tie, 0.015625 is an
  // exact tie and goes to the even digit.
  const EngineReport rounding("S", "BUY", 90, 2.000005, std::nullopt, 0.015625, {}, 3.0, "Scalping", {"a"});
  EXPECT_NE(rounding.formatted().find("Entree ideale : 2.00000\n"), std::string::npos);
  EXPECT_NE(rounding.formatted().find("Stop Loss : 0.01562\n"), std::string::npos);
}

}  // namespace
}  // namespace veltrano
