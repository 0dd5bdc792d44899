// EventJournal: lines in memory, folded, and appended to the day's file as they happen.
#include "api/event_journal.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/json_bounded.h"
#include "common/file_io.h"

namespace veltrano {
namespace {

constexpr double kSecondsPerDay = 86400.0;
// A day's file beyond this is not read back (it cannot come from a normal day), only reported.
constexpr std::uintmax_t kMaxReadBytes = 64u * 1024u * 1024u;

// Through a buffer: GCC 12 takes the concatenation of a literal with to_string for an overlapping copy.
std::string two(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

bool is_journal_name(const std::string& name) {
  // journal-YYYY-MM-DD.jsonl
  if (name.size() != 24 || name.rfind("journal-", 0) != 0 || name.substr(18) != ".jsonl") return false;
  for (size_t i = 8; i < 18; ++i) {
    const bool dash = i == 12 || i == 15;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

std::string errno_reason() { return files::reason(std::error_code(errno, std::generic_category())); }

std::FILE* open_append(const std::filesystem::path& file) {
#ifdef _WIN32
  return _wfopen(file.c_str(), L"ab");
#else
  return std::fopen(file.c_str(), "ab");
#endif
}

// The file's lines; `torn` tells whether the last one lacks its newline.
std::vector<std::string> read_lines(const std::filesystem::path& file, bool& torn) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  torn = !content.empty() && content.back() != '\n';
  return lines;
}

// A level as the file keeps it: the price under `price_key`, the rule under `origin_key`.
std::optional<LevelMark> parse_mark(const Json& value, const char* price_key, const char* origin_key) {
  const auto price = value.find(price_key);
  const auto origin = value.find(origin_key);
  if (price == value.end() || !price->is_number() || origin == value.end() || !origin->is_string()) return std::nullopt;
  const auto rule = level_origin_from_code(origin->get_ref<const std::string&>());
  if (!rule) return std::nullopt;
  return LevelMark{price->get<double>(), *rule};
}

// Levels that do not read whole are left out: the line keeps its text, and the history falls back to
// the stop's level.
std::optional<PositionLevels> parse_levels(const Json& value) {
  const auto ticket = value.find("ticket");
  if (ticket == value.end() || !ticket->is_number_integer() || ticket->get<int64_t>() <= 0) return std::nullopt;
  PositionLevels levels;
  levels.ticket = ticket->get<int64_t>();
  levels.stop_loss = parse_mark(value, "sl", "sl_origin");
  levels.take_profit = parse_mark(value, "tp", "tp_origin");
  if (!levels.stop_loss && !levels.take_profit) return std::nullopt;
  return levels;
}

std::optional<JournalLine> parse_line(const std::string& text) {
  // Never deeper than one object: anything nested is damage, and is refused before it is built.
  if (json_nesting_depth(text, 1) > 1) return std::nullopt;
  const Json value = parse_bounded_ordered_json(text, false);
  if (!value.is_object()) return std::nullopt;
  auto seq = value.find("seq");
  auto at = value.find("at");
  auto source = value.find("source");
  auto body = value.find("text");
  if (seq == value.end() || !seq->is_number_integer() || at == value.end() || !at->is_string() ||
      source == value.end() || !source->is_string() || body == value.end() || !body->is_string()) {
    return std::nullopt;
  }
  JournalLine line;
  line.seq = seq->get<int64_t>();
  line.at = at->get<std::string>();
  line.first_at = line.at;
  line.source = source->get<std::string>();
  line.text = body->get<std::string>();
  if (line.seq <= 0) return std::nullopt;
  line.levels = parse_levels(value);
  return line;
}

Json line_json(const JournalLine& line) {
  Json out = Json::object();
  out["seq"] = line.seq;
  out["at"] = line.at;
  out["first_at"] = line.first_at;
  out["source"] = line.source;
  out["text"] = line.text;
  out["count"] = line.count;
  out["replaces"] = line.replaces ? Json(*line.replaces) : Json(nullptr);
  return out;
}

}  // namespace

EventJournal::EventJournal(const Clock& clock, std::optional<std::filesystem::path> folder)
    : clock_(clock), folder_(std::move(folder)) {
  std::lock_guard guard(mutex_);
  const double now = clock_.now();
  day_ = day_of(now);
  if (!folder_) return;
  try {
    files::create_folder(*folder_, "dossier du journal");
  } catch (const std::exception& failure) {
    file_error_ = failure.what();
    return;
  }
  prune_locked(now);
  file_ = *folder_ / file_name(day_);
  std::error_code error;
  if (std::filesystem::exists(file_, error)) {
    load_locked(file_);
  } else {
    // Numbering goes on from the newest earlier day, so a page open across midnight misses nothing.
    std::string newest;
    for (const auto& entry : std::filesystem::directory_iterator(*folder_, error)) {
      const std::string name = entry.path().filename().string();
      if (is_journal_name(name) && name < file_name(day_) && name > newest) newest = name;
    }
    if (!newest.empty()) {
      bool torn = false;
      try {
        for (const std::string& text : read_lines(*folder_ / newest, torn)) {
          if (auto line = parse_line(text)) last_seq_ = std::max(last_seq_, line->seq);
        }
      } catch (const std::exception&) {
        // An unreadable earlier day only costs the numbering's continuity.
      }
    }
  }
  open_day_locked(day_);
}

EventJournal::~EventJournal() {
  std::lock_guard guard(mutex_);
  if (out_ != nullptr) std::fclose(out_);
}

std::string EventJournal::file_name(const std::string& day) { return "journal-" + day + ".jsonl"; }

std::string EventJournal::day_of(double wall) const {
  const LocalDateTime t = to_local(clock_, wall);
  return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day);
}

std::string EventJournal::source_of(const std::string& text) {
  if (text.rfind("AUTO", 0) == 0) return "AUTO";
  if (text.rfind("Money Management", 0) == 0) return "MM";
  return "PROTECTION";
}

void EventJournal::load_locked(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error || !std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) {
    file_error_ = "Journal du jour illisible: " + file.string();
    return;
  }
  if (size > kMaxReadBytes) {
    file_error_ = "Journal du jour trop volumineux pour etre relu: " + file.string();
    return;
  }
  bool torn = false;
  std::vector<std::string> texts;
  try {
    texts = read_lines(file, torn);
  } catch (const std::exception&) {
    file_error_ = "Journal du jour illisible: " + errno_reason();
    return;
  }
  size_t damaged = 0;
  for (const std::string& text : texts) {
    auto line = parse_line(text);
    // Lines out of order cannot come from this journal; they are counted as damaged, not guessed at.
    if (!line || line->seq <= last_seq_) {
      if (!text.empty()) ++damaged;
      continue;
    }
    last_seq_ = line->seq;
    add_locked(std::move(*line));
  }
  needs_newline_ = torn;
  if (damaged > 0) {
    file_error_ = "Journal du jour: " + std::to_string(damaged) + " ligne(s) illisible(s) ignoree(s) dans " +
                  file.string();
  }
}

void EventJournal::prune_locked(double wall) {
  const std::string oldest_kept = file_name(day_of(wall - kKeepDays * kSecondsPerDay));
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(*folder_, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code status_error;
    if (!is_journal_name(name) || name >= oldest_kept ||
        !std::filesystem::is_regular_file(entry.symlink_status(status_error))) {
      continue;
    }
    std::error_code remove_error;
    std::filesystem::remove(entry.path(), remove_error);
  }
}

void EventJournal::open_day_locked(const std::string& day) {
  if (out_ != nullptr) {
    std::fclose(out_);
    out_ = nullptr;
  }
  day_ = day;
  if (!folder_) return;
  file_ = *folder_ / file_name(day);
  // Only a regular file is appended to: a FIFO would block the open, a link would write elsewhere.
  std::error_code error;
  const auto status = std::filesystem::symlink_status(file_, error);
  if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    file_error_ = "Journal non enregistre sur disque: " + file_.string() + " n'est pas un fichier ordinaire";
    return;
  }
  out_ = open_append(file_);
  if (out_ == nullptr) file_error_ = "Journal non enregistre sur disque: " + errno_reason();
}

