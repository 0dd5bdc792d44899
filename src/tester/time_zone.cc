// Zone files are read once, at the start of a test: only the transition table of the 64-bit part of a
// TZif file is needed, since a test never reaches past the last transition's rule by more than the
// file's own horizon (tzdata writes transitions up to 2037).
#include "tester/time_zone.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/error.h"

namespace veltrano::tester {
namespace {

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

int64_t be(const std::string& data, size_t at, size_t bytes) {
  if (at + bytes > data.size()) throw Error("fichier de fuseau tronque");
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

bool safe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

}  // namespace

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
  const char* root = std::getenv("TZDIR");
  const std::filesystem::path file = std::filesystem::path(root && *root ? root : "/usr/share/zoneinfo") / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec) || std::filesystem::file_size(file, ec) > (1u << 20)) {
    throw Error(unknown(name));
  }
  std::ifstream in(file, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    if (data.compare(0, 4, "TZif") != 0) throw Error("format");
    // Version 1 header and body, then (version 2 and later) the same with 64-bit times.
    auto counts = [&](size_t at) {
      return std::array<int64_t, 6>{be(data, at + 20, 4), be(data, at + 24, 4), be(data, at + 28, 4),
                                    be(data, at + 32, 4), be(data, at + 36, 4), be(data, at + 40, 4)};
    };
    size_t at = 0;
    auto c = counts(at);  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    size_t time_bytes = 4;
    if (data[4] >= '2') {
      at += 44 + static_cast<size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
      c = counts(at);
      time_bytes = 8;
    }
    const size_t times_at = at + 44;
    const size_t index_at = times_at + static_cast<size_t>(c[3]) * time_bytes;
    const size_t types_at = index_at + static_cast<size_t>(c[3]);
    if (c[4] < 1) throw Error("format");
    std::vector<int64_t> type_offsets;
    for (int64_t t = 0; t < c[4]; ++t) type_offsets.push_back(be(data, types_at + static_cast<size_t>(t) * 6, 4));
    zone.before_first_ = type_offsets[0];
    for (int64_t i = 0; i < c[3]; ++i) {
      const int64_t when = be(data, times_at + static_cast<size_t>(i) * time_bytes, time_bytes);
      const auto type = static_cast<size_t>(be(data, index_at + static_cast<size_t>(i), 1) & 0xFF);
      if (type >= type_offsets.size()) throw Error("format");
      zone.transitions_.push_back(when);
      zone.offsets_.push_back(type_offsets[type]);
    }
  } catch (const Error&) {
    throw Error("Fichier de fuseau horaire illisible: " + file.string());
  }
  return zone;
}

int64_t TimeZone::offset_at(double utc) const {
  if (transitions_.empty()) return fixed_;
  const auto t = static_cast<int64_t>(std::floor(utc));
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), t);
  if (it == transitions_.begin()) return before_first_;
  return offsets_[static_cast<size_t>(it - transitions_.begin() - 1)];
}

}  // namespace veltrano::tester
