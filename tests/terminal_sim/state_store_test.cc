// The simulator's state store on real folders: restarts (clean ones and processes that die without a
// word), writes that fail (on command, and against a real file size limit), torn and damaged journals,
// files that are not regular, and state files of the earlier format.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "sim_fixture.h"
#include "support/failing_state_files.h"

namespace veltrano::sim {
namespace {

using testing::TempDir;

// 2026-01-07 12:00:51, a Wednesday: the position opens late in its minute, so that a restart replays
// most of that minute.
constexpr double LATE_IN_THE_MINUTE = testing::WEDNESDAY_NOON + 51.0;
const std::string STEP = "Step Index";  // moves 0.1 every second; no stops level

SimSettings store_in(const std::filesystem::path& dir, std::shared_ptr<StateFiles> files = nullptr) {
  SimSettings s;
  s.data_dir = dir;
  s.fast_password_hash = true;
  s.state_files = std::move(files);
  return s;
}

mt5::InitializeOptions login_as(int64_t number) {
  mt5::InitializeOptions o;
  o.login = number;
  o.password = "pw";
  o.server = "Veltrano-Demo";
  return o;
}

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void expect_no_temporary_file(const std::filesystem::path& dir) {
  for (const auto& name : names_in(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A buy and a sell on Step Index with a stop and a target one step away: the first tick checked against
// them closes each.
std::vector<int64_t> open_tight_positions(SimulatedTerminal& t) {
  std::vector<int64_t> tickets;
  for (int type : {mt5::ORDER_TYPE_BUY, mt5::ORDER_TYPE_SELL}) {
    const mt5::Tick tick = *t.symbol_info_tick(STEP);
    auto r = testing::market_order(STEP, type, 0.1);
    const double ref = type == mt5::ORDER_TYPE_BUY ? tick.bid : tick.ask;
    r.sl = type == mt5::ORDER_TYPE_BUY ? ref - 0.1 : ref + 0.1;
    r.tp = type == mt5::ORDER_TYPE_BUY ? ref + 0.1 : ref - 0.1;
    r.sl = std::round(r.sl * 10) / 10;
    r.tp = std::round(r.tp * 10) / 10;
    const auto sent = t.order_send(r);
    EXPECT_TRUE(sent) << t.last_error().text;
    EXPECT_EQ(sent->retcode, mt5::TRADE_RETCODE_DONE) << sent->comment;
    tickets.push_back(sent->order);
  }
  return tickets;
}

// Every closing deal comes after its position's opening, and after the last tick seen before the restart.
void expect_closes_after_opens(SimulatedTerminal& t, int64_t last_seen) {
  const auto deals = *t.history_deals_get(0, 4e10);
  std::map<int64_t, int64_t> opened;
  int closes = 0;
  for (const auto& d : deals) {
    if (d.entry == mt5::DEAL_ENTRY_IN && d.type != mt5::DEAL_TYPE_BALANCE) opened[d.position_id] = d.time;
    if (d.entry != mt5::DEAL_ENTRY_OUT) continue;
    ++closes;
    ASSERT_TRUE(opened.count(d.position_id)) << d.position_id;
    EXPECT_GT(d.time, last_seen) << "closed by a tick replayed from before the restart: " << d.comment;
    EXPECT_GE(d.time, opened[d.position_id]);
  }
  EXPECT_EQ(closes, 2) << "both positions are closed by the first new tick";
}

TEST(SimStateStore, AfterARestartStopsAreCheckedOnlyAgainstNewTicks) {
  for (const bool clean : {true, false}) {
    SCOPED_TRACE(clean ? "clean stop" : "the process dies");
    TempDir dir;
    ManualClock clock(LATE_IN_THE_MINUTE);
    if (clean) {
      SimulatedTerminal t(clock, store_in(dir.path()));
      ASSERT_TRUE(t.initialize(login_as(61)));
      open_tight_positions(t);
    } else {
      // A child process trades and ends without any destructor, as after kill -9.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        SimulatedTerminal* t = new SimulatedTerminal(clock, store_in(dir.path()));
        const bool ok = t->initialize(login_as(61)) && open_tight_positions(*t).size() == 2;
        ::_exit(ok && !::testing::Test::HasFailure() ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    clock.advance(4);  // back at 12:00:55: the prices restart at 12:00:00
    SimulatedTerminal again(clock, store_in(dir.path()));
    ASSERT_TRUE(again.initialize({}));
    expect_closes_after_opens(again, static_cast<int64_t>(LATE_IN_THE_MINUTE));
  }
}

TEST(SimStateStore, ATradeThatCannotBeWrittenIsUndoneAndRefused) {
  TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  auto files = std::make_shared<veltrano::testing::FailingStateFiles>();
  int64_t kept = 0;
  {
    SimulatedTerminal t(clock, store_in(dir.path(), files));
    ASSERT_TRUE(t.initialize(login_as(62)));
    const auto opened = *t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01));
    ASSERT_EQ(opened.retcode, mt5::TRADE_RETCODE_DONE);
    kept = opened.order;
    const auto before = *t.positions_get();
    const double balance = t.account_info()->balance;
    const size_t deals = t.history_deals_get(0, 4e10)->size();

    files->fail_now();
    clock.advance(3);
    mt5::TradeRequest modify;
    modify.action = mt5::TRADE_ACTION_SLTP;
    modify.position = kept;
    modify.symbol = "Volatility 75 Index";
    modify.sl = std::round(before[0].price_open * 0.5);
    auto close = testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_SELL, 0.01);
    close.position = kept;
    const mt5::TradeRequest requests[] = {
        testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01), modify, close};
    for (const auto& request : requests) {
      SCOPED_TRACE(request.action == mt5::TRADE_ACTION_SLTP ? "modify" : request.position ? "close" : "open");
      const auto refused = t.order_send(request);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->retcode, mt5::TRADE_RETCODE_ERROR);
      EXPECT_EQ(refused->comment, "Request processing error");
      EXPECT_EQ(refused->order, 0);
      EXPECT_EQ(refused->deal, 0);
      const auto now = *t.positions_get();
      ASSERT_EQ(now.size(), 1u);
      EXPECT_EQ(now[0].ticket, kept);
      EXPECT_EQ(now[0].sl, 0.0);
      EXPECT_EQ(t.account_info()->balance, balance);
      EXPECT_EQ(t.history_deals_get(0, 4e10)->size(), deals);
    }
    EXPECT_GT(files->failures(), 0);
    expect_no_temporary_file(dir.path());

    // Once the disk takes writes again, trading goes on where it was, with the next ticket.
    files->heal();
    const auto next = *t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01));
    ASSERT_EQ(next.retcode, mt5::TRADE_RETCODE_DONE);
    EXPECT_EQ(next.order, kept + 1);
    // The process then dies on a full disk: its last words are lost, not its trades.
    files->fail_now();
  }
  SimulatedTerminal t(clock, store_in(dir.path()));
  ASSERT_TRUE(t.initialize({}));
  const auto positions = *t.positions_get();
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(positions[0].ticket, kept);
  EXPECT_EQ(positions[0].sl, 0.0);
  EXPECT_EQ(positions[1].ticket, kept + 1);
  expect_no_temporary_file(dir.path());
}

