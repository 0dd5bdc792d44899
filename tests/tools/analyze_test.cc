// End to end: the veltrano-analyze program on real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/format.h"
#include "market_analysis/engine.h"
#include "market_analysis/json.h"
#include "market_analysis/strategy.h"
#include "support/program_run.h"
#include "support/utf16.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
using veltrano::testing::utf16le;

// What one run left behind, copied out of the files so that a later run can overwrite them. The
// status is -1 when the command did not end by a normal exit.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, without an error.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps the line ends and byte-order marks exactly as the test built them. The parent
// folder must already exist.
void write(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

class AnalyzeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, the counter the tests within
    // one of them.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("veltrano-analyze-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome run(const std::vector<std::string>& args) {
    const testing::ProgramOutcome o = testing::run_program(VELTRANO_ANALYZE_BIN, args, dir_);
    return {o.status, o.out, o.err};
  }

  fs::path dir_;
};

// The sample read independently of the program, through the JSON library's document model.
struct Sample {
  std::string symbol;
  MarketMap market;
};

// Rebuilds the candles from arrays of time, open, high, low, close and volume. Bars of the sample
// must hold all six values, although the program itself accepts five.
Sample read_sample() {
  const Json doc = Json::parse(read(VELTRANO_SAMPLE_MAP));
  Sample s{doc["symbol"].get<std::string>(), {}};
  for (const auto& [code, bars] : doc["candles"].items()) {
    CandleSeries series;
    for (const auto& b : bars) {
      series.emplace_back(b[0].get<int64_t>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>(),
                          b[4].get<double>(), b[5].get<double>());
    }
    s.market.emplace(code, std::move(series));
  }
  return s;
}

// Calls the analysis library directly, so a test compares what the program reads and prints, not
// whether the analysis is right. The engine goes in before the strategy because the comparison
// takes key order into account.
Json expected_output(const std::string& symbol, const MarketMap& market) {
  Json out = Json::object();
  out["engine"] = to_json(evaluate_engine(symbol, market));
  out["strategy"] = to_json(evaluate(symbol, market));
  return out;
}

TEST_F(AnalyzeTest, SampleMapGivesTheReportAndThePlan) {
  const Sample sample = read_sample();
  // Nine series, one for each code from MN to M1, so the comparison below covers all the
  // timeframes the reader knows.
  ASSERT_EQ(sample.market.size(), 9u);

  const Outcome as_json = run({VELTRANO_SAMPLE_MAP});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.err, "");
  // Key order included: ordered_json compares its members in sequence.
  EXPECT_EQ(Json::parse(as_json.out), expected_output(sample.symbol, sample.market));
  // Once parsed, 1250 and 1250.0 compare equal, so the way a number is written has to be checked
  // in the raw text.
  EXPECT_NE(as_json.out.find("\"entry\": 1250.0,"), std::string::npos) << "whole prices keep their .0";

  const Outcome text = run({"--text", VELTRANO_SAMPLE_MAP});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, evaluate_engine(sample.symbol, sample.market).formatted() + "\n");

  // The option wins over the name written in the map.
  const Outcome renamed = run({"--symbol", "Renamed", VELTRANO_SAMPLE_MAP});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_EQ(Json::parse(renamed.out)["engine"]["symbol"], "Renamed");
}

// One export in each dialect the terminal writes: UTF-8 with LF, UTF-8 with a byte-order mark and CR LF,
// UTF-16LE, and daily files without a <TIME> column.
std::string export_text(const CandleSeries& series, bool with_time, const std::string& eol) {
  std::string text = with_time ? "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>"
                               : "<DATE>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>";
  text += eol;
  for (const Candle& c : series) {
    // Broken down in UTC, as the reader counts days and seconds without a time zone. Local time
    // here would shift the timestamps read back.
    const time_t t = static_cast<time_t>(c.timestamp());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char date[32];
    std::strftime(date, sizeof date, with_time ? "%Y.%m.%d\t%H:%M:%S" : "%Y.%m.%d", &tm);
    // The answers are compared exactly, so prices must come back as the same doubles. The closing
    // 0 and 12 fill <VOL> and <SPREAD>, which the reader looks past.
    text += std::string(date) + "\t" + format_repr(c.open()) + "\t" + format_repr(c.high()) + "\t" +
            format_repr(c.low()) + "\t" + format_repr(c.close()) + "\t" + format_g(c.volume()) + "\t0\t12" + eol;
  }
  return text;
}

