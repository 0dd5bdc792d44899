/*
 * Splits the text of the bridge files into records of strings, converts single fields to numbers
 * and quotes fields for writing. The parse functions drop the byte-order mark and then drive a
 * Reader, which moves forward through the text and consumes one record with its line end per call.
 * The Reader holds a view, so the text must outlive it. Malformed text raises a CsvError that
 * names a line, whereas a field that is no number comes back as nullopt and leaves the wording of
 * the error to the caller.
 */
#include "gateways/mt4/csv.h"

#include <charconv>
#include <cmath>
#include <string>

namespace veltrano::mt4 {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. Text fields go on to the page as
// JSON, whose writer refuses invalid UTF-8, so the damage is reported here, where the file is named.
bool valid_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    // Narrowing the second byte is enough to refuse the forbidden forms: E0 80 80 would be
    // overlong, ED A0 80 would be the surrogate U+D800, and F4 90 80 80 would lie above U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read. The
    // subtraction cannot wrap, since i < n here.
    if (n - i < len) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < lo || second > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

std::string at_line(size_t line, const char* what) { return "ligne " + std::to_string(line) + ": " + what; }

// Reads records one at a time from text already stripped of its byte-order mark.
class Reader {
 public:
  Reader(std::string_view text, char separator) : text_(text), sep_(separator) {}

  bool done() const { return pos_ >= text_.size(); }

  CsvRecord next() {
    CsvRecord record;
    // A quoted field may span lines and advance line_, so the record's first line is kept for the
    // error messages.
    const size_t start_line = line_;
    if (at_line_end()) {  // a blank line
      skip_line_end();
      return record;
    }
    // A separator always announces another field, even an empty one: "a;" gives "a" and "", and
    // ";" alone gives two empty fields.
    while (true) {
      record.push_back(field(start_line));
      if (!valid_utf8(record.back())) throw CsvError(at_line(start_line, "texte UTF-8 invalide"));
      if (pos_ < text_.size() && text_[pos_] == sep_) {
        ++pos_;
        continue;
      }
      // A field stops at a separator or a line end, so only a line end or the end of the text can
      // stand here.
      skip_line_end();
      return record;
    }
  }

 private:
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r'; }

  void skip_line_end() {
    if (pos_ >= text_.size()) return;
    // CR LF is consumed as one line end, and a lone CR or LF counts as one too.
    if (text_[pos_] == '\r') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    ++line_;
  }

  std::string field(size_t start_line) {
    if (pos_ < text_.size() && text_[pos_] == '"') return quoted(start_line);
    const size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] != sep_ && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::string quoted(size_t start_line) {
    ++pos_;  // the opening quote
    std::string out;
    while (true) {
      // Works in chunks from quote to quote. For "a""b" the first chunk is a, the doubled quote
      // adds one quote character and the loop goes on, then chunk b ends the field as a"b.
      const size_t close = text_.find('"', pos_);
      if (close == std::string_view::npos) throw CsvError(at_line(start_line, "guillemet non ferme"));
      const std::string_view chunk = text_.substr(pos_, close - pos_);
      for (char c : chunk) {
        if (c == '\n') ++line_;
      }
      out.append(chunk);
      pos_ = close + 1;
      if (pos_ < text_.size() && text_[pos_] == '"') {  // a doubled quote stands for one
        out.push_back('"');
        ++pos_;
        continue;
      }
      if (!at_line_end() && text_[pos_] != sep_) throw CsvError(at_line(line_, "texte apres un guillemet fermant"));
      return out;
    }
  }

  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// Must run before the Reader starts: with the mark in front, a quoted first field would not begin
// with its quote and would be read as plain text.
std::string_view without_bom(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

std::string_view trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// from_chars takes no plus sign: one is allowed, but never in front of another sign (then nothing is
// left, which no conversion accepts).
std::string_view without_plus(std::string_view text) {
  if (text.empty() || text.front() != '+') return text;
  text.remove_prefix(1);
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) return {};
  return text;
}

}  // namespace

std::vector<CsvRecord> parse_csv(std::string_view text, char separator) {
  text = without_bom(text);
  std::vector<CsvRecord> records;
  Reader reader(text, separator);
  while (!reader.done()) records.push_back(reader.next());
  return records;
}

// A blank first line yields a record without fields; only an empty text yields nullopt.
std::optional<CsvRecord> parse_first_csv_record(std::string_view text, char separator) {
  text = without_bom(text);
  Reader reader(text, separator);
  if (reader.done()) return std::nullopt;
  return reader.next();
}

std::optional<int64_t> parse_whole(std::string_view text) {
  text = without_plus(trimmed(text));
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first character it cannot use, so "12x" converts to 12 with end at the
  // x. Comparing end with the end of the text refuses such remainders, and ec reports overflow.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_real(std::string_view text) {
  text = without_plus(trimmed(text));
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  // from_chars ignores the locale, so the decimal mark is a point on every system. It also accepts
  // "inf" and "nan", which the isfinite test then refuses.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string csv_quote(std::string_view field, char separator) {
  if (field.find_first_of(std::string{separator, '"', '\r', '\n'}) == std::string_view::npos) {
    return std::string(field);
  }
  // The inverse of Reader::quoted: a;"b becomes "a;""b".
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace veltrano::mt4
