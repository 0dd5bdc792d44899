#pragma once
// The price histories a test replays: a folder with one subfolder per symbol, each holding the
// terminal's bar exports (M1.csv, or the finest timeframe there is), and scenario files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "terminal_sim/market.h"

namespace veltrano::tester {

struct HistorySet {
  std::map<std::string, sim::ReplayBars> symbols;  // by the simulator's symbol name
  int64_t first_time = 0;      // earliest bar over all symbols
  int64_t last_time = 0;       // latest bar over all symbols
  int64_t warmup_seconds = 0;  // history kept before the first decision
};

// Throws veltrano::Error with a message naming the folder or the file and line: a missing folder or
// file, a subfolder named after no symbol of `catalog`, a refused export (history/bar_input.h).
HistorySet load_history(const std::filesystem::path& folder, int64_t server_offset_seconds,
                        const std::vector<sim::SymbolContract>& catalog);

// A scenario file's text, refused when missing, not a regular file or over 64 Mio.
std::string read_scenario_text(const std::filesystem::path& file);

}  // namespace veltrano::tester