void EventJournal::write_locked(const JournalLine& line) {
  if (!folder_) return;
  if (out_ == nullptr) open_day_locked(day_);
  if (out_ == nullptr) return;
  Json record = Json::object();
  record["seq"] = line.seq;
  record["at"] = line.at;
  record["source"] = line.source;
  record["text"] = line.text;
  if (line.levels) {
    record["ticket"] = line.levels->ticket;
    if (const auto& sl = line.levels->stop_loss) {
      record["sl"] = sl->price;
      record["sl_origin"] = level_origin_code(sl->origin);
    }
    if (const auto& tp = line.levels->take_profit) {
      record["tp"] = tp->price;
      record["tp_origin"] = level_origin_code(tp->origin);
    }
  }
  std::string text = (needs_newline_ ? "\n" : "") + record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // One write of the whole line, flushed at once: a crash tears at most this line.
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
    file_error_ = "Journal non enregistre sur disque: " + errno_reason();
    std::fclose(out_);
    out_ = nullptr;
    return;
  }
  needs_newline_ = false;
}

void EventJournal::add_locked(JournalLine line) {
  if (line.source == "AUTO") {
    size_t looked = 0;
    for (auto it = lines_.rbegin(); it != lines_.rend() && looked < kFoldWindow && it->source == "AUTO";
         ++it, ++looked) {
      if (it->text != line.text) continue;
      line.first_at = it->first_at;
      line.count = it->count + 1;
      line.replaces = it->seq;
      lines_.erase(std::next(it).base());
      break;
    }
  }
  lines_.push_back(std::move(line));
  while (lines_.size() > kCapacity) lines_.pop_front();
}

void EventJournal::append(const std::string& source, const std::string& text, const std::string& at, double wall,
                          const std::optional<PositionLevels>& levels) {
  std::lock_guard guard(mutex_);
  const std::string day = day_of(wall);
  if (day != day_) {
    if (folder_) prune_locked(wall);
    open_day_locked(day);
  }
  JournalLine line;
  line.seq = ++last_seq_;
  line.at = at;
  line.first_at = at;
  line.source = source;
  line.text = text;
  line.levels = levels;
  write_locked(line);
  add_locked(std::move(line));
}

std::vector<JournalLine> EventJournal::lines() const {
  std::lock_guard guard(mutex_);
  return {lines_.begin(), lines_.end()};
}

Json EventJournal::read(int64_t after) const {
  std::lock_guard guard(mutex_);
  const bool reset = after > last_seq_;
  Json lines = Json::array();
  for (const JournalLine& line : lines_) {
    if (reset || line.seq > after) lines.push_back(line_json(line));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["lines"] = std::move(lines);
  out["last_seq"] = last_seq_;
  out["oldest_seq"] = lines_.empty() ? 0 : lines_.front().seq;
  out["reset"] = reset;
  out["day"] = day_;
  out["file"] = folder_ ? file_.string() : std::string();
  out["file_error"] = file_error_;
  return out;
}

}  // namespace veltrano
