// End to end: the veltrano-tester program on real files in a temporary folder: bad input named by file
// and line with exit 2, a replayed history with its gaps, the stored settings, and byte-identical JSON
// whatever the machine's time zone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program_run.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr const char* kHeader = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";

// `minutes` M1 bars from 2026-01-05 00:00 in trade-server time, a slow zigzag, skipping [gap_from, gap_to).
std::string export_text(int minutes, int gap_from = -1, int gap_to = -1) {
  std::string text = kHeader;
  char line[160];
  for (int i = 0; i < minutes; ++i) {
    if (i >= gap_from && i < gap_to) continue;
    const int day_of_january = 5 + i / 1440;  // runs on into February
    const int month = day_of_january > 31 ? 2 : 1;
    const int day = day_of_january > 31 ? day_of_january - 31 : day_of_january;
    const int minute = i % 1440;
    const double open = 1000.0 + (i % 240 < 120 ? i % 240 : 240 - i % 240) * 0.5;
    const double close = open + (i % 240 < 120 ? 0.5 : -0.5);
    std::snprintf(line, sizeof line, "2026.%02d.%02d\t%02d:%02d:00\t%.2f\t%.2f\t%.2f\t%.2f\t12\t0\t%d\n", month, day,
                  minute / 60, minute % 60, open, std::max(open, close) + 0.3, std::min(open, close) - 0.3, close,
                  i % 3 == 0 ? 0 : 40);
    text += line;
  }
  return text;
}

// `hours` H1 bars from `first` (UTC epoch seconds, trade-server time 0), a slow zigzag.
std::string hourly_export(int64_t first, int hours) {
  std::string text = kHeader;
  char line[160];
  for (int i = 0; i < hours; ++i) {
    const std::time_t at = static_cast<std::time_t>(first + 3600LL * i);
    std::tm t{};
    gmtime_r(&at, &t);
    const double open = 1000.0 + (i % 48 < 24 ? i % 48 : 48 - i % 48);
    const double close = open + (i % 48 < 24 ? 1.0 : -1.0);
    std::snprintf(line, sizeof line, "%04d.%02d.%02d\t%02d:00:00\t%.2f\t%.2f\t%.2f\t%.2f\t12\t0\t40\n", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, open, std::max(open, close) + 0.3, std::min(open, close) - 0.3, close);
    text += line;
  }
  return text;
}