// A real write failure: the child process may not grow any file past its current size.
TEST(SimStateStore, AFileSizeLimitRefusesTheTradeAndLosesNothing) {
  TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  {
    SimulatedTerminal t(clock, store_in(dir.path()));
    ASSERT_TRUE(t.initialize(login_as(63)));
    ASSERT_EQ(t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01))->retcode,
              mt5::TRADE_RETCODE_DONE);
  }
  const auto journal = dir.path() / SimulatedTerminal::JOURNAL_FILE;
  const std::string journal_before = slurp(journal);
  const std::string state_before = slurp(dir.path() / SimulatedTerminal::STATE_FILE);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    const rlimit limit{journal_before.size() + 64, journal_before.size() + 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    SimulatedTerminal* t = new SimulatedTerminal(clock, store_in(dir.path()));
    int code = 10;
    if (t->initialize({})) {
      const auto sent = t->order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01));
      code = !sent ? 11 : sent->retcode == mt5::TRADE_RETCODE_ERROR && t->positions_get()->size() == 1 ? 0 : 12;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no login, 11: no answer, 12: not refused with 10011";
  EXPECT_EQ(slurp(journal), journal_before) << "the half-written record is cut away";
  EXPECT_EQ(slurp(dir.path() / SimulatedTerminal::STATE_FILE), state_before);
  expect_no_temporary_file(dir.path());
  SimulatedTerminal t(clock, store_in(dir.path()));
  ASSERT_TRUE(t.initialize({}));
  EXPECT_EQ(t.positions_get()->size(), 1u);
}

