#include "history/bar_input.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/calendar.h"
#include "common/error.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "market_analysis/engine.h"

namespace veltrano::history {

namespace fs = std::filesystem;

namespace {

std::string where(const fs::path& file, size_t line) { return file.string() + ":" + std::to_string(line); }

// A bar export of a year of one-minute bars is some tens of Mio: 512 Mio leaves room and no more.
constexpr std::size_t kMaxBarExport = 512 * kMiB;

std::string read_file(const fs::path& file) {
  std::error_code ec;
  if (fs::is_directory(file, ec)) throw InputError(file.string() + ": dossier inattendu");
  // Only a regular file: a FIFO named like an export would otherwise hold the tool forever.
  try {
    return read_regular_file(file, kMaxBarExport, file.string());
  } catch (const Error& e) {
    throw InputError(e.what());
  }
}

bool known_timeframe(std::string_view code) {
  return std::find(ENGINE_TIMEFRAMES.begin(), ENGINE_TIMEFRAMES.end(), code) != ENGINE_TIMEFRAMES.end();
}

// Builds a candle, turning the model's refusal and an out-of-order time into a located error.
void append_candle(CandleSeries& series, const std::string& location, int64_t time, double open, double high,
                   double low, double close, double volume) {
  try {
    Candle candle(time, open, high, low, close, volume);
    if (!series.empty() && time <= series.back().timestamp()) {
      throw InputError(location + ": bougie hors ordre chronologique (les plus anciennes d'abord)");
    }
    series.push_back(candle);
  } catch (const InvalidValue& e) {
    throw InputError(location + ": bougie refusee: " + e.what());
  }
}

// ---- JSON map -----------------------------------------------------------------------------------------

// Counts the line feeds the JSON reader consumes, so that each event knows its line.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, size_t* line) : p_(p), line_(line) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    if (*p_ == '\n') ++*line_;
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  size_t* line_ = nullptr;
};

// Streams the map straight into candles: no document is built, and a bad bar is reported at its line.
class MapReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  MapReader(const fs::path& file, const std::string& content, const size_t* line)
      : file_(file), content_(content), line_(line) {}

