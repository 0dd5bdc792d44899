#pragma once
// Reading candle maps for the offline analysis: a JSON map file, or a folder of the terminal's
// "Export bars" files (CODE.csv). Every refusal names the file and the line.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "market_analysis/domain.h"

namespace veltrano::analyze {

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

// A folder holding any of MN.csv, W1.csv, ..., M1.csv: tab-separated with the header line
// <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> <SPREAD> (<TIME> may be absent, as in daily
// exports); dates as 2024.01.02, times as 13:05 or 13:05:00. The tick volume becomes the bar's volume.
// UTF-8 (optional byte-order mark) or UTF-16LE with its byte-order mark.
MarketMap load_csv_folder(const std::filesystem::path& folder);

// A folder is read as bar exports (then `symbol` is required), anything else as a JSON map.
Input load(const std::filesystem::path& path, const std::optional<std::string>& symbol);

}  // namespace veltrano::analyze