// Trades made by a process that dies are in the journal; its last line, cut by the crash, is dropped with a
// notice; a line damaged in the middle stops the start, and both files are kept aside.
TEST(SimStateStore, TheJournalSurvivesACrashAndATornLastLineOnly) {
  TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  auto files = std::make_shared<veltrano::testing::FailingStateFiles>();
  std::vector<int64_t> tickets;
  {
    SimulatedTerminal t(clock, store_in(dir.path(), files));
    ASSERT_TRUE(t.initialize(login_as(64)));
    for (int i = 0; i < 3; ++i) {
      clock.advance(2);
      tickets.push_back(
          t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01))->order);
    }
    files->fail_now();  // the process dies: nothing more reaches the disk
  }
  const auto journal = dir.path() / SimulatedTerminal::JOURNAL_FILE;
  const std::string complete = slurp(journal);
  ASSERT_GE(std::count(complete.begin(), complete.end(), '\n'), 4) << "a header and a line per change";
  {
    std::ofstream(journal, std::ios::app | std::ios::binary) << complete.substr(0, 40);  // torn while written
    SimulatedTerminal t(clock, store_in(dir.path()));
    const auto notices = t.take_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("incomplete"), std::string::npos) << notices[0];
    ASSERT_TRUE(t.initialize({}));
    const auto positions = *t.positions_get();
    ASSERT_EQ(positions.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(positions[i].ticket, tickets[i]);
    // The next change rewrites the snapshot: nothing is appended behind the torn line.
    ASSERT_EQ(t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01))->retcode,
              mt5::TRADE_RETCODE_DONE);
  }
  {
    SimulatedTerminal t(clock, store_in(dir.path()));
    EXPECT_TRUE(t.take_notices().empty());
    ASSERT_TRUE(t.initialize({}));
    EXPECT_EQ(t.positions_get()->size(), 4u);
  }
  // One altered character in a line that is followed by others.
  {
    SimulatedTerminal t(clock, store_in(dir.path(), files));
    files->heal();
    ASSERT_TRUE(t.initialize({}));
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01))->retcode,
                mt5::TRADE_RETCODE_DONE);
    files->fail_now();
  }
  std::string text = slurp(journal);
  const size_t second = text.find('\n') + 1;
  const size_t at = text.find("\"volume\":0.01", second);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at, text.find('\n', second)) << "inside the first record";
  text[at + 11] = '9';
  { std::ofstream(journal, std::ios::binary | std::ios::trunc) << text; }
  const std::string snapshot = slurp(dir.path() / SimulatedTerminal::STATE_FILE);
  try {
    SimulatedTerminal t(clock, store_in(dir.path()));
    ADD_FAILURE() << "a damaged journal must not be accepted";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("endommage a la ligne 2"), std::string::npos) << e.what();
  }
  int aside = 0;
  for (const auto& name : names_in(dir.path())) {
    if (name.rfind("simulator-state.json.damaged-", 0) == 0) {
      EXPECT_EQ(slurp(dir.path() / name), snapshot);
      ++aside;
    }
    if (name.rfind("simulator-state.journal.damaged-", 0) == 0) {
      EXPECT_EQ(slurp(dir.path() / name), text);
      ++aside;
    }
  }
  EXPECT_EQ(aside, 2) << "both files are kept for inspection";
}