  bool null() override { return scalar("valeur null inattendue"); }
  bool boolean(bool) override { return scalar("booleen inattendu"); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v), true, v); }
  bool number_unsigned(number_unsigned_t v) override {
    const bool fits = v <= static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max());
    return number(static_cast<double>(v), fits, fits ? static_cast<int64_t>(v) : 0);
  }
  bool number_float(number_float_t v, const string_t&) override {
    const bool whole = std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.2e18;
    return number(v, whole, whole ? static_cast<int64_t>(v) : 0);
  }
  bool string(string_t& v) override {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return skipped_scalar();
    if (expect_ == Expect::kSymbol) {
      symbol_ = v;
      expect_ = Expect::kNone;
      return true;
    }
    return unexpected("texte inattendu");
  }
  bool binary(binary_t&) override { return scalar("valeur inattendue"); }

  bool start_object(std::size_t) override {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return open_skipped();
    if (stack_.empty()) {
      stack_.push_back(Ctx::kTop);
      return true;
    }
    if (expect_ == Expect::kCandles) {
      expect_ = Expect::kNone;
      stack_.push_back(Ctx::kCandles);
      return true;
    }
    return unexpected("objet inattendu");
  }
  bool end_object() override {
    if (skip_depth_ > 0) return close_skipped();
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    if (stack_.back() == Ctx::kTop) {
      if (k == "symbol" || k == "candles") {
        if (!seen_keys_.insert(k).second) return fail("cle \"" + k + "\" en double");
        expect_ = k == "symbol" ? Expect::kSymbol : Expect::kCandles;
        if (k == "candles") candles_seen_ = true;
      } else {
        expect_ = Expect::kSkip;
      }
      return true;
    }
    // Inside "candles": a timeframe code.
    if (!known_timeframe(k)) {
      return fail("timeframe inconnu \"" + k + "\" (MN, W1, D1, H4, H1, M30, M15, M5, M1)");
    }
    if (market_.count(k) > 0) return fail("timeframe \"" + k + "\" en double");
    code_ = k;
    expect_ = Expect::kSeries;
    return true;
  }
  bool start_array(std::size_t) override {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return open_skipped();
    if (expect_ == Expect::kSeries) {
      expect_ = Expect::kNone;
      stack_.push_back(Ctx::kSeries);
      series_.clear();
      return true;
    }
    if (!stack_.empty() && stack_.back() == Ctx::kSeries) {
      stack_.push_back(Ctx::kBar);
      bar_line_ = *line_;
      fields_.clear();
      time_ = 0;
      time_whole_ = false;
      return true;
    }
    return unexpected("tableau inattendu");
  }
  bool end_array() override {
    if (skip_depth_ > 0) return close_skipped();
    const Ctx ctx = stack_.back();
    stack_.pop_back();
    if (ctx == Ctx::kSeries) {
      market_.emplace(code_, std::move(series_));
      series_ = {};
      return true;
    }
    // A bar: [time, open, high, low, close(, volume)].
    const std::string location = where(file_, bar_line_);
    if (fields_.size() != 5 && fields_.size() != 6) {
      return fail_at(location, "bougie de " + std::to_string(fields_.size()) +
                                   " valeurs, [time, open, high, low, close, volume] attendu");
    }
    if (!time_whole_) return fail_at(location, "time doit etre un nombre entier de secondes");
    try {
      append_candle(series_, location, time_, fields_[1], fields_[2], fields_[3], fields_[4],
                    fields_.size() == 6 ? fields_[5] : 0.0);
    } catch (const InputError& e) {
      error_ = e.what();
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    const size_t upto = std::min(position, content_.size());
    const size_t line = 1 + static_cast<size_t>(std::count(content_.begin(),
                                                            content_.begin() + static_cast<std::ptrdiff_t>(upto),
                                                            '\n'));
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the reason;
    // the line is ours, counted the same way for every message.
    std::string what = ex.what();
    if (what.starts_with("[")) {
      const size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    if (what.starts_with("parse error")) {
      const size_t colon = what.find(": ");
      if (colon != std::string::npos) what = what.substr(colon + 2);
    }
    error_ = where(file_, line) + ": JSON invalide: " + what;
    return false;
  }

  Input result(const std::optional<std::string>& symbol) const {
    if (!candles_seen_) throw InputError(file_.string() + ": cle \"candles\" manquante");
    if (!symbol && !symbol_) throw InputError(file_.string() + ": cle \"symbol\" manquante (ou --symbol NOM)");
    return Input{symbol ? *symbol : *symbol_, market_};
  }
  const std::string& error() const { return error_; }

 private:
  enum class Ctx { kTop, kCandles, kSeries, kBar };
  enum class Expect { kNone, kSymbol, kCandles, kSeries, kSkip };

  bool number(double value, bool whole, int64_t as_int) {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return skipped_scalar();
    if (stack_.empty() || stack_.back() != Ctx::kBar) return unexpected("nombre inattendu");
    if (!std::isfinite(value)) return fail_at(where(file_, bar_line_), "nombre hors limites");
    if (fields_.empty()) {
      time_ = as_int;
      time_whole_ = whole;
    }
    fields_.push_back(value);
    return true;
  }
  bool scalar(const std::string& message) {
    if (skip_depth_ > 0 || expect_ == Expect::kSkip) return skipped_scalar();
    return unexpected(message);
  }
  // Names what was expected where the value stands, else what was found.
  bool unexpected(const std::string& found) {
    switch (expect_) {
      case Expect::kSymbol: return fail("\"symbol\" doit etre un texte");
      case Expect::kCandles: return fail("\"candles\" doit etre un objet {CODE: [bougies]}");
      case Expect::kSeries: return fail("\"" + code_ + "\" doit etre un tableau de bougies");
      default: break;
    }
    if (stack_.empty()) return fail("objet JSON {\"symbol\": ..., \"candles\": ...} attendu");
    if (stack_.back() == Ctx::kSeries) return fail("bougie [time, open, high, low, close, volume] attendue");
    return fail(found);
  }
  bool skipped_scalar() {
    if (skip_depth_ == 0) expect_ = Expect::kNone;
    return true;
  }
  bool open_skipped() {
    ++skip_depth_;
    expect_ = Expect::kNone;
    return true;
  }
  bool close_skipped() {
    --skip_depth_;
    return true;
  }
  bool fail(const std::string& message) { return fail_at(where(file_, *line_), message); }
  bool fail_at(const std::string& location, const std::string& message) {
    error_ = location + ": " + message;
    return false;
  }

  const fs::path& file_;
  const std::string& content_;
  const size_t* line_;
  std::vector<Ctx> stack_;
  Expect expect_ = Expect::kNone;
  int skip_depth_ = 0;
  std::set<std::string> seen_keys_;
  bool candles_seen_ = false;
  std::optional<std::string> symbol_;
  std::string code_;
  CandleSeries series_;
  std::vector<double> fields_;
  int64_t time_ = 0;
  bool time_whole_ = false;
  size_t bar_line_ = 0;
  MarketMap market_;
  std::string error_;
};

// ---- bar exports --------------------------------------------------------------------------------------

// `line` cut at every `sep` into `out` (cleared first, its room kept: a year of rows reuses one vector).
void split_into(std::string_view line, char sep, std::vector<std::string_view>& out) {
  out.clear();
  size_t start = 0;
  while (true) {
    const size_t pos = line.find(sep, start);
    out.push_back(line.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return;
    start = pos + 1;
  }
}

std::vector<std::string_view> split(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  split_into(line, sep, out);
  return out;
}

// `text` cut at every `sep` into exactly N parts, without allocating; false for any other count.
template <size_t N>
bool split_exactly(std::string_view text, char sep, std::array<std::string_view, N>& parts, size_t& count) {
  count = 0;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (count == N) return false;
    parts[count++] = text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (pos == std::string_view::npos) return true;
    start = pos + 1;
  }
}

std::string_view strip_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool parse_number(std::string_view text, double& out) {
  text = strip_spaces(text);
  if (text.empty()) return false;
  const char* begin = text.data();
  if (*begin == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

bool parse_fixed_int(std::string_view text, int& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_date(std::string_view text, int64_t& days) {
  std::array<std::string_view, 3> parts;
  size_t count = 0;
  int y, m, d;
  if (!split_exactly(strip_spaces(text), '.', parts, count) || count != 3 || parts[0].size() != 4 || parts[1].size() != 2 || parts[2].size() != 2 ||
      !parse_fixed_int(parts[0], y) || !parse_fixed_int(parts[1], m) || !parse_fixed_int(parts[2], d)) {
    return false;
  }
  if (!is_civil_date(y, m, d)) return false;
  days = days_from_civil(y, m, d);
  return true;
}

bool parse_time(std::string_view text, int64_t& seconds) {
  std::array<std::string_view, 3> parts;
  size_t count = 0;
  if (!split_exactly(strip_spaces(text), ':', parts, count) || (count != 2 && count != 3)) return false;
  int v[3] = {0, 0, 0};
  for (size_t i = 0; i < count; ++i) {
    if (parts[i].size() != 2 || !parse_fixed_int(parts[i], v[i])) return false;
  }
  if (v[0] > 23 || v[1] > 59 || v[2] > 59) return false;
  seconds = v[0] * 3600 + v[1] * 60 + v[2];
  return true;
}

// ---- the export reader ---------------------------------------------------------------------------------

// A piece of the file at a time: big enough that reading costs little per row, small beside a year's
// text. A line longer than it makes it grow.
constexpr size_t kChunk = 1 * kMiB;

constexpr size_t kShortestRow = 20;

const char* const kUtf16Refusal = ": caractere non ASCII dans un export UTF-16";

}  // namespace

// Every row checked as a candle and in strictly increasing time; a row's location is written only into
// a refusal (a year of one-minute rows is half a million of them). The terminal writes its exports as
// UTF-16LE with a byte-order mark on some installations; the header and the numbers are ASCII either way.
class ExportReader::Impl {
 public:
  Impl(const fs::path& file, int64_t server_offset_seconds)
      : file_(file), offset_(server_offset_seconds), in_(open(file)) {
    text_.resize(kChunk);
    start_text();
    read_header();
  }

  bool next(ExportBar& bar) {
    std::string_view line;
    while (take_line(line)) {
      if (strip_spaces(line).empty()) continue;
      parse_row(line, bar);
      ++rows_;
      return true;
    }
    return false;
  }

  size_t row_estimate() const {
    const std::string_view buffered(text_.data() + pos_, end_ - pos_);
    const auto buffered_lines = static_cast<size_t>(std::count(buffered.begin(), buffered.end(), '\n'));
    const size_t known_bytes = taken_bytes_ + buffered.size();
    const size_t known_lines = taken_lines_ + buffered_lines;
    const size_t unread = text_total_ > text_loaded_ ? text_total_ - text_loaded_ : 0;
    // The shortest row the header allows is 20 characters (a date and five one-digit numbers): the guess
    // before any line is known, and the floor after (blank lines would otherwise ask for a reserve of
    // gigabytes that no row fills).
    const size_t rest = unread / std::max<size_t>(kShortestRow, known_lines == 0 ? 0 : known_bytes / known_lines);
    return rows_ + buffered_lines + 1 + rest + rest / 8 + 16;
  }

 private:
  static RegularFileReader open(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw InputError(file.string() + ": fichier introuvable");
    if (fs::is_directory(file, ec)) throw InputError(file.string() + ": dossier inattendu");
    // Only a regular file: a FIFO named like an export would otherwise hold the tool forever.
    try {
      return RegularFileReader(file, kMaxBarExport, file.string());
    } catch (const Error& e) {
      throw InputError(e.what());
    }
  }

  // Reads past a byte-order mark, or takes the first bytes as text.
  void start_text() {
    char head[3];
    const size_t n = read_raw(head, 3);
    if (n >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xFE) {
      utf16_ = true;
      text_total_ = (std::max<size_t>(in_.size_at_open(), 2) - 2) / 2;  // the file may have grown since
      if (n == 3) {
        carry_ = head[2];
        has_carry_ = true;
      }
      return;
    }
    const bool bom = n == 3 && std::string_view(head, 3) == "\xEF\xBB\xBF";
    text_total_ = bom ? std::max<size_t>(in_.size_at_open(), 3) - 3 : in_.size_at_open();
    if (!bom) {
      std::copy(head, head + n, text_.data());
      end_ = n;
      text_loaded_ = n;
    }
  }

  size_t read_raw(char* out, size_t size) {
    try {
      const size_t n = in_.read(out, size);
      if (n < size) eof_ = true;
      return n;
    } catch (const Error& e) {
      throw InputError(e.what());
    }
  }

  // Moves the text not yet cut to the front and reads more behind it; false once the file is read.
  bool fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      std::copy(text_.data() + pos_, text_.data() + end_, text_.data());
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == text_.size()) text_.resize(text_.size() * 2);
    const size_t room = text_.size() - end_;
    const size_t n = utf16_ ? read_utf16(text_.data() + end_, room) : read_raw(text_.data() + end_, room);
    end_ += n;
    text_loaded_ += n;
    return true;
  }

  // Up to `room` characters decoded into `out`; a trailing odd byte of the file is no character.
  size_t read_utf16(char* out, size_t room) {
    raw_.resize(2 * room);
    size_t have = 0;
    if (has_carry_) {
      raw_[0] = carry_;
      have = 1;
      has_carry_ = false;
    }
    have += read_raw(raw_.data() + have, raw_.size() - have);
    const size_t chars = have / 2;
    for (size_t i = 0; i < chars; ++i) {
      if (raw_[2 * i + 1] != 0) throw InputError(file_.string() + kUtf16Refusal);
      out[i] = raw_[2 * i];
    }
    if (have % 2 == 1) {
      carry_ = raw_[have - 1];
      has_carry_ = true;
    }
    return chars;
  }

  // A whole export was decoded before any line was read: a character outside ASCII anywhere in it is
  // the refusal, even after a bad row. The bytes still unread are looked at before a row's refusal.
  [[noreturn]] void refuse(const std::string& message) {
    if (utf16_) {
      while (!eof_) read_utf16(text_.data(), text_.size());
    }
    throw InputError(message);
  }

  // The next line, its line feed and a carriage return before it taken off; false past the last (the
  // text after the last line feed is a line, empty or not).
  bool take_line(std::string_view& line) {
    if (done_) return false;
    while (true) {
      const char* begin = text_.data() + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - pos_));
      if (nl != nullptr) {
        const auto length = static_cast<size_t>(nl - begin);
        line = std::string_view(begin, length);
        pos_ += length + 1;
        taken_bytes_ += line_no_ > 0 ? length + 1 : 0;
        taken_lines_ += line_no_ > 0 ? 1 : 0;
        break;
      }
      if (!fill()) {
        line = std::string_view(begin, end_ - pos_);
        pos_ = end_;
        done_ = true;
        break;
      }
    }
    ++line_no_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  }

  void read_header() {
    std::string_view first_line;
    take_line(first_line);
    if (strip_spaces(first_line).empty()) {
      refuse(where(file_, 1) + ": en-tete <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> attendu");
    }
    const auto header = split(first_line, '\t');
    auto column = [&](std::string_view name) -> std::optional<size_t> {
      for (size_t i = 0; i < header.size(); ++i) {
        if (strip_spaces(header[i]) == name) return i;
      }
      return std::nullopt;
    };
    const auto date_col = column("<DATE>");
    const auto open_col = column("<OPEN>");
    const auto high_col = column("<HIGH>");
    const auto low_col = column("<LOW>");
    const auto close_col = column("<CLOSE>");
    const auto volume_col = column("<TICKVOL>");
    time_col_ = column("<TIME>");
    spread_col_ = column("<SPREAD>");
    if (!date_col || !open_col || !high_col || !low_col || !close_col || !volume_col) {
      refuse(where(file_, 1) +
             ": en-tete <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> <SPREAD> attendu, "
             "separe par des tabulations");
    }
    columns_ = header.size();
    date_col_ = *date_col;
    numbers_ = {{{*open_col, "<OPEN>"}, {*high_col, "<HIGH>"}, {*low_col, "<LOW>"}, {*close_col, "<CLOSE>"},
                 {*volume_col, "<TICKVOL>"}}};
    fields_.reserve(columns_ + 1);
  }

  void parse_row(std::string_view line, ExportBar& bar) {
    auto location = [this] { return where(file_, line_no_); };
    split_into(line, '\t', fields_);
    if (fields_.size() != columns_) {
      refuse(location() + ": " + std::to_string(columns_) + " colonnes attendues, " +
             std::to_string(fields_.size()) + " trouvees");
    }
    int64_t days = 0;
    int64_t seconds = 0;
    if (!parse_date(fields_[date_col_], days)) {
      refuse(location() + ": date invalide \"" + std::string(fields_[date_col_]) + "\" (AAAA.MM.JJ attendu)");
    }
    if (time_col_ && !parse_time(fields_[*time_col_], seconds)) {
      refuse(location() + ": heure invalide \"" + std::string(fields_[*time_col_]) + "\" (HH:MM:SS attendu)");
    }
    double v[5];
    for (size_t k = 0; k < 5; ++k) {
      if (!parse_number(fields_[numbers_[k].first], v[k])) {
        refuse(location() + ": nombre invalide \"" + std::string(fields_[numbers_[k].first]) + "\" dans " +
               numbers_[k].second);
      }
    }
    std::optional<int> spread;
    if (spread_col_) {
      int points = 0;
      if (!parse_fixed_int(strip_spaces(fields_[*spread_col_]), points) || points < 0) {
        refuse(location() + ": ecart invalide \"" + std::string(fields_[*spread_col_]) +
               "\" dans <SPREAD> (nombre entier de points attendu)");
      }
      spread = points;
    }
    // Exports are written in the trade server's time; candles are UTC.
    const int64_t time = days * 86400 + seconds - offset_;
    if (has_previous_ && time == previous_) {
      refuse(location() + ": bougie en double (meme heure que la ligne precedente)");
    }
    // Checked as a candle is, in the order append_candle checks it, without keeping the candle.
    try {
      const Candle candle(time, v[0], v[1], v[2], v[3], v[4]);
      (void)candle;
    } catch (const InvalidValue& e) {
      refuse(location() + ": bougie refusee: " + e.what());
    }
    if (has_previous_ && time <= previous_) {
      refuse(location() + ": bougie hors ordre chronologique (les plus anciennes d'abord)");
    }
    has_previous_ = true;
    previous_ = time;
    bar = ExportBar{time, v[0], v[1], v[2], v[3], v[4], spread, line_no_};
  }

  const fs::path file_;
  const int64_t offset_;
  RegularFileReader in_;
  bool utf16_ = false;
  char carry_ = 0;         // UTF-16: the first byte of a character whose second one is still unread
  bool has_carry_ = false;
  bool eof_ = false;       // the file is read to its end
  bool done_ = false;      // its last line is taken
  std::string raw_;        // UTF-16: the bytes of one read
  std::string text_;       // [pos_, end_): text read and not yet cut into lines
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t line_no_ = 0;     // the line last taken, from 1
  // For the estimate: characters of text in the file, loaded so far, and taken in lines after the header.
  size_t text_total_ = 0;
  size_t text_loaded_ = 0;
  size_t taken_bytes_ = 0;
  size_t taken_lines_ = 0;
  size_t rows_ = 0;
  // The header's columns.
  size_t columns_ = 0;
  size_t date_col_ = 0;
  std::optional<size_t> time_col_;
  std::optional<size_t> spread_col_;
  std::array<std::pair<size_t, const char*>, 5> numbers_{};
  std::vector<std::string_view> fields_;
  bool has_previous_ = false;
  int64_t previous_ = 0;
};