TEST_F(AnalyzeTest, BarExportFolderGivesTheSameAnswer) {
  const Sample sample = read_sample();
  const fs::path folder = dir_ / "exports";
  fs::create_directories(folder);
  // Collects just the series that are written out, so the expected answer rests on the same
  // timeframes as the folder.
  MarketMap exported;
  int k = 0;
  for (const auto& [code, series] : sample.market) {
    if (code == "MN") continue;  // a timeframe the terminal did not export stays absent
    exported.emplace(code, series);
    // These two files carry a date and no time, which the reader takes as midnight. The sample's
    // weekly and daily bars must therefore open at 00:00 UTC to match.
    const bool daily = code == "W1" || code == "D1";
    // k counts the files written, so line ends alternate from one file to the next. The encodings
    // below are applied to the finished text.
    std::string text = export_text(series, !daily, k % 2 ? "\r\n" : "\n");
    if (code == "M5") text = utf16le(text);
    if (code == "H1") text = "\xEF\xBB\xBF" + text;
    write(folder / (code + ".csv"), text);
    ++k;
  }
  // The folder is read by timeframe names, so another file in it must change nothing.
  write(folder / "notes.txt", "ignored");

  const Outcome r = run({"--symbol", "Volatility 75 Index", folder.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), expected_output("Volatility 75 Index", exported));
}

