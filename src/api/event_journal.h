#pragma once
// EventJournal: the numbered journal of user-visible events that every open page reads with
// `journal(after)`, beside the snapshot's drained `logs`. The newest 1,000 lines stay in memory; every
// line is also appended to a daily JSON-lines file (journal-YYYY-MM-DD.jsonl, local date) in its own
// folder, flushed before append returns, so a crash loses at most the line being written. The day's
// file is read back at construction, so the earlier lines of the day survive a restart; files older
// than 30 days are deleted at construction and when the day changes.
//
// Folding: an AUTO line whose text equals one of the 20 newest lines, with only AUTO lines since, takes
// that line's place as the newest line, with its own seq, count + 1 and `replaces` naming the old seq.
// The file holds every line as it happened; reading it back folds again, to the same result.
//
// Thread safety: every member may be called from any thread; one mutex of its own guards the lines and
// the file, and no other lock is taken under it.
// File failures never stop the journal: it goes on in memory and reports the reason in `file_error`.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "gateways/gateway.h"

namespace veltrano {

struct JournalLine {
  int64_t seq = 0;
  std::string at;        // ISO 8601 UTC of the latest occurrence
  std::string first_at;  // of the first occurrence
  std::string source;    // "AUTO", "PROTECTION", "ORDRE", "MM", "SYSTEME", "GARDE"
  std::string text;
  int64_t count = 1;
  std::optional<int64_t> replaces;
  // The position levels the line's action set (a protection's stop, a modification), kept in the file as
  // flat keys beside the text: "ticket", "sl", "sl_origin", "tp", "tp_origin". Not part of read()'s lines.
  std::optional<PositionLevels> levels;
};

class EventJournal {
 public:
  static constexpr size_t kCapacity = 1000;
  static constexpr size_t kFoldWindow = 20;
  static constexpr int kKeepDays = 30;

  // `folder` nullopt: memory only. The clock gives the local day of the file; it must outlive this.
  EventJournal(const Clock& clock, std::optional<std::filesystem::path> folder);
  ~EventJournal();
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  // Adds one line dated `at` (ISO 8601 UTC text) at the wall-clock instant `wall`.
  void append(const std::string& source, const std::string& text, const std::string& at, double wall,
              const std::optional<PositionLevels>& levels = std::nullopt);
  // The `journal(after)` result: ok, lines, last_seq, oldest_seq, reset, day, file, file_error.
  Json read(int64_t after) const;
  // The lines in memory, oldest first, with their levels.
  std::vector<JournalLine> lines() const;

  // The source of a line of the automatic journal, told by its text.
  static std::string source_of(const std::string& text);
  static std::string file_name(const std::string& day);

 private:
  void add_locked(JournalLine line);
  void open_day_locked(const std::string& day);
  void load_locked(const std::filesystem::path& file);
  void prune_locked(double wall);
  void write_locked(const JournalLine& line);
  std::string day_of(double wall) const;

  const Clock& clock_;
  const std::optional<std::filesystem::path> folder_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::deque<JournalLine> lines_;
  int64_t last_seq_ = 0;
  std::string day_;
  std::filesystem::path file_;
  std::FILE* out_ = nullptr;
  bool needs_newline_ = false;  // the file ends in a torn line: the next line starts on its own
  std::string file_error_;
};

}  // namespace veltrano
