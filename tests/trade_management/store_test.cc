// The store of management rules: what it writes reads back, a damaged file is reported and left alone,
// closed positions drop their rules, and a restart in the middle of a scale-out never closes a second share.
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "manage_fixture.h"

namespace veltrano::manage {
namespace {

using namespace testing;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

Rules every_rule() {
  Rules r;
  r.initial_sl = 1.09910;
  r.initial_volume = 0.4;
  r.tp1 = 1.10300;
  r.break_even = BreakEven{Threshold{Threshold::Unit::R, 1.5}, 7};
  Trailing t;
  t.mode = Trailing::Mode::SWING;
  t.timeframe = "H1";
  t.swing_strength = 3;
  t.offset_points = 12;
  t.start = Threshold{Threshold::Unit::POINTS, 80};
  t.step_points = 10;
  r.trailing = t;
  ScaleOut first;
  first.percent = 25;
  first.then_break_even = true;
  first.break_even_offset_points = 3;
  ScaleOut second;
  second.share = ScaleOut::Share::VOLUME;
  second.volume = 0.1;
  second.at = ScaleOut::At::PRICE;
  second.price = 1.10500;
  second.state = ScaleOut::State::PENDING;
  second.volume_before = 0.3;
  second.volume_sent = 0.1;
  r.scale_outs = {first, second};
  return r;
}

TEST(ManageStore, RulesReadBackPerServerLoginAndTicket) {
  veltrano::testing::TempFolder dir;
  const auto file = dir.path() / "etat" / RulesStore::FILE_NAME;
  {
    RulesStore store(file);
    store.put({SERVER, LOGIN, 11}, every_rule());
    store.put({SERVER, LOGIN + 1, 11}, trailing_points(20));
    store.put({"Autre-Serveur", LOGIN, 11}, trailing_points(30));
  }
  RulesStore store(file);
  ASSERT_EQ(store.size(), 3u);
  const Rules* r = store.find({SERVER, LOGIN, 11});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tp1, 1.10300);
  EXPECT_EQ(r->break_even->trigger.at, 1.5);
  EXPECT_EQ(r->break_even->offset_points, 7);
  EXPECT_EQ(r->trailing->mode, Trailing::Mode::SWING);
  EXPECT_EQ(r->trailing->timeframe, "H1");
  EXPECT_EQ(r->trailing->swing_strength, 3);
  EXPECT_EQ(r->trailing->start.unit, Threshold::Unit::POINTS);
  EXPECT_EQ(r->trailing->step_points, 10);
  ASSERT_EQ(r->scale_outs.size(), 2u);
  EXPECT_TRUE(r->scale_outs[0].then_break_even);
  EXPECT_EQ(r->scale_outs[1].share, ScaleOut::Share::VOLUME);
  EXPECT_EQ(r->scale_outs[1].state, ScaleOut::State::PENDING);
  EXPECT_EQ(r->scale_outs[1].volume_before, 0.3);
  EXPECT_EQ(store.find({"Autre-Serveur", LOGIN, 11})->trailing->distance_points, 30);