// One refused input: files to lay out, arguments to pass and a part of the message to find. The
// last character of a path decides what kind of entry is made.
struct BadInput {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path -> content ("/" suffix: folder,
                                                           // "|" suffix: FIFO)
  std::vector<std::string> args;                           // "@" is replaced by the temporary folder
  std::string message;                                     // expected in stderr, after "@" replacement
};

const char* const kHeader = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
const char* const kRow = "2024.01.02\t10:00:00\t1.1\t1.2\t1.0\t1.15\t10\t0\t5\n";

TEST_F(AnalyzeTest, BadInputIsReportedWithItsPlaceAndStatus2) {
  const BadInput cases[] = {
      {"missing file", {}, {"@/nope.json"}, "@/nope.json: fichier introuvable"},
      {"empty file", {{"m.json", ""}}, {"@/m.json"}, "@/m.json:1: JSON invalide"},
      {"malformed JSON", {{"m.json", "{\n  \"symbol\": \"X\",\n  \"candles\": {,}\n}"}}, {"@/m.json"},
       "@/m.json:3: JSON invalide"},
      {"not an object", {{"m.json", "[1, 2]"}}, {"@/m.json"}, "@/m.json:1: objet JSON"},
      {"incoherent bar",
       {{"m.json", "{\"symbol\": \"X\", \"candles\": {\n\"H1\": [\n[1, 1, 2, 0.5, 1.5, 3],\n[2, 1, 1.2, 1.1, 1.15, 3]\n]}}"}},
       {"@/m.json"}, "@/m.json:4: bougie refusee: OHLC incoherent"},
      {"negative volume", {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"M1\": [[1, 1, 1, 1, 1, -1]]}}"}},
       {"@/m.json"}, "@/m.json:1: bougie refusee: Bougie invalide"},
      {"short bar", {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"M1\": [\n[1, 1, 1, 1]]}}"}}, {"@/m.json"},
       "@/m.json:2: bougie de 4 valeurs"},
      {"fractional time", {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"M1\": [[1.5, 1, 1, 1, 1, 0]]}}"}},
       {"@/m.json"}, "@/m.json:1: time doit etre un nombre entier"},
      {"text price", {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"M1\": [[1, \"1\", 1, 1, 1, 0]]}}"}},
       {"@/m.json"}, "@/m.json:1: texte inattendu"},
      {"out of order",
       {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"M1\": [\n[5, 1, 1, 1, 1, 0],\n[5, 1, 1, 1, 1, 0]]}}"}},
       {"@/m.json"}, "@/m.json:3: bougie hors ordre chronologique"},
      {"unknown timeframe", {{"m.json", "{\"symbol\": \"X\", \"candles\": {\"H2\": []}}"}}, {"@/m.json"},
       "@/m.json:1: timeframe inconnu \"H2\""},
      {"candles not an object", {{"m.json", "{\"symbol\": \"X\", \"candles\": []}"}}, {"@/m.json"},
       "\"candles\" doit etre un objet"},
      {"no symbol", {{"m.json", "{\"candles\": {}}"}}, {"@/m.json"}, "@/m.json: cle \"symbol\" manquante"},
      {"no candles", {{"m.json", "{\"symbol\": \"X\"}"}}, {"@/m.json"}, "@/m.json: cle \"candles\" manquante"},
      {"symbol not a text", {{"m.json", "{\"symbol\": 5, \"candles\": {}}"}}, {"@/m.json"},
       "\"symbol\" doit etre un texte"},
      {"folder without exports", {{"d/", ""}}, {"--symbol", "X", "@/d"}, "@/d: aucun fichier de bougies"},
      {"folder without symbol", {{"d/", ""}, {"d/H1.csv", std::string(kHeader) + kRow}}, {"@/d"},
       "--symbol NOM est requis"},
      {"CSV header", {{"d/", ""}, {"d/H1.csv", "DATE,OPEN\n"}}, {"--symbol", "X", "@/d"}, "@/d/H1.csv:1: en-tete"},
      {"CSV column count", {{"d/", ""}, {"d/H1.csv", std::string(kHeader) + kRow + "2024.01.02\t11:00:00\t1.1\n"}},
       {"--symbol", "X", "@/d"}, "@/d/H1.csv:3: 9 colonnes attendues, 3 trouvees"},
      {"CSV number",
       {{"d/", ""}, {"d/H1.csv", std::string(kHeader) + kRow + "2024.01.02\t11:00:00\t1.1\t1,2\t1.0\t1.15\t10\t0\t5\n"}},
       {"--symbol", "X", "@/d"}, "@/d/H1.csv:3: nombre invalide \"1,2\" dans <HIGH>"},
      {"CSV date", {{"d/", ""}, {"d/M5.csv", std::string(kHeader) + "2024-01-02\t10:00:00\t1\t1\t1\t1\t1\t0\t5\n"}},
       {"--symbol", "X", "@/d"}, "@/d/M5.csv:2: date invalide"},
      {"CSV incoherent bar",
       {{"d/", ""}, {"d/M5.csv", std::string(kHeader) + "2024.01.02\t10:00:00\t1.1\t1.05\t1.0\t1.08\t10\t0\t5\n"}},
       {"--symbol", "X", "@/d"}, "@/d/M5.csv:2: bougie refusee: OHLC incoherent"},
      {"nested too deep", {{"m.json", std::string(100000, '[') + std::string(100000, ']')}}, {"@/m.json"},
       "@/m.json: JSON trop imbrique: plus de 64 niveaux de tableaux ou d'objets"},
      // A FIFO named like a map or a bar export is refused at once, never waited on.
      {"FIFO map", {{"m.json|", ""}}, {"@/m.json"}, "@/m.json: ce n'est pas un fichier ordinaire"},
      {"FIFO bar export", {{"d/", ""}, {"d/M5.csv|", ""}}, {"--symbol", "X", "@/d"},
       "@/d/M5.csv: ce n'est pas un fichier ordinaire"},
      {"unknown option", {}, {"--fast", "x.json"}, "option inconnue --fast"},
      {"no path", {}, {}, "chemin manquant"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would mix the cases: mkfifo fails on a name that exists, such as m.json, and an
    // old d/H1.csv would be read along with the next d/M5.csv.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Entries are made in the order listed, so "d/" has to come before the files inside it.
    for (const auto& [path, content] : c.files) {
      if (path.ends_with("/")) {
        fs::create_directories(dir_ / path);
      } else if (path.ends_with("|")) {
        // Nobody opens the other end, so a program that opened this for reading in the usual
        // blocking way would never return, and neither would run.
        ASSERT_EQ(::mkfifo((dir_ / path.substr(0, path.size() - 1)).c_str(), 0600), 0);
      } else {
        write(dir_ / path, content);
      }
    }
    // Replaces each "@", searching again from the start every time. The temporary folder's own
    // path must hold no "@", or the loop would not end.
    auto expand = [&](std::string s) {
      for (size_t pos; (pos = s.find('@')) != std::string::npos;) s.replace(pos, 1, dir_.string());
      return s;
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(expand(a));
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2);
    // A refusal must not leave part of an answer on standard output, where a caller could take it
    // for a result.
    EXPECT_EQ(r.out, "");
    // The message may stand anywhere in stderr; the program's name at the very start is checked
    // apart.
    EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.starts_with("veltrano-analyze: ")) << r.err;
  }
}

}  // namespace
}  // namespace veltrano