ExportReader::ExportReader(const fs::path& file, int64_t server_offset_seconds)
    : impl_(std::make_unique<Impl>(file, server_offset_seconds)) {}
ExportReader::~ExportReader() = default;
bool ExportReader::next(ExportBar& bar) { return impl_->next(bar); }
size_t ExportReader::row_estimate() const { return impl_->row_estimate(); }

namespace {

CandleSeries load_csv(const fs::path& file) {
  ExportReader reader(file, 0);
  CandleSeries series;
  ExportBar bar;
  while (reader.next(bar)) {
    reserve_rows(series, reader);
    series.emplace_back(bar.time, bar.open, bar.high, bar.low, bar.close, bar.tick_volume);
  }
  return series;
}

}  // namespace

Input load_json_map(const fs::path& file, const std::optional<std::string>& symbol) {
  const std::string content = read_file(file);
  if (json_nesting_depth(content) > kMaxJsonDepth) throw InputError(file.string() + ": " + json_depth_message());
  size_t line = 1;
  MapReader reader(file, content, &line);
  const CountingIterator first(content.data(), &line);
  const CountingIterator last(content.data() + content.size(), &line);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &reader);
  } catch (const nlohmann::json::exception& e) {
    throw InputError(file.string() + ": JSON invalide: " + e.what());
  }
  if (!ok) {
    if (reader.error().empty()) throw InputError(file.string() + ": JSON invalide");
    throw InputError(reader.error());
  }
  return reader.result(symbol);
}