  // Only this account's closed tickets go.
  const int64_t open[] = {12};
  EXPECT_EQ(store.prune(SERVER, LOGIN, open), 1u);
  EXPECT_EQ(RulesStore(file).size(), 2u);
  EXPECT_EQ(std::filesystem::directory_iterator(file.parent_path())->path(), file) << "no temporary file left";
}

TEST(ManageStore, InvalidRulesAreRefusedInFrenchAndChangeNothing) {
  veltrano::testing::TempFolder dir;
  RulesStore store(dir.path() / RulesStore::FILE_NAME);
  struct Case {
    Rules rules;
    const char* says;
  };
  Rules no_stop = break_even(Threshold::Unit::R, 1, 0);
  Rules zero = trailing_points(0);
  Rules share = scale_out(120, 1.1);
  Rules no_tp1 = scale_out(50, 0);
  const Case cases[] = {
      {no_stop, "un break-even en R demande le stop initial de la position"},
      {zero, "distance du stop suiveur invalide"},
      {share, "prise partielle 1: part invalide"},
      {no_tp1, "au TP1 sans TP1"},
  };
  for (const auto& c : cases) {
    try {
      store.put({SERVER, LOGIN, 5}, c.rules);
      ADD_FAILURE() << c.says;
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(store.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(store.file()));
}

TEST(ManageStore, AWriteThatFailsChangesNothing) {
  veltrano::testing::TempFolder dir;
  const auto file = dir.path() / RulesStore::FILE_NAME;
  RulesStore store(file);
  store.put({SERVER, LOGIN, 1}, trailing_points(20));
  const std::string before = read(file);
  // The temporary file cannot be written where a folder stands.
  std::filesystem::create_directory(dir.path() / (std::string(RulesStore::FILE_NAME) + ".tmp"));
  EXPECT_THROW(store.put({SERVER, LOGIN, 2}, trailing_points(30)), Error);
  EXPECT_THROW(store.remove({SERVER, LOGIN, 1}), Error);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_NE(store.find({SERVER, LOGIN, 1}), nullptr);
  EXPECT_EQ(read(file), before);
}

TEST(ManageStore, ADamagedFileIsReportedAndLeftAsItIs) {
  const char* damaged[] = {
      "{\"format\": 1, \"positions\": [",
      "{\"format\": 1, \"positions\": [{\"server\": \"S\", \"login\": 1, \"ticket\": \"x\"}]}",
      "{\"format\": 1, \"positions\": [{\"server\": \"S\", \"login\": 1, \"ticket\": 2, \"trailing\": {\"mode\": \"loin\"}}]}",
      "{\"format\": 1, \"positions\": [{\"server\": \"S\", \"login\": 1, \"ticket\": 2, \"initial_sl\": -1}]}",
      "{\"format\": 9, \"positions\": []}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* text : damaged) {
    veltrano::testing::TempFolder dir;
    const auto file = dir.path() / RulesStore::FILE_NAME;
    write(file, text);
    try {
      RulesStore store(file);
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Le fichier des regles de gestion " + file.string() + " est endommage"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(read(file), text);
  }
}

TEST(ManageStore, ARestartInTheMiddleOfAScaleOutNeverClosesASecondShare) {
  for (const bool close_went_through : {true, false}) {
    SCOPED_TRACE(close_went_through ? "the close executed before the crash" : "the crash came before the close");
    ManualClock clock(WEDNESDAY_NOON);
    auto t = exchange(clock);
    ASSERT_TRUE(t->initialize({}));
    const int64_t ticket = t->order_send(market("EURUSD", mt5::ORDER_TYPE_BUY, 0.2, 1.09910))->order;
    veltrano::testing::TempFolder dir;
    const auto file = dir.path() / RulesStore::FILE_NAME;
    const PositionKey key{SERVER, LOGIN, ticket};
    t->push_tick("EURUSD", 1.10310, 1.10320);
    {
      RulesStore store(file);
      Rules rules = scale_out(50, 1.10300);
      rules.initial_volume = 0.2;
      store.put(key, rules);
      // What the pass does before it sends, then the program dies.
      store.mark_pending(key, 0, 0.2, 0.1);
      if (close_went_through) {
        auto close = market("EURUSD", mt5::ORDER_TYPE_SELL, 0.1);
        close.position = ticket;
        ASSERT_EQ(t->order_send(close)->retcode, mt5::TRADE_RETCODE_DONE);
      }
    }
    RulesStore store(file);
    const std::string said = joined(run_pass(*t, store, SERVER, LOGIN));
    run_pass(*t, store, SERVER, LOGIN);
    EXPECT_NEAR(t->positions_get()->at(0).volume, close_went_through ? 0.1 : 0.2, 1e-9);
    const ScaleOut::State state = store.find(key)->scale_outs[0].state;
    if (close_went_through) {
      EXPECT_EQ(state, ScaleOut::State::DONE);
      EXPECT_TRUE(said.empty()) << said;
    } else {
      EXPECT_EQ(state, ScaleOut::State::PENDING);
      EXPECT_NE(said.find("prise partielle 1 envoyee sans confirmation du terminal; elle n'est pas renvoyee"),
                std::string::npos)
          << said;
    }
  }
}

}  // namespace
}  // namespace veltrano::manage
