// Zone files are read once, when a test or a rule names its zone. A TZif file lists transitions up to a horizon
// (tzdata's "fat" files up to 2037, "slim" files only until the rule of the footer takes over, and zones
// such as Etc/GMT-2 none at all); what lies after the last one is the footer's POSIX TZ rule.
#include "common/time_zone.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <tuple>

#include "common/error.h"
#include "common/file_read.h"
#include "common/resource_root.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;

std::string unknown(const std::string& name) {
  return "Fuseau horaire inconnu: " + name + " (UTC, UTC+3, +02:00 ou un nom tel que Europe/Paris)";
}

bool parse_fixed(std::string_view text, int64_t& seconds) {
  if (text.empty()) return false;
  const int sign = text[0] == '-' ? -1 : 1;
  if (text[0] != '+' && text[0] != '-') return false;
  text.remove_prefix(1);
  int hours = 0;
  int minutes = 0;
  const size_t colon = text.find(':');
  const std::string_view h = text.substr(0, colon);
  auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), hours);
  if (ec != std::errc() || end != h.data() + h.size() || h.empty() || h.size() > 2) return false;
  if (colon != std::string_view::npos) {
    const std::string_view m = text.substr(colon + 1);
    auto [mend, mec] = std::from_chars(m.data(), m.data() + m.size(), minutes);
    if (mec != std::errc() || mend != m.data() + m.size() || m.size() != 2 || minutes > 59) return false;
  }
  if (hours > 14) return false;
  seconds = sign * (hours * 3600 + minutes * 60);
  return true;
}

bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

// ---- POSIX TZ strings ----

[[noreturn]] void malformed(std::string_view text) {
  throw Error("regle de fuseau illisible: \"" + std::string(text) + "\"");
}

class RuleReader {
 public:
  explicit RuleReader(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  bool peek(char c) const { return !done() && text_[at_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  bool next_is_offset() const {
    return !done() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '+' || text_[at_] == '-');
  }
  // An abbreviation: three letters or more, or anything between < and >.
  void name() {
    if (take('<')) {
      const size_t close = text_.find('>', at_);
      if (close == std::string_view::npos || close == at_) malformed(text_);
      at_ = close + 1;
      return;
    }
    const size_t begin = at_;
    while (!done() && std::isalpha(static_cast<unsigned char>(text_[at_]))) ++at_;
    if (at_ - begin < 3) malformed(text_);
  }
  int64_t number(int max_value) {
    const size_t begin = at_;
    int64_t v = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(text_[at_]))) {
      v = v * 10 + (text_[at_++] - '0');
      if (v > max_value) malformed(text_);
    }
    if (at_ == begin) malformed(text_);
    return v;
  }
  // [+|-]hh[:mm[:ss]], hours up to `max_hours`.
  int64_t hms(int max_hours) {
    int64_t sign = 1;
    if (take('-')) sign = -1;
    else take('+');
    int64_t seconds = number(max_hours) * 3600;
    if (take(':')) {
      seconds += number(59) * 60;
      if (take(':')) seconds += number(59);
    }
    return sign * seconds;
  }
  PosixZoneRule::Edge edge() {
    PosixZoneRule::Edge e;
    if (take('J')) {
      e.kind = PosixZoneRule::Edge::Kind::Julian;
      e.day = static_cast<int>(number(365));
      if (e.day < 1) malformed(text_);
    } else if (take('M')) {
      e.kind = PosixZoneRule::Edge::Kind::MonthWeekDay;
      e.month = static_cast<int>(number(12));
      if (!take('.')) malformed(text_);
      e.week = static_cast<int>(number(5));
      if (!take('.')) malformed(text_);
      e.weekday = static_cast<int>(number(6));
      if (e.month < 1 || e.week < 1) malformed(text_);
    } else {
      e.kind = PosixZoneRule::Edge::Kind::ZeroBased;
      e.day = static_cast<int>(number(365));
    }
    if (take('/')) e.time = hms(167);
    return e;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

int64_t day_of(const PosixZoneRule::Edge& e, int y) {
  const chr::year year{y};
  chr::sys_days day;
  switch (e.kind) {
    case PosixZoneRule::Edge::Kind::Julian:
      day = chr::sys_days{year / chr::January / 1} + chr::days{e.day - 1 + (year.is_leap() && e.day >= 60 ? 1 : 0)};
      break;
    case PosixZoneRule::Edge::Kind::ZeroBased:
      day = chr::sys_days{year / chr::January / 1} + chr::days{e.day};
      break;
    case PosixZoneRule::Edge::Kind::MonthWeekDay: {
      const chr::month month{static_cast<unsigned>(e.month)};
      const chr::weekday weekday{static_cast<unsigned>(e.weekday)};
      day = e.week == 5 ? chr::sys_days{year / month / weekday[chr::last]}
                        : chr::sys_days{year / month / weekday[static_cast<unsigned>(e.week)]};
      break;
    }
  }
  return day.time_since_epoch().count();
}

int year_of(int64_t seconds) {
  const auto day = chr::floor<chr::days>(chr::sys_seconds{chr::seconds{seconds}});
  return static_cast<int>(chr::year_month_day{day}.year());
}

// The offsets of a TZif file's time types, read with their bounds checked.
class TzifReader {
 public:
  explicit TzifReader(const std::string& data) : data_(data) {}
  int64_t be(size_t at, size_t bytes) const {
    if (at > data_.size() || bytes > data_.size() - at) throw Error("fichier de fuseau tronque");
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data_[at + i]);
    if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    if (bytes == 1) return static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
  }
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt of the header at `at`.
  std::array<size_t, 6> counts(size_t at) const {
    if (data_.compare(at, 4, "TZif") != 0) throw Error("format");
    std::array<size_t, 6> c{};
    for (size_t i = 0; i < 6; ++i) {
      const int64_t v = be(at + 20 + 4 * i, 4);
      if (v < 0 || static_cast<uint64_t>(v) > data_.size()) throw Error("format");
      c[i] = static_cast<size_t>(v);
    }
    return c;
  }

 private:
  const std::string& data_;
};

}  // namespace

