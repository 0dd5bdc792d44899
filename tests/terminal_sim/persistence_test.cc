// The demo account survives a restart in its state file; a damaged state file is reported and kept;
// the control file moves the terminal switches of a running simulator.
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "sim_fixture.h"

namespace veltrano::sim {
namespace {

using testing::TempDir;
using testing::WEDNESDAY_NOON;

SimSettings in(const std::filesystem::path& dir) {
  SimSettings s;
  s.data_dir = dir;
  s.fast_password_hash = true;
  return s;
}

mt5::InitializeOptions login(int64_t number, const std::string& password) {
  mt5::InitializeOptions o;
  o.login = number;
  o.password = password;
  o.server = "Veltrano-Demo";
  return o;
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Levels that do not survive the server's rounding (an overflow to infinity, an underflow to 0) are refused
// as not normalised, so the state file never holds a level it cannot read back, and the account survives.
TEST(SimPersistence, LevelsThatCannotBeHeldAreRefusedAndTheAccountReadsBack) {
  TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  int64_t ticket = 0;
  double balance = 0.0;
  {
    SimulatedTerminal t(clock, in(dir.path()));
    ASSERT_TRUE(t.initialize(login(4243, "pw")));
    auto buy = testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01);
    buy.tp = 1e308;
    EXPECT_EQ(t.order_send(buy)->retcode, mt5::TRADE_RETCODE_INVALID_STOPS);
    buy.tp = 0.0;
    const auto opened = *t.order_send(buy);
    ASSERT_EQ(opened.retcode, mt5::TRADE_RETCODE_DONE);
    ticket = opened.order;
    mt5::TradeRequest sltp;
    sltp.action = mt5::TRADE_ACTION_SLTP;
    sltp.position = ticket;
    sltp.symbol = "Volatility 75 Index";
    for (double level : {1e308, 1e-320}) {
      sltp.tp = level;
      EXPECT_EQ(t.order_send(sltp)->retcode, mt5::TRADE_RETCODE_INVALID_STOPS) << level;
    }
    EXPECT_EQ(t.positions_get()->at(0).tp, 0.0);
    balance = t.account_info()->balance;
  }
  SimulatedTerminal t(clock, in(dir.path()));
  ASSERT_TRUE(t.initialize({}));
  EXPECT_EQ(t.account_info()->balance, balance);
  ASSERT_EQ(t.positions_get()->size(), 1u);
  EXPECT_EQ(t.positions_get()->at(0).ticket, ticket);
}

// A state holding a number that is not finite would be written as null and refused at the next start:
// it is never written, and the login that would have created it is refused with the reason.
TEST(SimPersistence, AStateThatCannotReadBackIsNeverWritten) {
  TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  SimSettings settings = in(dir.path());
  settings.starting_balance = std::numeric_limits<double>::infinity();
  SimulatedTerminal t(clock, settings);
  EXPECT_FALSE(t.initialize(login(4244, "pw")));
  EXPECT_NE(t.last_error().text.find("nombre fini"), std::string::npos) << t.last_error().text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / SimulatedTerminal::STATE_FILE));
}

TEST(SimPersistence, TheAccountAndTheSessionSurviveARestart) {
  TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  int64_t ticket = 0;
  mt5::AccountInfo before;
  std::vector<mt5::Deal> deals_before;
  {
    SimulatedTerminal t(clock, in(dir.path()));
    ASSERT_TRUE(t.initialize(login(4242, "my secret")));
    ASSERT_TRUE(t.symbol_select("GBPUSD", true));
    auto buy = testing::market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1);
    const auto first = *t.order_send(buy);
    ASSERT_EQ(first.retcode, mt5::TRADE_RETCODE_DONE);
    const auto second = *t.order_send(buy);
    auto close = testing::market_order("XAUUSD", mt5::ORDER_TYPE_SELL, 0.1);
    close.position = first.order;
    ASSERT_EQ(t.order_send(close)->retcode, mt5::TRADE_RETCODE_DONE);
    ticket = second.order;
    before = *t.account_info();
    deals_before = *t.history_deals_get(0, 4e9);
  }
  const std::string text = read(dir.path() / SimulatedTerminal::STATE_FILE);
  EXPECT_EQ(text.find("my secret"), std::string::npos) << "only a salted hash is stored";
  EXPECT_NE(text.find("$argon2"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  clock.advance(5);
  SimulatedTerminal t(clock, in(dir.path()));
  ASSERT_TRUE(t.initialize({})) << "the logged-in session is remembered";
  const auto after = *t.account_info();
  EXPECT_EQ(after.login, 4242);
  EXPECT_EQ(after.balance, before.balance);
  const auto positions = *t.positions_get();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].ticket, ticket);
  const auto deals = *t.history_deals_get(0, 4e9);
  ASSERT_EQ(deals.size(), deals_before.size());
  for (size_t i = 0; i < deals.size(); ++i) {
    EXPECT_EQ(deals[i].ticket, deals_before[i].ticket);
    EXPECT_EQ(deals[i].profit, deals_before[i].profit);
    EXPECT_EQ(deals[i].entry, deals_before[i].entry);
  }
  EXPECT_TRUE(t.symbol_info("GBPUSD")) << "the Market Watch is kept";
  // Prices continue from where they were, and tickets do not repeat.
  EXPECT_NEAR(t.symbol_info_tick("XAUUSD")->bid, positions[0].price_current, 5.0);
  const auto next = *t.order_send(testing::market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1));
  EXPECT_GT(next.order, ticket);
  EXPECT_GT(next.deal, deals.back().ticket);
  EXPECT_FALSE(t.initialize(login(4242, "wrong")));
  EXPECT_TRUE(t.initialize(login(4242, "my secret")));
}