// A change appends only what it changed, whatever the history; when the journal outgrows the snapshot
// the snapshot is rewritten whole and nothing is lost.
TEST(SimStateStore, AChangeCostsTheSameWhateverTheHistoryAndTheJournalIsFolded) {
  TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  auto files = std::make_shared<veltrano::testing::FailingStateFiles>();
  const auto journal = dir.path() / SimulatedTerminal::JOURNAL_FILE;
  size_t deals = 0;
  {
    SimulatedTerminal t(clock, store_in(dir.path(), files));
    ASSERT_TRUE(t.initialize(login_as(69)));
    const int snapshots_at_start = files->replaced(SimulatedTerminal::STATE_FILE);
    const auto round_trip = [&] {
      clock.advance(1);
      const auto opened = *t.order_send(testing::market_order("Step Index", mt5::ORDER_TYPE_BUY, 0.1));
      auto close = testing::market_order("Step Index", mt5::ORDER_TYPE_SELL, 0.1);
      close.position = opened.order;
      const auto closed = *t.order_send(close);
      return opened.retcode == mt5::TRADE_RETCODE_DONE && closed.retcode == mt5::TRADE_RETCODE_DONE;
    };
    auto size = [&] { return std::filesystem::file_size(journal); };
    uintmax_t before = size();
    ASSERT_TRUE(round_trip());
    const uintmax_t first = size() - before;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(round_trip());
    before = size();
    ASSERT_TRUE(round_trip());
    EXPECT_LE(size() - before, first + 64) << "the 102nd trade writes no more than the first";
    int rounds = 0;
    while (files->replaced(SimulatedTerminal::STATE_FILE) == snapshots_at_start && rounds < 3000) {
      ASSERT_TRUE(round_trip());
      ++rounds;
    }
    EXPECT_LT(rounds, 3000) << "the journal is folded into the snapshot once it passes 1 Mio";
    EXPECT_LT(size(), 64u * 1024) << "a new journal begins";
    ASSERT_TRUE(round_trip());
    deals = t.history_deals_get(0, 4e10)->size();
    files->fail_now();  // the process dies: what is on disk is the folded snapshot and the new journal
  }
  SimulatedTerminal t(clock, store_in(dir.path()));
  ASSERT_TRUE(t.initialize({}));
  EXPECT_EQ(t.history_deals_get(0, 4e10)->size(), deals);
  EXPECT_TRUE(t.positions_get()->empty());
}

// When the snapshot is rewritten but the journal's new header is not, the old journal is recognised as
// older than the snapshot and ignored: its records are already in the snapshot.
TEST(SimStateStore, AJournalOlderThanItsSnapshotIsIgnored) {
  TempDir dir;
  ManualClock clock(testing::WEDNESDAY_NOON);
  auto files = std::make_shared<veltrano::testing::FailingStateFiles>();
  {
    SimulatedTerminal t(clock, store_in(dir.path(), files));
    ASSERT_TRUE(t.initialize(login_as(65)));
    ASSERT_EQ(t.order_send(testing::market_order("Volatility 75 Index", mt5::ORDER_TYPE_BUY, 0.01))->retcode,
              mt5::TRADE_RETCODE_DONE);
    files->fail_after(1);  // the clean stop rewrites the snapshot, then cannot start the new journal
  }
  {
    SimulatedTerminal t(clock, store_in(dir.path()));
    ASSERT_TRUE(t.initialize({}));
    EXPECT_EQ(t.positions_get()->size(), 1u) << "the position is not read twice";
    EXPECT_EQ(t.history_deals_get(0, 4e10)->size(), 2u);
  }
}

