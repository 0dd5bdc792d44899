// The event journal: numbered lines every page reads once, folding of repeated AUTO lines, the daily
// files on disk (read back after a restart, torn lines reported, old days removed), and its writers in
// TradingApi beside the snapshot's drained logs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "support/api_fixture.h"
#include "api/event_journal.h"

namespace veltrano::testing {
namespace {

std::vector<std::string> texts(const Json& lines) {
  std::vector<std::string> out;
  for (const Json& line : lines) out.push_back(line["text"]);
  return out;
}

std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class JournalFiles : public ::testing::Test {
 protected:
  void add(EventJournal& journal, const std::string& source, const std::string& text) {
    journal.append(source, text, "t" + std::to_string(++stamp), clock.now());
  }
  std::filesystem::path folder() const { return temp.path() / "journal"; }
  std::filesystem::path today() const { return folder() / "journal-2026-01-05.jsonl"; }

  TempFolder temp;
  ManualClock clock{1767621600.0, 3600};  // 2026-01-05 15:00 local
  int stamp = 0;
};

TEST_F(JournalFiles, EveryReaderSeesEveryLineOnceInOrder) {
  EventJournal journal(clock, std::nullopt);
  add(journal, "ORDRE", "un");
  add(journal, "MM", "deux");
  const Json first = journal.read(0);
  EXPECT_EQ(texts(first["lines"]), (std::vector<std::string>{"un", "deux"}));
  EXPECT_EQ(first["last_seq"], 2);
  add(journal, "PROTECTION", "trois");
  // A second page that read up to 1 and the first page that read up to 2 both get what they lack.
  EXPECT_EQ(texts(journal.read(1)["lines"]), (std::vector<std::string>{"deux", "trois"}));
  EXPECT_EQ(texts(journal.read(2)["lines"]), (std::vector<std::string>{"trois"}));
  EXPECT_EQ(journal.read(3)["lines"], Json::array());
  EXPECT_FALSE(journal.read(3)["reset"]);
  const Json ahead = journal.read(99);
  EXPECT_TRUE(ahead["reset"]);
  EXPECT_EQ(ahead["lines"].size(), 3u);
  EXPECT_EQ(ahead["file"], "");
}

TEST_F(JournalFiles, RepeatedAutoLinesFoldIntoTheNewest) {
  EventJournal journal(clock, std::nullopt);
  add(journal, "AUTO", "AUTO EURUSD: attente");
  add(journal, "AUTO", "AUTO GBPUSD: attente");
  add(journal, "AUTO", "AUTO EURUSD: attente");
  Json lines = journal.read(0)["lines"];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["text"], "AUTO EURUSD: attente");
  EXPECT_EQ(lines[1]["seq"], 3);
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[1]["replaces"], 1);
  EXPECT_EQ(lines[1]["first_at"], "t1");
  EXPECT_EQ(lines[1]["at"], "t3");
  // A line of another kind ends the run: the same AUTO text after it is a line of its own.
  add(journal, "ORDRE", "Ordre manuel: BUY");
  add(journal, "AUTO", "AUTO EURUSD: attente");
  lines = journal.read(0)["lines"];
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["count"], 1);
  EXPECT_EQ(lines[3]["replaces"], nullptr);
}

TEST_F(JournalFiles, KeepsTheNewestThousandLines) {
  EventJournal journal(clock, std::nullopt);
  for (int i = 1; i <= 1005; ++i) add(journal, "MM", "ligne " + std::to_string(i));
  const Json all = journal.read(0);
  EXPECT_EQ(all["lines"].size(), 1000u);
  EXPECT_EQ(all["oldest_seq"], 6);
  EXPECT_EQ(all["last_seq"], 1005);
}

TEST_F(JournalFiles, ARestartReadsTheDayBackFoldedAndNumberingGoesOn) {
  {
    EventJournal journal(clock, folder());
    add(journal, "AUTO", "AUTO: a");
    add(journal, "AUTO", "AUTO: b");
    add(journal, "AUTO", "AUTO: a");
    add(journal, "ORDRE", "Cloture #4: ok");
    EXPECT_EQ(journal.read(0)["file"], today().string());
  }
  const std::string content = read_all(today());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4);  // every line as it happened
  EXPECT_EQ(content.substr(0, content.find('\n')), R"({"seq":1,"at":"t1","source":"AUTO","text":"AUTO: a"})");

  EventJournal again(clock, folder());
  Json read = again.read(0);
  EXPECT_EQ(read["file_error"], "");
  EXPECT_EQ(texts(read["lines"]), (std::vector<std::string>{"AUTO: b", "AUTO: a", "Cloture #4: ok"}));
  EXPECT_EQ(read["lines"][1]["count"], 2);
  add(again, "MM", "apres");
  EXPECT_EQ(again.read(4)["lines"][0]["seq"], 5);
}

