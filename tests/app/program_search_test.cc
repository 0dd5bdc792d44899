// Finding a program by name as a shell does, in both forms of the rules, against real files: the
// Windows form runs here on files named as Windows names them.
#include "app/program_search.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.h"

namespace veltrano::testing {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& path, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ProgramSearch, FindsAProgramOnThePathAsTheShellWould) {
  TempFolder temp;
  const fs::path a = temp.path() / "a";
  const fs::path b = temp.path() / "b b";
  make_file(a / "chrome.exe", true);
  make_file(b / "chrome.exe", true);
  make_file(b / "msedge.cmd", true);
  make_file(b / "tool.com", true);
  make_file(b / "tool.exe", true);
  make_file(a / "chromium", false);  // not executable: passed over off Windows
  make_file(b / "chromium", true);
  fs::create_directories(a / "firefox");  // a folder is never a program
  make_file(b / "firefox", true);
  const std::string win_path = "relative;;" + a.string() + ";\"" + b.string() + "\"";
  const std::string posix_path = "relative::" + a.string() + ":" + b.string();

  struct Case {
    const char* label;
    std::string name;
    bool windows;
    std::optional<std::string> path_ext;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"a name with its extension, first PATH folder", "chrome.exe", true, std::nullopt, a / "chrome.exe"},
      {"a name without extension takes PATHEXT's", "chrome", true, std::nullopt, a / "chrome.exe"},
      {"PATHEXT's order decides, in a quoted folder", "tool", true, std::string(".COM;.EXE"), b / "tool.com"},
      {"PATHEXT as set replaces the default list", "tool", true, std::string(".EXE"), b / "tool.exe"},
      {"a script extension of the default list", "msedge", true, std::nullopt, b / "msedge.cmd"},
      {"an extension PATHEXT leaves out", "msedge", true, std::string(".EXE"), std::nullopt},
      {"a full Windows path is taken as it is", (a / "chrome.exe").string(), true, std::nullopt, a / "chrome.exe"},
      {"a full Windows path without extension", (a / "chrome").string(), true, std::nullopt, a / "chrome.exe"},
      {"a missing program", "opera.exe", true, std::nullopt, std::nullopt},
      {"an empty name", "", true, std::nullopt, std::nullopt},
#ifndef _WIN32
      // The POSIX form on its own platform only: a Windows folder holds the ':' that separates PATH there.
      {"POSIX: a folder is passed over", "firefox", false, std::nullopt, b / "firefox"},
      {"POSIX: a path with a slash is taken as it is", (b / "chromium").string(), false, std::nullopt,
       b / "chromium"},
      {"POSIX: no extension is added", "chrome", false, std::nullopt, std::nullopt},
      {"POSIX: a file without execute permission is passed over", "chromium", false, std::nullopt, b / "chromium"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ProgramSearchPath where{c.windows ? win_path : posix_path, c.path_ext, c.windows};
    EXPECT_EQ(find_program(c.name, where), c.expected);
  }
}

// A bare name is never found in the current folder, whichever way the PATH names it.
TEST(ProgramSearch, NeverLooksInTheCurrentFolder) {
  TempFolder temp;
  make_file(temp.path() / "chrome.exe", true);
  make_file(temp.path() / "chromium", true);
  const fs::path before = fs::current_path();
  fs::current_path(temp.path());
  EXPECT_EQ(find_program("chrome.exe", {";.;", std::nullopt, true}), std::nullopt);
#ifndef _WIN32
  EXPECT_EQ(find_program("chromium", {":.:", std::nullopt, false}), std::nullopt);
#endif
  fs::current_path(before);
}

}  // namespace
}  // namespace veltrano::testing
