// The soak referee's reading of a refresh's logs: the refresh's protection messages come first, and the
// journal cap (100) applies to the entries after them, never to the two together.
#include "soak/referee.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrano::soak {
namespace {

std::vector<std::string> lines(const std::string& prefix, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST(SoakReferee, JudgesTheJournalCapAfterTheProtectionMessages) {
  const auto protections = lines("SL deplace ", 3);
  struct Case {
    const char* label;
    std::vector<std::string> logs;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"three protection messages then a full journal", joined(protections, lines("AUTO ", 100)), false},
      {"protection messages alone", protections, false},
      {"one entry past the cap", joined(protections, lines("AUTO ", 101)), true},
      {"a protection message after the journal", joined(lines("AUTO ", 2), protections), true},
      {"a protection message missing", joined(lines("SL deplace ", 2), lines("AUTO ", 4)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(!judge_refresh_logs(c.logs, protections, 100).empty(), c.broken);
  }
  EXPECT_TRUE(judge_refresh_logs(lines("AUTO ", 100), {}, 100).empty());
  EXPECT_FALSE(judge_refresh_logs(lines("AUTO ", 101), {}, 100).empty());
}

}  // namespace
}  // namespace veltrano::soak