TEST(SimPersistence, ADamagedStateFileIsReportedAndKeptAside) {
  const std::vector<std::pair<const char*, std::string>> damages = {
      {"not JSON", "{\"format\": 1, \"accounts\": ["},
      {"missing fields", R"({"format": 1, "accounts": [{"login": 5}]})"},
      {"unknown format", R"({"format": 99})"},
  };
  for (const auto& [what, content] : damages) {
    SCOPED_TRACE(what);
    TempDir dir;
    const auto file = dir.path() / SimulatedTerminal::STATE_FILE;
    { std::ofstream(file) << content; }
    ManualClock clock(WEDNESDAY_NOON);
    try {
      SimulatedTerminal t(clock, in(dir.path()));
      ADD_FAILURE() << "a damaged state file must not be accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("endommage"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(".damaged-"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("simulator-state.json.damaged-", 0) != 0) continue;
      EXPECT_EQ(read(entry.path()), content);
      ++kept;
    }
    EXPECT_EQ(kept, 1);
  }
}

TEST(SimPersistence, AStateFileFromTheOtherPlatformOpensWithTheDemoPassword) {
  // Password hashes differ by platform (Argon2id off Windows, PBKDF2-HMAC-SHA256 on Windows).
  const std::string foreign = crypto::can_verify_password_hash("$pbkdf2-sha256$i=100000$AAAA$AAAA")
                                  ? "$argon2id$v=19$m=65536,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAA"
                                  : "$pbkdf2-sha256$i=100000$AAAAAAAAAAAAAAAAAAAAAA==$AAAA";
  ASSERT_FALSE(crypto::can_verify_password_hash(foreign));
  TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  {
    SimulatedTerminal t(clock, in(dir.path()));
    ASSERT_TRUE(t.initialize(login(4242, "my secret")));
    ASSERT_EQ(t.order_send(testing::market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1))->retcode,
              mt5::TRADE_RETCODE_DONE);
    EXPECT_EQ(t.take_notices().size(), 1u);  // the account's creation, said once
    t.shutdown();
  }
  const auto file = dir.path() / SimulatedTerminal::STATE_FILE;
  auto state = nlohmann::json::parse(read(file));
  state["accounts"][0]["password_hash"] = foreign;
  { std::ofstream(file) << state.dump(2); }

  SimulatedTerminal t(clock, in(dir.path()));
  const auto notices = t.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("4242"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("\"demo\""), std::string::npos) << notices[0];
  EXPECT_TRUE(t.take_notices().empty());
  EXPECT_FALSE(t.initialize(login(4242, "my secret")));
  ASSERT_TRUE(t.initialize(login(4242, "demo")));
  const auto positions = t.positions_get();
  ASSERT_TRUE(positions);
  EXPECT_EQ(positions->size(), 1u);
  t.shutdown();
  // The reset hash was saved: the next start has nothing to tell.
  const std::string saved = nlohmann::json::parse(read(file))["accounts"][0]["password_hash"].get<std::string>();
  EXPECT_TRUE(crypto::can_verify_password_hash(saved)) << saved;
}

TEST(SimPersistence, ALoginThatCannotBeSavedIsRefused) {
  TempDir dir;
  const auto blocker = dir.path() / "not-a-folder";
  { std::ofstream(blocker) << "x"; }
  ManualClock clock(WEDNESDAY_NOON);
  SimulatedTerminal t(clock, in(blocker / "veltrano"));
  EXPECT_FALSE(t.initialize(login(12, "p")));
  EXPECT_EQ(t.last_error().code, mt5::RES_E_FAIL);
  EXPECT_NE(t.last_error().text.find("non enregistre"), std::string::npos) << t.last_error().text;
  EXPECT_FALSE(t.account_info());
}

TEST(SimPersistence, TheControlFileMovesTheSwitchesOfARunningSimulator) {
  TempDir dir;
  ManualClock clock(WEDNESDAY_NOON);
  SimulatedTerminal t(clock, in(dir.path()));
  ASSERT_TRUE(t.initialize(login(1, "p")));
  EXPECT_TRUE(t.terminal_info()->trade_allowed);
  SimulatedTerminal::write_control(dir.path(), false, true);
  clock.advance(1);
  auto info = *t.terminal_info();
  EXPECT_FALSE(info.trade_allowed);
  EXPECT_TRUE(info.tradeapi_disabled);
  EXPECT_FALSE(t.order_send(testing::market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.01)));
  EXPECT_EQ(t.last_error().code, mt5::RES_E_AUTO_TRADING_DISABLED);
  SimulatedTerminal::write_control(dir.path(), false, false);
  clock.advance(1);
  const auto refused = t.order_send(testing::market_order("EURUSD", mt5::ORDER_TYPE_BUY, 0.01));
  ASSERT_TRUE(refused) << t.last_error().text;
  EXPECT_EQ(refused->retcode, mt5::TRADE_RETCODE_CLIENT_DISABLES_AT);
  // The switches are the terminal's, not the account's: a restart keeps them.
  SimulatedTerminal again(clock, in(dir.path()));
  ASSERT_TRUE(again.initialize({}));
  EXPECT_FALSE(again.terminal_info()->trade_allowed);
}

}  // namespace
}  // namespace veltrano::sim
