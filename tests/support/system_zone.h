#pragma once
// The system's own zone library (glibc reads the zone files and rules on its own), as the reference the
// tester's zones and day boundaries are checked against. Puts TZ back when it goes.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veltrano {

class SystemZone {
 public:
  SystemZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  explicit SystemZone(const std::string& tz) : SystemZone() { use(tz); }
  ~SystemZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  SystemZone(const SystemZone&) = delete;
  SystemZone& operator=(const SystemZone&) = delete;

  // "Europe/Paris" (a file of the database), or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3".
  void use(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  static int64_t offset_at(int64_t utc) { return local(utc).tm_gmtoff; }
  // The local date AAAA-MM-JJ of the instant.
  static std::string date_of(int64_t utc) {
    const std::tm t = local(utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return text;
  }
  // The instant of the local midnight that ends the local day holding `utc`.
  static int64_t midnight_after(int64_t utc) {
    std::tm t = local(utc);
    t.tm_mday += 1;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
  }

 private:
  static std::tm local(int64_t utc) {
    const time_t t = static_cast<time_t>(utc);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
  }
  std::optional<std::string> saved_;
};

}  // namespace veltrano
