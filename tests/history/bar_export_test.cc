// Bar exports longer than the reader's window: every row as written whatever falls on a window's edge,
// the rows' vector sized from the file rather than grown twofold, and a UTF-16 export refused for a
// character outside ASCII wherever it stands, as when the whole file was decoded first.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/calendar.h"
#include "history/bar_input.h"
#include "support/temp_folder.h"
#include "support/utf16.h"

namespace veltrano::history {
namespace {

namespace fs = std::filesystem;
using veltrano::testing::utf16le;

constexpr const char* kHeader = "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>";
constexpr int64_t kStart = 1704153600;  // 2024-01-02 00:00 on the server's clock

std::string row_text(int64_t t, const std::string& open, const std::string& high, const std::string& low,
                     const std::string& close, int spread) {
  const CivilDate d = civil_from_days(t / 86400);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04lld.%02d.%02d\t%02lld:%02lld:00", static_cast<long long>(d.year), d.month,
                d.day, static_cast<long long>(t % 86400 / 3600), static_cast<long long>(t % 3600 / 60));
  return std::string(stamp) + "\t" + open + "\t" + high + "\t" + low + "\t" + close + "\t7\t0\t" + std::to_string(spread);
}

void write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

struct Expected {
  int64_t time;
  double open;
  double close;
  int spread;
  size_t line;
};

// `rows` one-minute rows whose prices change their count of digits along the file, so that rows of
// every length fall on the window's edges; row `padded` has its <OPEN> among 3 Mio of spaces, a line
// longer than the window.
std::string long_export(int rows, int padded, const std::string& eol, std::vector<Expected>& expected) {
  std::string text = std::string(kHeader) + eol;
  for (int i = 0; i < rows; ++i) {
    const int64_t t = kStart + 60 * int64_t{i};
    const double base = i % 3 == 0 ? 1.5 : i % 3 == 1 ? 1234.25 : 98765.125;
    char open[32], close[32], high[32], low[32];
    std::snprintf(open, sizeof open, "%.3f", base);
    std::snprintf(close, sizeof close, "%.3f", base + 0.5);
    std::snprintf(high, sizeof high, "%.3f", base + 1.0);
    std::snprintf(low, sizeof low, "%.3f", base - 1.0);
    std::string open_field = open;
    if (i == padded) open_field = std::string(3'000'000, ' ') + open_field + "  ";
    text += row_text(t, open_field, high, low, close, i % 50) + eol;
    if (i % 1000 == 999) text += eol;  // blank lines are skipped, and counted
    expected.push_back({t - 3600, base, base + 0.5, i % 50, 0});
  }
  // The lines: the header is line 1, and a blank line follows every thousandth row.
  for (size_t i = 0; i < expected.size(); ++i) expected[i].line = 2 + i + i / 1000;
  return text;
}

TEST(BarExportInPieces, EveryRowAsWrittenInEveryDialect) {
  testing::TempFolder dir{"veltrano-history"};
  const struct {
    const char* name;
    std::string eol;
    bool utf16;
    bool bom;
  } dialects[] = {{"UTF-8, LF", "\n", false, false},
                  {"UTF-8 with its mark, CR LF", "\r\n", false, true},
                  {"UTF-16LE, CR LF", "\r\n", true, false}};
  for (const auto& dialect : dialects) {
    SCOPED_TRACE(dialect.name);
    std::vector<Expected> expected;
    std::string text = long_export(40'000, 20'000, dialect.eol, expected);
    if (dialect.bom) text = "\xEF\xBB\xBF" + text;
    const fs::path file = dir.path() / "M1.csv";
    write(file, dialect.utf16 ? utf16le(text) : text);

    const std::vector<ExportBar> bars = load_bar_export(file, 3600);
    ASSERT_EQ(bars.size(), expected.size());
    for (size_t i = 0; i < bars.size(); ++i) {
      const ExportBar& b = bars[i];
      const Expected& e = expected[i];
      if (b.time != e.time || b.open != e.open || b.close != e.close || b.spread != e.spread || b.line != e.line) {
        ADD_FAILURE() << "row " << i << ": time " << b.time << " (" << e.time << "), open " << b.open << " ("
                      << e.open << "), close " << b.close << " (" << e.close << "), line " << b.line << " ("
                      << e.line << ")";
        break;
      }
    }
  }
}

// A vector grown twofold ends with up to twice the room its rows need: a year of M1 rows is 36 Mio, so
// the reserve comes from the file. Rows twice as long in the first half as in the second make the first
// estimate short by a quarter; growing from it by what is left keeps the room well under twice.
TEST(BarExportInPieces, RowsVectorSizedFromTheFile) {
  testing::TempFolder dir{"veltrano-history"};
  const fs::path file = dir.path() / "M1.csv";
  for (const bool shorter_later : {false, true}) {
    SCOPED_TRACE(shorter_later ? "rows shorter in the second half" : "rows of one length");
    const int rows = 40'000;  // grown twofold: room for 65,536
    std::string text = std::string(kHeader) + "\n";
    for (int i = 0; i < rows; ++i) {
      const bool long_row = !shorter_later || i < rows / 2;
      const std::string p = long_row ? "12345.678901234567" : "1.5";
      text += row_text(kStart + 60 * int64_t{i}, p, p, p, p, 3) + "\n";
    }
    write(file, text);
    const std::vector<ExportBar> bars = load_bar_export(file);
    ASSERT_EQ(bars.size(), static_cast<size_t>(rows));
    EXPECT_LT(static_cast<double>(bars.capacity()), 1.5 * static_cast<double>(bars.size()));
    if (!shorter_later) {
      EXPECT_LT(static_cast<double>(bars.capacity()), 1.2 * static_cast<double>(bars.size()));
    }
  }
}

// The export was decoded whole before its lines were read: a character outside ASCII is the refusal even
// when it lies megabytes after a bad row or a bad header, beyond what the reader has read by then.
TEST(BarExportInPieces, Utf16RefusalWinsWhereverTheCharacterStands) {
  testing::TempFolder dir{"veltrano-history"};
  const fs::path file = dir.path() / "M1.csv";
  const std::string utf16_refusal = file.string() + ": caractere non ASCII dans un export UTF-16";
  std::vector<Expected> unused;
  const std::string good = long_export(40'000, -1, "\r\n", unused);
  std::string bad_row = good;
  size_t line_end = 0;
  for (int i = 0; i < 3; ++i) line_end = bad_row.find("\r\n", line_end) + 2;
  bad_row.replace(bad_row.find("\t7\t", line_end), 3, "\tx\t");  // line 4's <TICKVOL>
  const std::string bad_header = "<DATE>\t<TIME>" + good.substr(good.find("\r\n"));
  // A character outside ASCII: its second byte is not zero.
  const auto with_wide_char = [](std::string bytes, double at) {
    const size_t i = static_cast<size_t>(static_cast<double>(bytes.size()) * at) / 2 * 2 + 1;
    bytes[i] = '\x01';
    return bytes;
  };
  const struct {
    const char* name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"bad row alone", utf16le(bad_row), file.string() + ":4: nombre invalide \"x\" dans <TICKVOL>"},
      {"bad row, wide character at the end", with_wide_char(utf16le(bad_row), 0.97), utf16_refusal},
      {"bad header, wide character in the middle", with_wide_char(utf16le(bad_header), 0.5), utf16_refusal},
      {"good rows, wide character at the end", with_wide_char(utf16le(good), 0.99), utf16_refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    try {
      load_bar_export(file);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace veltrano::history