PosixZoneRule PosixZoneRule::parse(std::string_view text) {
  PosixZoneRule rule;
  RuleReader r(text);
  r.name();
  rule.standard = -r.hms(24);
  if (r.done()) return rule;
  r.name();
  rule.has_summer = true;
  rule.summer = r.next_is_offset() ? -r.hms(24) : rule.standard + 3600;
  if (r.done()) {
    // No dates given: the rule POSIX systems assume (second Sunday of March to first of November).
    rule.start = Edge{Edge::Kind::MonthWeekDay, 0, 3, 2, 0, 7200};
    rule.end = Edge{Edge::Kind::MonthWeekDay, 0, 11, 1, 0, 7200};
    return rule;
  }
  if (!r.take(',')) malformed(text);
  rule.start = r.edge();
  if (!r.take(',')) malformed(text);
  rule.end = r.edge();
  if (!r.done()) malformed(text);
  return rule;
}

int64_t PosixZoneRule::offset_at(int64_t utc) const {
  if (!has_summer) return standard;
  // The edges of the year around the instant and of its neighbours: a rule's edge may cross New Year
  // (times up to 167 hours), and a southern zone's summer spans it.
  const int year = year_of(utc + standard);
  std::array<std::tuple<int64_t, bool>, 6> edges;
  size_t n = 0;
  for (int y = year - 1; y <= year + 1; ++y) {
    edges[n++] = {day_of(start, y) * 86400 + start.time - standard, true};
    edges[n++] = {day_of(end, y) * 86400 + end.time - summer, false};
  }
  // At the same instant the end comes first, so that a zone in summer time all year stays in it.
  std::sort(edges.begin(), edges.end());
  bool in_summer = false;
  for (const auto& [when, into_summer] : edges) {
    if (when > utc) break;
    in_summer = into_summer;
  }
  return in_summer ? summer : standard;
}