class TesterProgram : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "config"); }

  void write(const fs::path& relative, const std::string& content) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative, std::ios::binary) << content;
  }

  // The machine's zone is `tz`; the settings folder is the test's own; nothing from the caller's
  // environment names a chart library or a zone folder.
  testing::ProgramOutcome run(const std::vector<std::string>& args, const std::string& tz = "UTC",
                              const fs::path& program = VELTRANO_TESTER_BIN) {
    return testing::run_program(program, args, dir_,
                                {{"APPDATA", std::nullopt},
                                 {"VELTRANO_CHART_LIBRARY", std::nullopt},
                                 {"TZDIR", std::nullopt},
                                 {"TZ", tz},
                                 {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
  }

  testing::TempFolder folder_{"veltrano-tester-cli"};
  const fs::path dir_ = folder_.path();
};

TEST_F(TesterProgram, BadHistoryNamesTheFileAndLineAndExits2) {
  const std::string v75 = "Volatility 75 Index";
  const std::string good = export_text(3);
  std::string out_of_order = kHeader;
  out_of_order += "2026.01.05\t00:01:00\t1\t1.2\t0.9\t1.1\t5\t0\t10\n2026.01.05\t00:00:00\t1\t1.2\t0.9\t1.1\t5\t0\t10\n";
  std::string repeated = kHeader;
  repeated += "2026.01.05\t00:01:00\t1\t1.2\t0.9\t1.1\t5\t0\t10\n2026.01.05\t00:01:00\t1\t1.2\t0.9\t1.1\t5\t0\t10\n";
  std::string incoherent = kHeader;
  incoherent += "2026.01.05\t00:00:00\t1\t0.8\t0.9\t1.1\t5\t0\t10\n";
  const struct {
    const char* name;
    std::string folder;
    std::string file;
    std::string content;
    std::string message;
  } rows[] = {
      {"out_of_order", "h1", v75 + "/M1.csv", out_of_order, v75 + "/M1.csv:3: bougie hors ordre chronologique"},
      {"repeated", "h2", v75 + "/M1.csv", repeated, v75 + "/M1.csv:3: bougie en double"},
      {"incoherent", "h3", v75 + "/M1.csv", incoherent, v75 + "/M1.csv:2: bougie refusee"},
      {"unknown_symbol", "h4", "Volatility 76 Index/M1.csv", good, "Volatility 76 Index: symbole inconnu"},
      {"missing_file", "h5", v75 + "/notes.txt", "", v75 + ": fichier introuvable"},
      {"bad_spread", "h6", v75 + "/M1.csv", std::string(kHeader) + "2026.01.05\t00:00:00\t1\t1.2\t0.9\t1.1\t5\t0\tx\n",
       v75 + "/M1.csv:2: ecart invalide"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(fs::path(row.folder) / row.file, row.content);
    const auto o = run({"--history", (dir_ / row.folder).string(), "--json", (dir_ / "r.json").string()});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir_ / "r.json"));
  }
  const auto missing = run({"--history", (dir_ / "none").string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("dossier d'historique introuvable"), std::string::npos) << missing.err;
  const auto unknown = run({"--symbols", "Volatility 75 Index,Nope", "--days", "1"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("Symbole inconnu: Nope"), std::string::npos) << unknown.err;
  write("broken.json", "{\"symbols\": [");
  const auto scenario = run({"--scenario", (dir_ / "broken.json").string()});
  EXPECT_EQ(scenario.status, 2);
  EXPECT_NE(scenario.err.find("broken.json: scenario illisible"), std::string::npos) << scenario.err;
  const auto option = run({"--mode", "fast"});
  EXPECT_EQ(option.status, 2);
  EXPECT_NE(option.err.find("--mode doit etre auto ou strategy"), std::string::npos) << option.err;
}

TEST_F(TesterProgram, ReplaysAHistoryWithItsGapsInServerTime) {
  // 33 days: the strategy's 31 of warm-up, then two days replayed, an hour missing on the second.
  const int days = 33;
  write("hist/Volatility 75 Index/M1.csv", export_text(days * 1440, 32 * 1440 + 600, 32 * 1440 + 660));
  const auto o = run({"--history", (dir_ / "hist").string(), "--server-offset", "2", "--mode", "strategy", "--json",
                         (dir_ / "r.json").string(), "--report", (dir_ / "r.html").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");  // no progress bar when not on a terminal
  const auto report = nlohmann::ordered_json::parse(read(dir_ / "r.json"));
  // Server time 2026-01-05 00:00 is 2026-01-04 22:00 UTC; the first decision comes 31 days later.
  EXPECT_EQ(report["test"]["from"], "2026-02-04T22:00:00Z");
  EXPECT_EQ(report["test"]["to"], "2026-02-06T22:00:00Z");
  EXPECT_EQ(report["test"]["source"], "history");
  EXPECT_EQ(report["test"]["server_offset_hours"], 2.0);
  // One evaluation a second after every M1 close of the two days, none inside the missing hour, none
  // after the last bar's close (the test's end).
  EXPECT_EQ(report["cycles"], 2 * 1440 - 60);
  const std::string html = read(dir_ / "r.html");
  EXPECT_NE(html.find("<h2>Equity et drawdown</h2>"), std::string::npos);
  EXPECT_NE(html.find("id=\"report\""), std::string::npos);
  EXPECT_EQ(html.find(dir_.string()), std::string::npos);  // no path in the report
}

TEST_F(TesterProgram, AHistoryRunsFromItsWarmUpToItsLastBarWhateverItsYear) {
  const struct {
    const char* name;
    int64_t first;
    int days;
    std::vector<std::string> extra;
    const char* from;
    const char* to;
  } rows[] = {
      // Before the default --from of generated tests: once refused.
      {"2024", 1704067200, 40, {}, "2024-02-01T00:00:00Z", "2024-02-10T00:00:00Z"},
      // Across it: once started on 2026-01-05, losing its first days.
      {"crossing", 1764547200 /* 2025-12-01 */, 45, {}, "2026-01-01T00:00:00Z", "2026-01-15T00:00:00Z"},
      // Longer than the --days default: once cut after 90 days.
      {"long", 1769904000 /* 2026-02-01 */, 130, {}, "2026-03-04T00:00:00Z", "2026-06-11T00:00:00Z"},
      {"days given", 1769904000, 130, {"--days", "10"}, "2026-03-04T00:00:00Z", "2026-03-14T00:00:00Z"},
      {"from later", 1769904000, 130, {"--from", "2026-04-01", "--to", "2026-04-03"}, "2026-04-01T00:00:00Z",
       "2026-04-03T00:00:00Z"},
      {"2038", 2145916800 /* 2038-01-01 */, 40, {"--tz", "Europe/Paris"}, "2038-02-01T00:00:00Z",
       "2038-02-10T00:00:00Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string folder = std::string("h-") + row.name;
    write(fs::path(folder) / "Volatility 75 Index" / "H1.csv", hourly_export(row.first, row.days * 24));
    std::vector<std::string> args = {"--history", (dir_ / folder).string(), "--interval", "3600", "--json",
                                     (dir_ / "r.json").string()};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const auto o = run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto report = nlohmann::ordered_json::parse(read(dir_ / "r.json"));
    EXPECT_EQ(report["test"]["from"], row.from);
    EXPECT_EQ(report["test"]["to"], row.to);
  }
}

TEST_F(TesterProgram, EveryNumericOptionHasItsRangeAndDatesMustExist) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{"--days", "4294967297"}, "--days doit etre un entier entre 1 et 3660"},
      {{"--days", "0"}, "--days doit etre un entier entre 1 et 3660"},
      {{"--from", "2026-02-30"}, "Date invalide pour --from: 2026-02-30"},
      {{"--from", "2026-13-01"}, "Date invalide pour --from"},
      {{"--to", "2200-01-01"}, "Date invalide pour --to"},
      {{"--from", "-5"}, "Date invalide pour --from"},
      {{"--from", "2026-03-02", "--to", "2026-03-01"}, "--to doit suivre --from"},
      {{"--interval", "1e10"}, "--interval doit etre compris entre 0.25 et 86400"},
      {{"--interval", "0.1"}, "--interval doit etre compris entre 0.25 et 86400"},
      {{"--refresh", "1e308"}, "--refresh doit etre compris entre 0 et 86400"},
      {{"--balance", "1e300"}, "--balance doit etre compris entre"},
      {{"--balance", "nan"}, "Valeur invalide pour --balance"},
      {{"--leverage", "0"}, "--leverage doit etre un entier entre 1 et 5000"},
      {{"--leverage", "99999999999999999999"}, "--leverage doit etre un entier entre 1 et 5000"},
      {{"--seed", "-1"}, "--seed doit etre un entier entre 0 et"},
      {{"--server-offset", "15"}, "--server-offset doit etre compris entre -14 et 14"},
      {{"--monte-carlo", "99"}, "--monte-carlo doit etre un entier entre 100 et 50000"},
      {{"--mc-skip", "95"}, "--mc-skip doit etre compris entre 0 et 90"},
      {{"--mc-block", "5"}, "--mc-block, --mc-skip et --mc-guard vont avec --monte-carlo TIRAGES"},
      {{"--mc-guard", "nope"}, "--mc-guard: preset \"nope\" inconnu"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    const auto o = run(row.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(row.message), std::string::npos) << o.err;
  }
}

TEST_F(TesterProgram, SymbolsAutoTradeNeverTakesAreSaidOnStandardErrorAndInTheReports) {
  const auto o = run({"--symbols", "EURUSD,XAUUSD", "--days", "1", "--interval", "3600", "--json",
                         (dir_ / "r.json").string(), "--report", (dir_ / "r.html").string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("veltrano-tester: attention: AUTO TRADE ne trade jamais EURUSD, XAUUSD"), std::string::npos) << o.err;
  const auto report = nlohmann::ordered_json::parse(read(dir_ / "r.json"));
  ASSERT_EQ(report["warnings"].size(), 1u);
  EXPECT_NE(read(dir_ / "r.html").find("Avertissement"), std::string::npos);
}

// The chart library and the zone files are found where an installed or unzipped program keeps them.
TEST_F(TesterProgram, FindsItsDataBesideItselfOrInTheInstalledDataFolder) {
  const fs::path installed = dir_ / "usr";
  const fs::path windows = dir_ / "zip";
  for (const fs::path& bin : {installed / "bin", windows}) {
    fs::create_directories(bin);
    fs::copy_file(VELTRANO_TESTER_BIN, bin / "veltrano-tester");
  }
  const std::string vendored = "web/v3/vendor/lightweight-charts.standalone.production.js";
  // Each layout holds the page, by which the program knows its data folder, and the page's chart library.
  write("usr/share/veltrano/web/v3/index.html", "<!DOCTYPE html>");
  write("usr/share/veltrano/" + vendored, "/* installed chart library */");
  write("zip/web/v3/index.html", "<!DOCTYPE html>");
  write("zip/" + vendored, "/* zipped chart library */");
  // A zone the system's database does not have, shipped beside the program.
  fs::create_directories(windows / "zoneinfo" / "Shipped");
  fs::copy_file("/usr/share/zoneinfo/Etc/GMT-3", windows / "zoneinfo" / "Shipped" / "Zone");
  const struct {
    fs::path program;
    std::vector<std::string> extra;
    const char* library;
  } rows[] = {{installed / "bin" / "veltrano-tester", {}, "/* installed chart library */"},
              {windows / "veltrano-tester", {"--tz", "Shipped/Zone"}, "/* zipped chart library */"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.program.string());
    std::vector<std::string> args = {"--days", "1", "--interval", "3600", "--report", (dir_ / "r.html").string(),
                                     "--json", (dir_ / "r.json").string()};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    const auto o = run(args, "UTC", row.program.string());
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(read(dir_ / "r.html").find(row.library), std::string::npos);
  }
  // Local days of UTC+3: the first day closes at 21:00 UTC.
  const auto report = nlohmann::ordered_json::parse(read(dir_ / "r.json"));
  EXPECT_EQ(report["days"][0]["date"], "2026-01-05");
  EXPECT_EQ(report["days"].size(), 2u);
}

TEST_F(TesterProgram, SameBytesWhateverTheMachinesZoneAndStoredSettingsAsDefaults) {
  write("config/VELTRANO-AI-TRADING/broker.json", R"({"platform": "MT5", "max_risk_percent": 0.5, "daily_loss_percent": 2.0})");
  const std::vector<std::string> args = {"--symbols", "Volatility 75 Index,Boom 500 Index", "--days", "2",
                                         "--seed", "11", "--tz", "Europe/Paris", "--max-auto-positions", "2",
                                         "--json", (dir_ / "r.json").string(), "--report", (dir_ / "r.html").string()};
  const auto utc = run(args, "UTC");
  ASSERT_EQ(utc.status, 0) << utc.err;
  const std::string first = read(dir_ / "r.json");
  const std::string first_page = read(dir_ / "r.html");
  const auto tokyo = run(args, "Asia/Tokyo");
  ASSERT_EQ(tokyo.status, 0) << tokyo.err;
  EXPECT_EQ(read(dir_ / "r.json"), first);
  EXPECT_TRUE(read(dir_ / "r.html") == first_page);  // the page too, byte for byte
  const auto report = nlohmann::ordered_json::parse(first);
  EXPECT_EQ(report["test"]["settings"]["max_risk_percent"], 0.5);
  EXPECT_EQ(report["test"]["settings"]["daily_loss_percent"], 2.0);
  EXPECT_EQ(report["test"]["settings"]["max_auto_positions"], 2);
  EXPECT_EQ(report["test"]["tz"], "Europe/Paris");
  EXPECT_NE(utc.out.find("profit net"), std::string::npos);

  const auto refused = run({"--max-risk-percent", "50", "--days", "1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("max_risk_percent"), std::string::npos) << refused.err;
  write("config/VELTRANO-AI-TRADING/broker.json", "{damaged");
  const auto damaged = run(args);
  EXPECT_EQ(damaged.status, 2);
  EXPECT_NE(damaged.err.find("reglages illisibles"), std::string::npos) << damaged.err;
  EXPECT_EQ(read(dir_ / "config/VELTRANO-AI-TRADING/broker.json"), "{damaged");
}

TEST_F(TesterProgram, MonteCarloAddsItsSectionAndOneCommandLineGivesOneReport) {
  const std::vector<std::string> args{"--symbols", "Volatility 75 Index", "--days", "6", "--mode", "strategy",
                                      "--monte-carlo", "300", "--mc-guard", "trailing 6 %", "--quiet"};
  auto with = [&](const std::string& name) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--json", (dir_ / name).string()});
    return a;
  };
  const auto first = run(with("a.json"));
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(run(with("b.json")).status, 0);
  EXPECT_EQ(read(dir_ / "a.json"), read(dir_ / "b.json"));
  const auto report = nlohmann::json::parse(read(dir_ / "a.json"));
  ASSERT_TRUE(report.contains("monte_carlo"));
  const auto& mc = report["monte_carlo"];
  EXPECT_EQ(mc["paths"], 300);
  EXPECT_EQ(mc["trades"], report["figures"]["trades"]);
  EXPECT_EQ(mc["guard"][0]["rule"], "total_loss");
  EXPECT_LE(mc["return_percent"]["p5"].get<double>(), mc["return_percent"]["p95"].get<double>());
  EXPECT_NE(first.out.find("Monte Carlo (300 tirages)"), std::string::npos) << first.out;

  // Without rules of its own, Monte Carlo judges the guard the test ran under.
  const auto guarded = run({"--symbols", "Volatility 75 Index", "--days", "6", "--mode", "strategy", "--monte-carlo",
                            "300", "--guard-preset", "trailing 6 %", "--quiet", "--json", (dir_ / "c.json").string()});
  ASSERT_EQ(guarded.status, 0) << guarded.err;
  const auto under_guard = nlohmann::json::parse(read(dir_ / "c.json"));
  ASSERT_FALSE(under_guard["monte_carlo"]["guard"].empty());
  EXPECT_EQ(under_guard["monte_carlo"]["guard"][0]["rule"], "total_loss");
}

}  // namespace
}  // namespace veltrano