TEST_F(JournalFiles, ATornLastLineIsReportedKeptAndTheNextLineStartsOnItsOwn) {
  {
    EventJournal journal(clock, folder());
    add(journal, "MM", "entier");
  }
  { std::ofstream(today(), std::ios::app | std::ios::binary) << R"({"seq":2,"at":"t2","sou)"; }
  EventJournal journal(clock, folder());
  const Json read = journal.read(0);
  EXPECT_EQ(texts(read["lines"]), (std::vector<std::string>{"entier"}));
  EXPECT_EQ(read["file_error"], "Journal du jour: 1 ligne(s) illisible(s) ignoree(s) dans " + today().string());
  add(journal, "MM", "suivant");
  const std::string content = read_all(today());
  EXPECT_NE(content.find(R"("sou)" "\n" R"({"seq":2,"at":"t2","source":"MM","text":"suivant"})" "\n"),
            std::string::npos)
      << content;
  EventJournal third(clock, folder());
  EXPECT_EQ(texts(third.read(0)["lines"]), (std::vector<std::string>{"entier", "suivant"}));
}

TEST_F(JournalFiles, ANewDayOpensItsFileAndDaysOlderThanThirtyAreRemoved) {
  std::filesystem::create_directories(folder());
  for (const char* name : {"journal-2025-12-05.jsonl", "journal-2025-12-06.jsonl", "journal-2025-12-07.jsonl",
                           "notes-2025-01-01.jsonl"}) {
    std::ofstream(folder() / name) << "{}\n";
  }
  EventJournal journal(clock, folder());
  // 2026-01-05 minus 30 days is 2025-12-06: that day and later stay.
  EXPECT_FALSE(std::filesystem::exists(folder() / "journal-2025-12-05.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "journal-2025-12-06.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "notes-2025-01-01.jsonl"));
  add(journal, "MM", "lundi");
  clock.advance(86400.0);
  add(journal, "MM", "mardi");
  EXPECT_FALSE(std::filesystem::exists(folder() / "journal-2025-12-06.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "journal-2026-01-06.jsonl"));
  const Json read = journal.read(0);
  EXPECT_EQ(read["day"], "2026-01-06");
  EXPECT_EQ(texts(read["lines"]), (std::vector<std::string>{"lundi", "mardi"}));
  // The next start has no file for the day yet and goes on numbering from the newest earlier one.
  clock.advance(86400.0);
  EventJournal next_day(clock, folder());
  EXPECT_EQ(next_day.read(0)["lines"], Json::array());
  EXPECT_EQ(next_day.read(0)["last_seq"], 2);
}

TEST_F(JournalFiles, AFolderThatCannotBeMadeLeavesTheJournalInMemory) {
  std::ofstream(temp.path() / "blocked") << "a file where the folder should be";
  EventJournal journal(clock, temp.path() / "blocked" / "journal");
  add(journal, "MM", "en memoire");
  const Json read = journal.read(0);
  EXPECT_EQ(texts(read["lines"]), (std::vector<std::string>{"en memoire"}));
  EXPECT_NE(read["file_error"], "");
}

#ifndef _WIN32
TEST_F(JournalFiles, ADayFileThatIsNoRegularFileIsNeitherReadNorWritten) {
  std::filesystem::create_directories(folder());
  ASSERT_EQ(mkfifo(today().c_str(), 0600), 0);
  EventJournal journal(clock, folder());  // would block on the FIFO's open
  add(journal, "MM", "en memoire");
  const Json read = journal.read(0);
  EXPECT_EQ(texts(read["lines"]), (std::vector<std::string>{"en memoire"}));
  EXPECT_EQ(read["file_error"],
            "Journal non enregistre sur disque: " + today().string() + " n'est pas un fichier ordinaire");
}
#endif

// ---- the API's writers ----

class JournalThroughTheApi : public ApiFixture {};

TEST_F(JournalThroughTheApi, SnapshotLogsStillDrainWhileTheJournalKeepsTheLines) {
  connect_mt5();
  broker->edit([](FakeScript& s) { s.protection = {"SL urgence place a 1.09 sur EURUSD #3"}; });
  ASSERT_TRUE(api().update_risk_settings(Json{{"max_risk_percent", 0.5}})["ok"]);
  const Json first = api().snapshot();
  EXPECT_EQ(first["logs"].size(), 2u);
  broker->edit([](FakeScript& s) { s.protection.clear(); });
  EXPECT_EQ(api().snapshot()["logs"], Json::array());
  const Json lines = api().journal(0)["lines"];
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["source"], "MM");
  EXPECT_EQ(lines[1]["source"], "PROTECTION");
  EXPECT_EQ(lines[1]["text"], "SL urgence place a 1.09 sur EURUSD #3");
  EXPECT_EQ(api().journal(0)["lines"], lines);  // reading drains nothing
}

}  // namespace
}  // namespace veltrano::testing
