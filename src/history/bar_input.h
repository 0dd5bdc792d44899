#pragma once
// Reading candle maps for the offline analysis: a JSON map file, or a folder of the terminal's
// "Export bars" files (CODE.csv). Every refusal names the file and the line.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "market_analysis/domain.h"

namespace veltrano::history {

// A refused input. The message is complete: "FILE:LINE: reason", or "PATH: reason" when no line applies.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Input {
  std::string symbol;
  MarketMap market;
};

// {"symbol": TEXT, "candles": {CODE: [[time, open, high, low, close, volume], ...], ...}}: time in
// whole epoch seconds, strictly increasing; the volume may be left out (0). Keys other than "symbol"
// and "candles" are ignored at the top level. `symbol` replaces the file's own when given.
Input load_json_map(const std::filesystem::path& file, const std::optional<std::string>& symbol);

// One row of a bar export, its time moved from the trade server's clock to UTC.
struct ExportBar {
  int64_t time = 0;  // opening time, UTC epoch seconds
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double tick_volume = 0.0;
  std::optional<int> spread;  // points; absent when the export has no <SPREAD> column
  size_t line = 0;            // line in the file, for messages
};

// One export file (header and rules as load_csv_folder below, <SPREAD> read when present). Exports are
// written in trade-server time: `server_offset_seconds` east of UTC is taken off every time. Gaps
// between bars are kept; a repeated or earlier time, an incoherent bar, a missing file: InputError.
std::vector<ExportBar> load_bar_export(const std::filesystem::path& file, int64_t server_offset_seconds = 0);

// The same export read row by row, for a caller that keeps the rows in a form of its own: only a piece
// of the file's text is held at a time (a year of one-minute rows is some 40 Mio of it). The rows, their
// checks and every refusal are those of load_bar_export. Not copyable; one thread at a time.
class ExportReader {
 public:
  // Opens `file` and reads its header: InputError for a missing file, a folder, a bad header.
  explicit ExportReader(const std::filesystem::path& file, int64_t server_offset_seconds = 0);
  ~ExportReader();
  ExportReader(const ExportReader&) = delete;
  ExportReader& operator=(const ExportReader&) = delete;

  // The next row into `bar`; false past the last. InputError at the first refused row.
  bool next(ExportBar& bar);
  // The rows the whole file holds, estimated from its size and the rows' length so far with a margin:
  // a vector reserved to it seldom grows, and then by the estimate of what is left rather than twofold.
  size_t row_estimate() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Room in `rows` for what `reader` has still to give, whenever `rows` is full: the estimate, or an eighth
// more when the estimate fell short (rows far shorter than the first ones), so growing stays linear.
template <typename Vector>
void reserve_rows(Vector& rows, const ExportReader& reader) {
  if (rows.size() == rows.capacity()) rows.reserve(std::max(reader.row_estimate(), rows.size() + rows.size() / 8 + 16));
}

// A folder holding any of MN.csv, W1.csv, ..., M1.csv: tab-separated with the header line
// <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> <SPREAD> (<TIME> may be absent, as in daily
// exports); dates as 2024.01.02, times as 13:05 or 13:05:00. The tick volume becomes the bar's volume.
// UTF-8 (optional byte-order mark) or UTF-16LE with its byte-order mark.
MarketMap load_csv_folder(const std::filesystem::path& folder);

// A folder is read as bar exports (then `symbol` is required), anything else as a JSON map.
Input load(const std::filesystem::path& path, const std::optional<std::string>& symbol);

}  // namespace veltrano::history
