// The reports of a few fixed runs, byte for byte, against files kept in tests/tester/golden: strategy
// and auto modes on generated and on replayed prices. The tester's inner loop is tuned for speed; a
// change there must leave every report as it was. After a deliberate change of what a report holds,
// run once with VELTRANO_UPDATE_GOLDEN=1 to rewrite the files, and review their diff.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_folder.h"
#include "tester/report.h"
#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kGoldenStart = 1767571200;  // 2026-01-05 00:00 UTC

// `days` of M1 bars from `first`, a xorshift walk whose drift turns now and then (no library
// distribution, so the bars are the same with every standard library); `skip` minutes of each day
// missing from `gap_at`, so that the replay passes over gaps.
std::string golden_export(int64_t first, int days, uint64_t seed, double price, int gap_at, int skip) {
  std::string text = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  uint64_t x = seed;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
  };
  double drift = 0.0004;
  char line[200];
  for (int64_t i = 0; i < int64_t{days} * 1440; ++i) {
    if (next() < 1.0 / 700.0) drift = -drift;
    const double open = price;
    const double close = open * (1.0 + drift * 0.5 + (next() - 0.5) * 0.002);
    const double high = std::max(open, close) * (1.0 + next() * 0.0004);
    const double low = std::min(open, close) * (1.0 - next() * 0.0004);
    price = close;
    const int minute_of_day = static_cast<int>(i % 1440);
    if (minute_of_day >= gap_at && minute_of_day < gap_at + skip) continue;
    const int64_t t = first + i * 60;
    const int64_t z = t / 86400 + 719468, era = z / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    std::snprintf(line, sizeof line, "%04lld.%02lld.%02lld\t%02lld:%02lld:00\t%.2f\t%.2f\t%.2f\t%.2f\t20\t0\t%d\n",
                  static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<long long>(t % 86400 / 3600), static_cast<long long>(t % 3600 / 60), open, high, low,
                  close, i % 5 == 0 ? 0 : 60);
    text += line;
  }
  return text;
}

std::string golden_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct GoldenCase {
  const char* name;
  Mode mode;
  bool replayed;
  std::vector<std::string> symbols;
  int days;
  double interval;
  std::optional<double> refresh;
  const char* tz;
};

class GoldenReports : public ::testing::Test {
 protected:
  // Two symbols' exports: 31 days of warm-up and four days tested, the second symbol with a daily gap.
  fs::path history() {
    const fs::path folder = dir_ / "history";
    if (fs::exists(folder)) return folder;
    const int64_t first = kGoldenStart - 31 * 86400;
    fs::create_directories(folder / "Volatility 75 Index");
    fs::create_directories(folder / "Boom 500 Index");
    std::ofstream(folder / "Volatility 75 Index" / "M1.csv") << golden_export(first, 35, 88172645463325252ULL, 400000.0, 0, 0);
    std::ofstream(folder / "Boom 500 Index" / "M1.csv") << golden_export(first, 35, 0x9E3779B97F4A7C15ULL, 5000.0, 600, 45);
    return folder;
  }

  testing::TempFolder folder_{"veltrano-golden-test"};
  const fs::path dir_ = folder_.path();
};

TEST_F(GoldenReports, EveryReportIsByteIdenticalToItsGoldenFile) {
  const GoldenCase cases[] = {
      {"strategy_generated", Mode::Strategy, false, {"Volatility 75 Index", "Boom 500 Index"}, 3, 30, std::nullopt, "UTC"},
      {"auto_generated", Mode::Auto, false, {"Volatility 75 Index", "Crash 500 Index"}, 3, 30, std::nullopt, "Europe/Paris"},
      {"strategy_replayed", Mode::Strategy, true, {}, 4, 30, 600.0, "UTC"},
      {"auto_replayed", Mode::Auto, true, {}, 4, 20, std::nullopt, "UTC+3"},
  };
  const bool update = std::getenv("VELTRANO_UPDATE_GOLDEN") != nullptr;
  const fs::path golden = VELTRANO_GOLDEN_DIR;
  // A short stand-in for the chart library, so that the pages stay small and hold every chart's bars.
  const std::optional<std::string> library = std::string("/* chart library */");
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestOptions o;
    o.mode = c.mode;
    o.days = c.days;
    o.interval = c.interval;
    o.refresh = c.refresh;
    o.tz = c.tz;
    o.from = kGoldenStart;
    if (c.replayed) {
      o.source = Source::History;
      o.history = history();
      o.from.reset();
    } else {
      o.symbols = c.symbols;
    }
    o.limits.max_consecutive_losses = 10;
    const TestResult r = run_test(o);
    EXPECT_GT(r.trades.size(), 0u) << "a golden run should trade";
    const std::pair<std::string, std::string> outputs[] = {{".json", report_json_text(r)},
                                                           {".html", report_html(r, library)}};
    for (const auto& [extension, text] : outputs) {
      const fs::path file = golden / (std::string(c.name) + extension);
      if (update) {
        std::ofstream(file, std::ios::binary) << text;
        continue;
      }
      ASSERT_TRUE(fs::exists(file)) << file << " missing: run once with VELTRANO_UPDATE_GOLDEN=1";
      const std::string expected = golden_text(file);
      if (text == expected) continue;
      size_t at = 0;
      while (at < text.size() && at < expected.size() && text[at] == expected[at]) ++at;
      const size_t from = at > 80 ? at - 80 : 0;
      ADD_FAILURE() << file.filename() << " differs at byte " << at << ":\n  now: " << text.substr(from, 160)
                    << "\n  was: " << expected.substr(from, 160);
    }
  }
}

}  // namespace
}  // namespace veltrano::tester
