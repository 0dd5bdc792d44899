// The zone of the trading day: fixed offsets and the zone database, never the machine's own zone, checked
// against the system's own zone library (glibc reads the same files and rules).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/time_zone.h"
#include "support/system_zone.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr int64_t k2000 = 946684800;
constexpr int64_t k2100 = 4102444800;

// Instants from 2000 to 2100, the same at every run.
std::vector<int64_t> sample_instants(size_t count, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<int64_t> any(k2000, k2100);
  std::vector<int64_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(any(random));
  return out;
}

bool is_tzif(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && std::string(magic, 4) == "TZif";
}

TEST(ZoneReader, FixedOffsets) {
  const struct {
    const char* name;
    int64_t offset;
  } rows[] = {{"UTC", 0}, {"UTC+3", 10800}, {"UTC-05:30", -19800}, {"+02:00", 7200}, {"-11", -39600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TimeZone::named(row.name).offset_at(1767571200.0), row.offset);
    EXPECT_EQ(TimeZone::named(row.name).offset_at(1e300), row.offset);
  }
  for (const char* bad : {"UTC+15", "+1:5", "Mars/Olympus", "../etc/passwd", "/etc/localtime", ""}) {
    EXPECT_THROW(TimeZone::named(bad), Error) << bad;
  }
}

TEST(ZoneReader, PosixRulesAgreeWithTheSystemLibrary) {
  // Each form of a rule: month-week-day, Jn (never counting 29 February), n (counting it), negative and
  // extended hours, quoted names, no summer time at all.
  const char* rules[] = {"CET-1CEST,M3.5.0,M10.5.0/3",
                         "XST5XDT,M3.2.0,M11.1.0",
                         "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
                         "IST-2IDT,M3.4.4/26,M10.5.0",
                         "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                         "AEST-10AEDT,M10.1.0,M4.1.0/3",
                         "XST3XDT,J60/2,J300/2",
                         "XST3XDT,59/2,299/2",
                         "XST-4:30XDT-5:45:30,J60/0,J300/25",
                         "<-01>1<+00>0,M3.5.0/0,M10.5.0/1",
                         "<+0545>-5:45",
                         "NZST-12NZDT,M9.5.0,M4.1.0/3"};
  SystemZone system;
  const auto instants = sample_instants(400, 1);
  for (const char* text : rules) {
    SCOPED_TRACE(text);
    const PosixZoneRule rule = PosixZoneRule::parse(text);
    system.use(text);
    int wrong = 0;
    for (int64_t t : instants) {
      if (rule.offset_at(t) != SystemZone::offset_at(t) && ++wrong <= 3) {
        ADD_FAILURE() << "at " << t << ": " << rule.offset_at(t) << " against " << SystemZone::offset_at(t);
      }
    }
  }
  // Summer time all year: the end and the next start fall on the same instant, and summer goes on. (The
  // system library reads the rule in the UTC year, so it does not serve as the reference here.)
  const PosixZoneRule always = PosixZoneRule::parse("EST5EDT,0/0,J365/25");
  for (int64_t t : instants) EXPECT_EQ(always.offset_at(t), -14400) << t;
  // Without dates, the rule POSIX systems assume: second Sunday of March to the first of November.
  const PosixZoneRule plain = PosixZoneRule::parse("XST5XDT");
  EXPECT_EQ(plain.offset_at(1772953199), -18000);  // 2026-03-08 01:59:59 standard time
  EXPECT_EQ(plain.offset_at(1772953200), -14400);
  for (const char* bad : {"", "C-1", "CET-1CEST,M3.5", "CET-1CEST,M13.1.0,M10.5.0", "CET-1CEST,J0,J300", "<CET-1"}) {
    EXPECT_THROW(PosixZoneRule::parse(bad), Error) << bad;
  }
}

