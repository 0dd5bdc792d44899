// The management rules against the simulated trade server: each case opens a position, moves the
// market, runs one pass and reads what the server now holds. The table runs on the simulator itself,
// through the terminal link (the link peer, in protocol versions 2 and 1) and through the MQL5 Expert
// Advisor's own code. Also the volume and stop fitting alone, and the link round trips of a pass.
#include <array>
#include <cmath>

#include "manage_fixture.h"
#include "served_terminal.h"

namespace veltrano::manage {
namespace {

using namespace testing;

TEST(ManageFitting, CloseVolumesFollowTheStepAndTheMinimum) {
  SymbolRules lots;
  lots.volume_min = 0.1;
  lots.volume_step = 0.01;
  struct Case {
    double wanted, open, volume;
    bool whole;
    double rest;
  };
  const Case cases[] = {
      {0.5, 1.0, 0.5, false, 0},      {0.337, 1.0, 0.33, false, 0},  // down to the step
      {0.05, 1.0, 0.1, false, 0},                                   // up to the minimum
      {0.075, 0.15, 0.15, true, 0.05},                             // the rest would be below the minimum
      {0.9, 1.0, 0.9, false, 0},                                   // a rest of exactly the minimum stays
      {1.2, 1.0, 1.0, true, 0},                                    // more than the position
      {0.0, 1.0, 0.0, false, 0},
  };
  for (const auto& c : cases) {
    const FittedVolume f = fit_close_volume(c.wanted, c.open, lots);
    EXPECT_NEAR(f.volume, c.volume, 1e-9) << c.wanted << " of " << c.open;
    EXPECT_EQ(f.whole, c.whole) << c.wanted << " of " << c.open;
    EXPECT_NEAR(f.rest_below_minimum, c.rest, 1e-9) << c.wanted << " of " << c.open;
  }
}

TEST(ManageFitting, StopsLandOnTheTickGridAwayFromThePriceAndOutsideTheStopsLevel) {
  SymbolRules quarter;
  quarter.digits = 2;
  quarter.point = 0.01;
  quarter.tick_size = 0.25;
  quarter.stops_level = 40;
  const MarketNow m{100.00, 100.25, nullptr};
  struct Case {
    double level;
    Side side;
    double sl;
  };
  const Case cases[] = {
      {99.10, Side::BUY, 99.00},    // down to the grid
      {99.50, Side::BUY, 99.50},    // on the grid and 50 points away
      {99.80, Side::BUY, 99.50},    // within 40 points of the bid: pulled back, then down to the grid
      {101.10, Side::SELL, 101.25}, // up to the grid
      {100.30, Side::SELL, 100.75}, // within the level of the ask
  };
  for (const auto& c : cases) {
    const auto sl = normalized_stop(c.level, c.side, quarter, m);
    ASSERT_TRUE(sl) << c.level;
    EXPECT_DOUBLE_EQ(*sl, c.sl) << c.level;
  }
  EXPECT_FALSE(normalized_stop(0.1, Side::BUY, quarter, MarketNow{0.2, 0.3, nullptr}));
}

struct RuleCase {
  const char* what;
  const char* symbol;
  int type;
  double volume;
  double sl;  // at the opening
  Rules rules;
  std::vector<std::array<double, 2>> ticks;  // bid, ask pushed before the pass
  double sl_after;
  double volume_after;  // 0: closed
  const char* says;     // in the pass's messages ("" for none)
};

Rules with_tp1_and_break_even(double percent, double tp1, BreakEven be) {
  Rules r = scale_out(percent, tp1);
  r.break_even = be;
  return r;
}

Rules atr_trailing(double multiple) {
  Rules r;
  Trailing t;
  t.mode = Trailing::Mode::ATR;
  t.atr_multiple = multiple;
  t.timeframe = "M15";
  r.trailing = t;
  return r;
}

Rules swing_trailing(double offset) {
  Rules r;
  Trailing t;
  t.mode = Trailing::Mode::SWING;
  t.offset_points = offset;
  t.timeframe = "M15";
  r.trailing = t;
  return r;
}

Rules at_price(ScaleOut::Share share, double amount, double price) {
  Rules r;
  ScaleOut s;
  s.share = share;
  s.percent = amount;
  s.volume = amount;
  s.at = ScaleOut::At::PRICE;
  s.price = price;
  r.scale_outs.push_back(s);
  return r;
}

const int BUY = mt5::ORDER_TYPE_BUY;
const int SELL = mt5::ORDER_TYPE_SELL;
using U = Threshold::Unit;

std::vector<RuleCase> rule_cases() {
  return {
      // Buys open at the ask 1.10010, sells at the bid 1.10000.
      {"break-even at 1R with an offset, buy", "EURUSD", BUY, 0.1, 1.09910, break_even(U::R, 1, 5),
       {{1.10110, 1.10120}}, 1.10015, 0.1, "Break-even a 1R: stop 1.09910 -> 1.10015 (entree + 5 points)"},
      {"break-even just short of 1R", "EURUSD", BUY, 0.1, 1.09910, break_even(U::R, 1, 5), {{1.10109, 1.10119}},
       1.09910, 0.1, ""},
      {"break-even at 50 points, sell", "EURUSD", SELL, 0.1, 1.10100, break_even(U::POINTS, 50, 5),
       {{1.09940, 1.09950}}, 1.09995, 0.1, "Break-even a 50 points"},
      {"break-even kept outside the stops level", "EURUSD", BUY, 0.1, 1.09910, break_even(U::POINTS, 5, 0),
       {{1.10015, 1.10025}}, 1.10005, 0.1, "-> 1.10005 (entree + 0 points), tenu a 10 points du prix"},
      {"trailing by points, buy", "EURUSD", BUY, 0.1, 1.09910, trailing_points(30), {{1.10200, 1.10210}}, 1.10170,
       0.1, "Stop suiveur a 30 points: stop 1.09910 -> 1.10170"},
      {"trailing by points, sell", "EURUSD", SELL, 0.1, 1.10100, trailing_points(30), {{1.09800, 1.09810}},
       1.09840, 0.1, "-> 1.09840"},
      {"a trailing stop never loosens", "EURUSD", BUY, 0.1, 1.09910, trailing_points(200), {{1.10100, 1.10110}},
       1.09910, 0.1, ""},
      {"trailing that starts after 2R, at 1R", "EURUSD", BUY, 0.1, 1.09910,
       trailing_points(30, 0, Threshold{U::R, 2}), {{1.10110, 1.10120}}, 1.09910, 0.1, ""},
      {"trailing that starts after 100 points, at 190", "EURUSD", SELL, 0.1, 1.10100,
       trailing_points(30, 0, Threshold{U::POINTS, 100}), {{1.09800, 1.09810}}, 1.09840, 0.1, "-> 1.09840"},
      {"trailing by 2 ATR M15, buy", "ATR", BUY, 0.1, 1.09500, atr_trailing(2), {{1.10400, 1.10410}}, 1.10200, 0.1,
       "Stop suiveur a 2 ATR M15"},
      {"trailing by 2 ATR M15, sell", "ATR", SELL, 0.1, 1.10500, atr_trailing(2), {{1.09700, 1.09710}}, 1.09910, 0.1,
       "-> 1.09910"},
      {"trailing behind the last swing low", "SWING", BUY, 0.1, 1.09500, swing_trailing(10), {{1.10100, 1.10110}},
       1.09690, 0.1, "derriere le dernier creux M15 (1.09700)"},
      {"trailing behind the last swing high", "PEAK", SELL, 0.1, 1.10500, swing_trailing(10), {{1.09900, 1.09910}},
       1.10310, 0.1, "derriere le dernier sommet M15 (1.10300)"},
      {"half at TP1 then break-even", "EURUSD", BUY, 0.2, 1.09910, scale_out(50, 1.10300, true),
       {{1.10310, 1.10320}}, 1.10010, 0.1, "Prise partielle 1 au TP1 1.10300: 0.1 lot sur 0.2"},
      {"a volume at a price, sell", "EURUSD", SELL, 0.1, 1.10100, at_price(ScaleOut::Share::VOLUME, 0.03, 1.09800),
       {{1.09780, 1.09790}}, 1.10100, 0.07, "0.03 lot sur 0.1"},
      {"a gap through the target and the break-even", "EURUSD", BUY, 0.2, 1.09910,
       with_tp1_and_break_even(50, 1.10300, BreakEven{Threshold{U::R, 1}, 5}), {{1.11000, 1.11010}}, 1.10015, 0.1,
       "Prise partielle 1 au TP1 1.10300"},
      {"nothing within the freeze level", "FROZEN", BUY, 0.1, 1.09900, trailing_points(20), {{1.09940, 1.09950}},
       1.09900, 0.1, "zone de gel (50 points)"},
      {"trailing on a tick of 0.25", "QUARTER", BUY, 1.0, 99.00, trailing_points(130), {{102.00, 102.25}}, 100.50,
       1.0, "-> 100.50"},
      {"break-even on a tick of 0.25, sell", "QUARTER", SELL, 1.0, 101.00, break_even(U::R, 1, 10),
       {{98.75, 99.00}}, 100.00, 1.0, "-> 100.00"},
      {"a rest below the minimum closes all", "MINLOT", BUY, 0.15, 1.09910,
       at_price(ScaleOut::Share::PERCENT, 50, 1.10200), {{1.10200, 1.10210}}, 0, 0,
       "cloture de toute la position (0.15 lot), le reste (0.05 lot) serait sous le minimum de 0.1 lot"},
  };
}

class ManageRulesThrough : public ::testing::TestWithParam<Backend> {};

TEST_P(ManageRulesThrough, EachRuleAgainstTheSimulatedServer) {
  for (const RuleCase& c : rule_cases()) {
    SCOPED_TRACE(c.what);
    ManualClock clock(WEDNESDAY_NOON);
    auto t = exchange(clock);
    ASSERT_TRUE(t->initialize({}));
    ServedTerminal served(GetParam(), *t, clock);
    const auto opened = *served.terminal().order_send(market(c.symbol, c.type, c.volume, c.sl));
    ASSERT_EQ(opened.retcode, mt5::TRADE_RETCODE_DONE);
    veltrano::testing::TempFolder dir;
    RulesStore store(dir.path() / RulesStore::FILE_NAME);
    Rules rules = c.rules;
    rules.initial_sl = c.sl;
    rules.initial_volume = c.volume;
    store.put({SERVER, LOGIN, opened.order}, rules);
    for (const auto& tick : c.ticks) t->push_tick(c.symbol, tick[0], tick[1]);
    const auto messages = run_pass(served.terminal(), store, SERVER, LOGIN);
    const std::string said = joined(messages);
    if (*c.says) EXPECT_NE(said.find(c.says), std::string::npos) << said;
    else EXPECT_TRUE(messages.empty()) << said;
    EXPECT_EQ(said.find("refuse"), std::string::npos) << said;
    const auto held = *t->positions_get(mt5::PositionFilter{std::nullopt, opened.order});
    if (c.volume_after == 0) {
      EXPECT_TRUE(held.empty());
      // Closed elsewhere now: the next pass drops its rules.
      run_pass(served.terminal(), store, SERVER, LOGIN);
      EXPECT_EQ(store.find({SERVER, LOGIN, opened.order}), nullptr);
      continue;
    }
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NEAR(held[0].sl, c.sl_after, 1e-9);
    EXPECT_NEAR(held[0].volume, c.volume_after, 1e-9);
  }
}

// A pass reads the positions, then (an Expert Advisor of version 2) every managed symbol's record, tick
// and candles in one batch: at most 3 round trips plus one per stop it moves, whatever the count of
// positions and symbols.
TEST_P(ManageRulesThrough, APassCostsAtMostThreeRoundTripsPlusOnePerStopMoved) {
  if (GetParam() == Backend::Direct) GTEST_SKIP() << "no link";
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  ServedTerminal served(GetParam(), *t, clock);
  veltrano::testing::TempFolder dir;
  RulesStore store(dir.path() / RulesStore::FILE_NAME);
  // Ten buys on EURUSD trailing by 30 points, ten on ATR by 2 ATR of M15, and one unmanaged.
  for (int i = 0; i < 21; ++i) {
    // Stops just outside what the first prices would trail to (EURUSD 30 points, ATR 200 points).
    const std::string symbol = i < 10 ? "EURUSD" : "ATR";
    const double sl = i < 10 ? 1.09980 : 1.09900;
    const auto opened = served.terminal().order_send(market(symbol, BUY, 0.1, sl));
    ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
    if (i == 20) break;
    Rules rules = i < 10 ? trailing_points(30) : atr_trailing(2);
    rules.initial_sl = sl;
    store.put({SERVER, LOGIN, opened->order}, rules);
  }
  struct Step {
    double eurusd_bid, atr_bid;
    int moved;
  };
  // Nothing due; then only EURUSD's ten stops; then nothing again (a stop never loosens); then all twenty.
  const Step steps[] = {{1.10000, 1.10000, 0}, {1.10200, 1.10000, 10}, {1.10190, 1.10000, 0}, {1.10300, 1.10400, 20}};
  for (const Step& step : steps) {
    t->push_tick("EURUSD", step.eurusd_bid, step.eurusd_bid + 0.0001);
    t->push_tick("ATR", step.atr_bid, step.atr_bid + 0.0001);
    const int before = served.round_trips();
    const auto said = run_pass(served.terminal(), store, SERVER, LOGIN);
    const int trips = served.round_trips() - before;
    int moved = 0;
    for (const auto& line : said) moved += line.find("Stop suiveur") != std::string::npos ? 1 : 0;
    EXPECT_EQ(moved, step.moved) << joined(said);
    if (GetParam() == Backend::LinkVersion1) {
      // One read at a time: the positions, and each symbol's record, tick and candles once a pass.
      EXPECT_LE(trips, 1 + 5 + step.moved);
    } else {
      EXPECT_LE(trips, 3 + step.moved) << "bid " << step.eurusd_bid;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ManageRulesThrough, ::testing::ValuesIn(management_backends()),
                         veltrano::testing::backend_name);

TEST(ManageRules, ATrailingStopMovesInStepsAndNeverLoosens) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t ticket = t->order_send(market("EURUSD", BUY, 0.1, 1.09910))->order;
  veltrano::testing::TempFolder dir;
  RulesStore store(dir.path() / RulesStore::FILE_NAME);
  Rules rules = trailing_points(30, 10);
  rules.initial_sl = 1.09910;
  store.put({SERVER, LOGIN, ticket}, rules);
  const std::array<double, 4> bids = {1.10200, 1.10205, 1.10190, 1.10215};
  const std::array<double, 4> stops = {1.10170, 1.10170, 1.10170, 1.10185};
  for (size_t i = 0; i < bids.size(); ++i) {
    t->push_tick("EURUSD", bids[i], bids[i] + 0.0001);
    run_pass(*t, store, SERVER, LOGIN);
    EXPECT_NEAR(t->positions_get()->at(0).sl, stops[i], 1e-9) << "bid " << bids[i];
  }
}

TEST(ManageRules, AScaleOutIsDoneOnceAndARefusedCloseWaitsForTheNextPass) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t ticket = t->order_send(market("EURUSD", BUY, 0.4, 1.09910))->order;
  veltrano::testing::TempFolder dir;
  RulesStore store(dir.path() / RulesStore::FILE_NAME);
  Rules rules = scale_out(25, 1.10300);
  rules.initial_volume = 0.4;
  store.put({SERVER, LOGIN, ticket}, rules);
  t->push_tick("EURUSD", 1.10310, 1.10320);
  t->queue_retcode("order_send", mt5::TRADE_RETCODE_REJECT, "Request rejected");
  auto said = joined(run_pass(*t, store, SERVER, LOGIN));
  EXPECT_NE(said.find("refuse, code 10006 - Request rejected"), std::string::npos) << said;
  EXPECT_EQ(store.find({SERVER, LOGIN, ticket})->scale_outs[0].state, ScaleOut::State::WAITING);
  EXPECT_NEAR(t->positions_get()->at(0).volume, 0.4, 1e-9);
  run_pass(*t, store, SERVER, LOGIN);
  run_pass(*t, store, SERVER, LOGIN);
  EXPECT_NEAR(t->positions_get()->at(0).volume, 0.3, 1e-9) << "a quarter of the first volume, once";
  EXPECT_EQ(store.find({SERVER, LOGIN, ticket})->scale_outs[0].state, ScaleOut::State::DONE);
}

TEST(ManageRules, AScaleOutWhoseAnswerNeverCameIsNotSentAgain) {
  ManualClock clock(WEDNESDAY_NOON);
  auto t = exchange(clock);
  ASSERT_TRUE(t->initialize({}));
  const int64_t ticket = t->order_send(market("EURUSD", BUY, 0.2, 1.09910))->order;
  veltrano::testing::TempFolder dir;
  RulesStore store(dir.path() / RulesStore::FILE_NAME);
  Rules rules = scale_out(50, 1.10300);
  rules.initial_volume = 0.2;
  store.put({SERVER, LOGIN, ticket}, rules);
  t->push_tick("EURUSD", 1.10310, 1.10320);
  sim::Fault lost;
  lost.operation = "order_send";
  lost.error = {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
  lost.count = 1;
  t->inject_fault(lost);
  const std::string first = joined(run_pass(*t, store, SERVER, LOGIN));
  EXPECT_NE(first.find(": non confirme (IPC timeout)"), std::string::npos) << first;
  const std::string second = joined(run_pass(*t, store, SERVER, LOGIN));
  EXPECT_NE(second.find("envoyee sans confirmation du terminal; elle n'est pas renvoyee"), std::string::npos) << second;
  EXPECT_NEAR(t->positions_get()->at(0).volume, 0.2, 1e-9);
  EXPECT_EQ(store.find({SERVER, LOGIN, ticket})->scale_outs[0].state, ScaleOut::State::PENDING);
}

}  // namespace
}  // namespace veltrano::manage
