// A history folder is read whole before a test starts, so that a bad bar stops the test before any
// trade, with the file and line of the bar.
#include "tester/history_source.h"

#include <algorithm>

#include "common/error.h"
#include "common/file_read.h"
#include "history/bar_input.h"
#include "market_analysis/strategy.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScenarioLimit = sim::SimulatedTerminal::kMaxScenarioBytes;
// Finest first: the first one present is replayed, the others are aggregated from it by the simulator.
const std::pair<const char*, int64_t> kExports[] = {{"M1", 60},     {"M5", 300},    {"M15", 900}, {"M30", 1800},
                                                    {"H1", 3600},   {"H4", 14400},  {"D1", 86400}};
// History kept before the first decision: the longest span the strategy needs (30 daily bars), and the
// day that holds the start.
int64_t warmup_seconds() {
  int64_t longest = 0;
  for (const auto& [code, count] : STRATEGY_REQUIRED) {
    const int64_t span = code == "D1" ? 86400 : code == "H1" ? 3600 : code == "M15" ? 900 : code == "M5" ? 300 : 60;
    longest = std::max(longest, span * static_cast<int64_t>(count));
  }
  return longest + 86400;
}

// The export's rows straight into the bars the simulator replays: no list of rows beside them, and the
// file's text read a piece at a time.
sim::ReplayBars read_replay(const fs::path& file, int64_t server_offset_seconds) {
  sim::ReplayBars replay;
  try {
    history::ExportReader reader(file, server_offset_seconds);
    history::ExportBar row;
    while (reader.next(row)) {
      history::reserve_rows(replay.bars, reader);
      replay.bars.push_back(mt5::Rate{row.time, row.open, row.high, row.low, row.close,
                                      static_cast<int64_t>(row.tick_volume), row.spread.value_or(0), 0});
    }
  } catch (const history::InputError& e) {
    throw Error(e.what());
  }
  if (replay.bars.empty()) throw Error(file.string() + ": aucune bougie");
  return replay;
}

}  // namespace

HistorySet load_history(const fs::path& folder, int64_t server_offset_seconds,
                        const std::vector<sim::SymbolContract>& catalog) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw Error(folder.string() + ": dossier d'historique introuvable");
  std::vector<fs::path> subfolders;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_directory(ec)) subfolders.push_back(entry.path());
  }
  std::sort(subfolders.begin(), subfolders.end());
  if (subfolders.empty()) {
    throw Error(folder.string() + ": aucun sous-dossier de symbole (un dossier par symbole, avec M1.csv)");
  }
  HistorySet set;
  set.warmup_seconds = warmup_seconds();
  bool first = true;
  for (const fs::path& sub : subfolders) {
    const std::string name = sub.filename().string();
    const bool known = std::any_of(catalog.begin(), catalog.end(),
                                   [&](const sim::SymbolContract& c) { return c.info.name == name; });
    if (!known) throw Error(sub.string() + ": symbole inconnu \"" + name + "\"");
    const std::pair<const char*, int64_t>* chosen = nullptr;
    for (const auto& e : kExports) {
      if (fs::exists(sub / (std::string(e.first) + ".csv"), ec)) {
        chosen = &e;
        break;
      }
    }
    if (chosen == nullptr) throw Error(sub.string() + ": fichier introuvable (M1.csv, ou M5.csv ... D1.csv)");
    const fs::path file = sub / (std::string(chosen->first) + ".csv");
    sim::ReplayBars replay = read_replay(file, server_offset_seconds);
    replay.span = chosen->second;
    const int64_t begin = replay.bars.front().time;
    const int64_t end = replay.bars.back().time + replay.span - 60;
    set.first_time = first ? begin : std::min(set.first_time, begin);
    set.last_time = first ? end : std::max(set.last_time, end);
    first = false;
    set.symbols.emplace(name, std::move(replay));
  }
  return set;
}

std::string read_scenario_text(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error(file.string() + ": fichier introuvable");
  return read_regular_file(file, kScenarioLimit, "le scenario " + file.string());
}

}  // namespace veltrano::tester