std::vector<ExportBar> load_bar_export(const fs::path& file, int64_t server_offset_seconds) {
  ExportReader reader(file, server_offset_seconds);
  std::vector<ExportBar> bars;
  ExportBar bar;
  while (reader.next(bar)) {
    reserve_rows(bars, reader);
    bars.push_back(bar);
  }
  return bars;
}

MarketMap load_csv_folder(const fs::path& folder) {
  MarketMap market;
  std::error_code ec;
  for (std::string_view code : ENGINE_TIMEFRAMES) {
    const fs::path file = folder / (std::string(code) + ".csv");
    if (!fs::exists(file, ec)) continue;
    market.emplace(std::string(code), load_csv(file));
  }
  if (market.empty()) {
    throw InputError(folder.string() + ": aucun fichier de bougies (MN.csv, W1.csv, D1.csv, H4.csv, H1.csv, "
                                       "M30.csv, M15.csv, M5.csv ou M1.csv)");
  }
  return market;
}

Input load(const fs::path& path, const std::optional<std::string>& symbol) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw InputError(path.string() + ": fichier introuvable");
  if (fs::is_directory(path, ec)) {
    if (!symbol) throw InputError(path.string() + ": --symbol NOM est requis avec un dossier d'exports");
    return Input{*symbol, load_csv_folder(path)};
  }
  return load_json_map(path, symbol);
}

}  // namespace veltrano::history
