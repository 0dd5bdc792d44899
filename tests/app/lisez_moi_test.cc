// The Windows zip's read-me, as the build makes it: what Notepad needs to show it right (UTF-8 with its
// byte order mark, CR LF line ends), French with its accents, and every part of the zip a user meets.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/text.h"

namespace veltrano {
namespace {

std::string read_me() {
  std::ifstream in(VELTRANO_LISEZ_MOI, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LisezMoi, IsUtf8WithItsMarkAndWindowsLineEnds) {
  const std::string text = read_me();
  ASSERT_GT(text.size(), 3u) << VELTRANO_LISEZ_MOI;
  EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    const size_t length = decode_utf8(text, at, code);
    ASSERT_GT(length, 0u) << "not UTF-8 at byte " << at;
    at += length;
  }
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++lines;
    EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "a line ends without CR, byte " << i;
  }
  EXPECT_GT(lines, 20u);
  EXPECT_EQ(text.find("\r\r"), std::string::npos);
  EXPECT_EQ(text.find('@'), std::string::npos) << "a placeholder was left";
}

TEST(LisezMoi, SpeaksFrenchWithAccentsAndNamesWhatTheZipHolds) {
  const std::string text = read_me();
  for (const char* expected :
       {"Où sont les données", "Démarrer", "Compte réel", "veltrano.exe --serve", "veltrano-tester.exe",
        "veltrano-analyze.exe", "veltrano-sim.exe", "veltrano-mt4-bridge-sim.exe", "veltrano-link-sim.exe",
        "journal\\", "navigateur\\", "simulateur\\", "zoneinfo\\", "crash-v3.log", "docs\\", "VELTRANO_BROWSER"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Words a French reader expects with their accents, never stripped.
  for (const char* stripped : {"Ou sont", "donnees", "Demarrer", "reel", "fenetre", "defaut", "simule "}) {
    EXPECT_EQ(text.find(stripped), std::string::npos) << stripped;
  }
}

}  // namespace
}  // namespace veltrano