TimeZone TimeZone::from_tzif(const std::string& name, const std::string& data) {
  TimeZone zone;
  zone.name_ = name;
  const TzifReader in(data);
  // Version 1 header and body, then (version 2 and later) the same with 64-bit times and the footer.
  auto c = in.counts(0);  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  size_t at = 0;
  size_t time_bytes = 4;
  const bool v2 = data.size() > 4 && data[4] >= '2';
  auto body = [&](size_t bytes) {
    return c[3] * (bytes + 1) + c[4] * 6 + c[5] + c[2] * (bytes + 4) + c[1] + c[0];
  };
  if (v2) {
    at += 44 + body(4);
    c = in.counts(at);
    time_bytes = 8;
  }
  const size_t times_at = at + 44;
  const size_t index_at = times_at + c[3] * time_bytes;
  const size_t types_at = index_at + c[3];
  if (c[4] < 1) throw Error("format");
  std::vector<int64_t> type_offsets;
  for (size_t t = 0; t < c[4]; ++t) type_offsets.push_back(in.be(types_at + t * 6, 4));
  zone.before_first_ = type_offsets[0];
  for (size_t i = 0; i < c[3]; ++i) {
    const int64_t when = in.be(times_at + i * time_bytes, time_bytes);
    const auto type = static_cast<size_t>(in.be(index_at + i, 1));
    if (type >= type_offsets.size()) throw Error("format");
    if (!zone.transitions_.empty() && when <= zone.transitions_.back()) throw Error("format");
    zone.transitions_.push_back(when);
    zone.offsets_.push_back(type_offsets[type]);
  }
  if (v2) {
    const size_t footer = at + 44 + body(8);
    if (footer >= data.size() || data[footer] != '\n') throw Error("format");
    const size_t close = data.find('\n', footer + 1);
    if (close == std::string::npos) throw Error("format");
    const std::string_view rule(data.data() + footer + 1, close - footer - 1);
    if (!rule.empty()) zone.rule_ = PosixZoneRule::parse(rule);
  }
  return zone;
}

std::vector<fs::path> TimeZone::database_folders() {
  if (const char* root = std::getenv("TZDIR"); root && *root) return {fs::path(root)};
  std::vector<fs::path> folders;
#ifndef _WIN32
  folders.emplace_back("/usr/share/zoneinfo");
#endif
  // Where the program finds its page: beside it (the Windows zip), the installed data folder.
  folders.push_back(resource_root() / "zoneinfo");
  return folders;
}

TimeZone TimeZone::named(const std::string& name) {
  TimeZone zone;
  zone.name_ = name;
  if (name == "UTC" || name == "Z" || name == "GMT") return zone;
  std::string_view offset = name;
  if (offset.starts_with("UTC")) offset.remove_prefix(3);
  if (parse_fixed(offset, zone.fixed_)) {
    zone.before_first_ = zone.fixed_;
    return zone;
  }
  if (!safe_name(name)) throw Error(unknown(name));
  for (const fs::path& folder : database_folders()) {
    const fs::path file = folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    try {
      return from_tzif(name, read_regular_file(file, 1u << 20, file.string()));
    } catch (const Error&) {
      throw Error("Fichier de fuseau horaire illisible: " + file.string());
    }
  }
  throw Error(unknown(name));
}

int64_t TimeZone::offset_at(double utc) const {
  if (!std::isfinite(utc)) return before_first_;
  // Far beyond any test: the calendar of the rule stays within its years.
  const auto t = static_cast<int64_t>(std::floor(std::clamp(utc, -1.0e11, 1.0e11)));
  if (!transitions_.empty()) {
    if (t < transitions_.front()) return before_first_;
    if (t < transitions_.back() || !rule_) {
      const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
      return offsets_[static_cast<size_t>(it - transitions_.begin() - 1)];
    }
  }
  if (rule_) return rule_->offset_at(t);
  return transitions_.empty() ? before_first_ : offsets_.back();
}

}  // namespace veltrano