// A state file of the earlier format (the snapshot alone, without the last ticks) still opens; a position
// opened late in its minute is not closed by the ticks replayed from the start of that minute.
TEST(SimStateStore, AStateFileOfTheEarlierFormatStillOpens) {
  TempDir dir;
  const nlohmann::json old = {
      {"format", 1},
      {"server", "Veltrano-Demo"},
      {"session_login", 66},
      {"next_order", 5000003},
      {"next_deal", 3000003},
      {"prices", {{STEP, 8123.4}}},
      {"market_watch", {STEP, "XAUUSD"}},
      {"accounts",
       {{{"login", 66},
         {"password_hash", "placeholder"},
         {"name", "Demo 66"},
         {"server", "Veltrano-Demo"},
         {"currency", "USD"},
         {"leverage", 100},
         {"balance", 10000.0},
         {"credit", 0.0},
         {"positions",
          {{{"ticket", 5000001}, {"time", static_cast<int64_t>(LATE_IN_THE_MINUTE)}, {"type", 0}, {"magic", 7},
            {"identifier", 5000001}, {"reason", 3}, {"volume", 0.1}, {"price_open", 8123.5}, {"sl", 8123.3},
            {"tp", 8123.5}, {"swap", 0.0}, {"symbol", STEP}, {"comment", ""}, {"swap_day", 20460}}}},
         {"deals",
          {{{"ticket", 3000001}, {"order", 0}, {"time", 1767787000}, {"type", 2}, {"entry", 0}, {"profit", 10000.0}},
           {{"ticket", 3000002}, {"order", 5000001}, {"time", static_cast<int64_t>(LATE_IN_THE_MINUTE)},
            {"type", 0}, {"entry", 0}, {"position_id", 5000001}, {"volume", 0.1}, {"price", 8123.5},
            {"symbol", STEP}}}}}}}};
  std::string text = old.dump(2);
  // A real hash of "pw", so that the account opens with its own password.
  {
    ManualClock c(testing::WEDNESDAY_NOON);
    TempDir other;
    {
      SimulatedTerminal t(c, store_in(other.path()));
      ASSERT_TRUE(t.initialize(login_as(66)));
    }
    const auto state = nlohmann::json::parse(slurp(other.path() / SimulatedTerminal::STATE_FILE));
    text.replace(text.find("placeholder"), 11, state["accounts"][0]["password_hash"].get<std::string>());
  }
  { std::ofstream(dir.path() / SimulatedTerminal::STATE_FILE, std::ios::binary) << text; }
  ManualClock clock(LATE_IN_THE_MINUTE + 4);
  SimulatedTerminal t(clock, store_in(dir.path()));
  ASSERT_TRUE(t.initialize(login_as(66)));
  EXPECT_EQ(t.account_info()->login, 66);
  EXPECT_TRUE(t.symbol_info("XAUUSD"));
  const auto deals = *t.history_deals_get(0, 4e10);
  int closes = 0;
  for (const auto& d : deals) {
    if (d.entry != mt5::DEAL_ENTRY_OUT) continue;
    ++closes;
    EXPECT_GE(d.time, static_cast<int64_t>(LATE_IN_THE_MINUTE)) << d.comment;
  }
  EXPECT_EQ(closes, 1) << "the stop one step away is hit by the first tick from its opening";
  const auto next = *t.order_send(testing::market_order("XAUUSD", mt5::ORDER_TYPE_BUY, 0.1));
  ASSERT_EQ(next.retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_EQ(next.order, 5000004) << "after the order of the stop's close";
}

// The state file, its journal and the control file are read only when they are regular files, within a
// cap: a FIFO or a link to a device is refused at once, and left where it is.
TEST(SimStateStore, FilesThatAreNotRegularAreRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* file;
    bool fifo;  // else a link to /dev/zero
  };
  const Case cases[] = {
      {"state FIFO", SimulatedTerminal::STATE_FILE, true},
      {"state on /dev/zero", SimulatedTerminal::STATE_FILE, false},
      {"journal FIFO", SimulatedTerminal::JOURNAL_FILE, true},
      {"control on /dev/zero", SimulatedTerminal::CONTROL_FILE, false},
  };
  ManualClock clock(testing::WEDNESDAY_NOON);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (std::string(c.file) == SimulatedTerminal::JOURNAL_FILE) {
      SimulatedTerminal t(clock, store_in(dir.path()));
      ASSERT_TRUE(t.initialize(login_as(67)));
    }
    const auto path = dir.path() / c.file;
    std::filesystem::remove(path);
    if (c.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else std::filesystem::create_symlink("/dev/zero", path);
    try {
      if (std::string(c.file) == SimulatedTerminal::CONTROL_FILE) {
        SimulatedTerminal::read_control(dir.path());
      } else {
        SimulatedTerminal t(clock, store_in(dir.path()));
      }
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("ce n'est pas un fichier ordinaire"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(path) || std::filesystem::is_fifo(path)) << "left as it is";
  }
  // A running simulator leaves its switches as they are.
  TempDir dir;
  SimulatedTerminal t(clock, store_in(dir.path()));
  ASSERT_TRUE(t.initialize(login_as(68)));
  std::filesystem::create_symlink("/dev/zero", dir.path() / SimulatedTerminal::CONTROL_FILE);
  clock.advance(1);
  EXPECT_TRUE(t.terminal_info()->trade_allowed);
}

}  // namespace
}  // namespace veltrano::sim