TEST(ZoneReader, EveryDatabaseZoneAgreesWithTheSystemLibrary) {
  const fs::path root = "/usr/share/zoneinfo";
  if (!fs::exists(root / "Europe/Paris")) GTEST_SKIP() << "no zone database";
  std::vector<std::string> zones;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    // posix/ and right/ repeat the database (right/ counts leap seconds, which a trading day does not).
    if (!entry.is_regular_file() || name.starts_with("posix") || name.starts_with("right") || !is_tzif(entry.path())) {
      continue;
    }
    zones.push_back(name);
  }
  ASSERT_GT(zones.size(), 300u);
  SystemZone system;
  // A sample per zone keeps the run short; the instants change from zone to zone.
  int wrong = 0;
  for (size_t z = 0; z < zones.size(); ++z) {
    const TimeZone zone = TimeZone::named(zones[z]);
    system.use(":" + zones[z]);
    for (int64_t t : sample_instants(24, static_cast<uint32_t>(z))) {
      if (zone.offset_at(static_cast<double>(t)) != SystemZone::offset_at(t) && ++wrong <= 10) {
        ADD_FAILURE() << zones[z] << " at " << t << ": " << zone.offset_at(static_cast<double>(t)) << " against "
                      << SystemZone::offset_at(t);
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // A zone without any transition is its one offset, east positive: Etc/GMT-2 is two hours ahead.
  EXPECT_EQ(TimeZone::named("Etc/GMT-2").offset_at(1767571200.0), 7200);
  EXPECT_EQ(TimeZone::named("Etc/GMT+5").offset_at(1767571200.0), -18000);
  // After the last listed transition (2037 in a full file) the footer's rule goes on.
  const TimeZone paris = TimeZone::named("Europe/Paris");
  EXPECT_EQ(paris.offset_at(2183587200.0), 3600);  // 2039-03-14
  EXPECT_EQ(paris.offset_at(2193004800.0), 7200);  // 2039-07-01
}

// zic's "slim" output lists transitions only until the footer's rule can take over.
TEST(ZoneReader, SlimZoneFilesThroughTzdir) {
  std::string zic;
  for (const char* candidate : {"/usr/sbin/zic", "/usr/bin/zic", "/sbin/zic"}) {
    if (fs::exists(candidate)) zic = candidate;
  }
  if (zic.empty() || !fs::exists("/usr/share/zoneinfo/Europe/Paris")) GTEST_SKIP() << "no zic or zone database";
  const testing::TempFolder folder("veltrano-slim");
  const fs::path dir = folder.path();
  fs::create_directories(dir / "zones");
  std::ofstream(dir / "rules.zi") << "Rule EU 1981 max - Mar lastSun 1:00u 1:00 S\n"
                                      "Rule EU 1996 max - Oct lastSun 1:00u 0 -\n"
                                      "Zone Europe/Paris 1:00 EU CE%sT\n"
                                      "Rule US 2007 max - Mar Sun>=8 2:00 1:00 D\n"
                                      "Rule US 2007 max - Nov Sun>=1 2:00 0 S\n"
                                      "Zone America/New_York -5:00 US E%sT\n";
  const std::string command =
      zic + " -b slim -d '" + (dir / "zones").string() + "' '" + (dir / "rules.zi").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const char* saved = std::getenv("TZDIR");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("TZDIR", (dir / "zones").c_str(), 1);
  const TimeZone paris = TimeZone::named("Europe/Paris");
  const TimeZone new_york = TimeZone::named("America/New_York");
  if (previous) setenv("TZDIR", previous->c_str(), 1);
  else unsetenv("TZDIR");
  EXPECT_LT(fs::file_size(dir / "zones/Europe/Paris"), 200u);  // slim indeed: the rule, hardly a transition
  SystemZone system;
  for (const auto& [zone, name] : {std::pair{&paris, "Europe/Paris"}, std::pair{&new_york, "America/New_York"}}) {
    system.use(std::string(":") + name);
    int wrong = 0;
    for (int64_t t : sample_instants(2000, 5)) {
      if (t < 1199145600) continue;  // the file's rules hold from 2008 on
      if (zone->offset_at(static_cast<double>(t)) != SystemZone::offset_at(t) && ++wrong <= 3) {
        ADD_FAILURE() << name << " at " << t;
      }
    }
  }
}

}  // namespace
}  // namespace veltrano
