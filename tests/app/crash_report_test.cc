// The start-up crash handler against real folders: where the report goes, that it is replaced, what the
// box says, and that a handler that cannot write its report shows no box.
#include "app/crash_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/temp_folder.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

using veltrano::testing::TempFolder;

EnvReader env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(CrashReportFolder, FollowsLocalAppDataThenThePlatformsHomeRule) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> env;
    bool windows;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA wins", {{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, false,
       "/l/VELTRANO AI TRADING"},
      {"LOCALAPPDATA wins on Windows", {{"LOCALAPPDATA", "/l"}, {"USERPROFILE", "/u"}}, true, "/l/VELTRANO AI TRADING"},
      {"Windows without LOCALAPPDATA: the home folder", {{"USERPROFILE", "/u"}, {"HOME", "/h"}}, true,
       "/u/VELTRANO AI TRADING"},
      {"XDG state folder", {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, false, "/x/VELTRANO AI TRADING"},
      {"home state folder", {{"HOME", "/h"}}, false, "/h/.local/state/VELTRANO AI TRADING"},
      {"an empty LOCALAPPDATA counts as unset", {{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, false,
       "/h/.local/state/VELTRANO AI TRADING"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(crash_report_folder(env_of(c.env), c.windows), c.expected);
  }
  EXPECT_THROW(crash_report_folder(env_of({}), false), Error);
  EXPECT_THROW(crash_report_folder(env_of({{"HOME", "/h"}}), true), Error);
}

struct Shown {
  std::vector<ErrorBoxMessage> boxes;
  CrashHandler handler(const fs::path& local, std::ostream* errors = nullptr) {
    return CrashHandler{env_of({{"LOCALAPPDATA", local.string()}}),
                        [this](const ErrorBoxMessage& box) { boxes.push_back(box); }, errors};
  }
};

TEST(CrashHandler, ReportsAFailureInAFreshFolderAndShowsTheBox) {
  TempFolder temp;
  const fs::path local = temp.path() / "missing" / "parents";
  Shown shown;
  const int status = run_with_crash_handler(
      []() -> int {
        return run_startup_step("creation de la fenetre", []() -> int { throw std::runtime_error("x"); });
      },
      shown.handler(local));

  EXPECT_EQ(status, 1) << "a failed start must not end as a success";
  const fs::path report = local / "VELTRANO AI TRADING" / "crash-v3.log";
  ASSERT_TRUE(fs::is_regular_file(report));
  const std::string content = read(report);
  EXPECT_NE(content.find("main > creation de la fenetre"), std::string::npos) << content;
  EXPECT_NE(content.find("std::runtime_error: x\n"), std::string::npos) << content;

  ASSERT_EQ(shown.boxes.size(), 1u);
  EXPECT_EQ(shown.boxes[0].caption, "VELTRANO AI TRADING V3");
  EXPECT_EQ(shown.boxes[0].style, 16u);
  EXPECT_EQ(shown.boxes[0].text, "La V3 ne peut pas demarrer.\n\nx\n\nRapport: " + fs::absolute(report).string());
}

TEST(CrashHandler, SecondFailureReplacesTheFirstReport) {
  TempFolder temp;
  Shown shown;
  const auto fail_with = [&](const std::string& message) {
    return run_with_crash_handler([&]() -> int { throw Error(message); }, shown.handler(temp.path()));
  };
  EXPECT_EQ(fail_with("premier echec tres long qui laisserait une trace"), 1);
  EXPECT_EQ(fail_with("second"), 1);
  const std::string content = read(temp.path() / "VELTRANO AI TRADING" / "crash-v3.log");
  EXPECT_EQ(content.find("premier"), std::string::npos) << content;
  EXPECT_NE(content.find("veltrano::Error: second\n"), std::string::npos) << content;
  EXPECT_EQ(shown.boxes.size(), 2u);
}

TEST(CrashHandler, NormalReturnAndNonStandardFailures) {
  TempFolder temp;
  Shown shown;
  EXPECT_EQ(run_with_crash_handler([] { return 3; }, shown.handler(temp.path())), 3);
  EXPECT_TRUE(shown.boxes.empty());
  EXPECT_FALSE(fs::exists(temp.path() / "VELTRANO AI TRADING"));

  EXPECT_EQ(run_with_crash_handler([]() -> int { throw 42; }, shown.handler(temp.path())), 1);
  ASSERT_EQ(shown.boxes.size(), 1u);
  const std::string content = read(temp.path() / "VELTRANO AI TRADING" / "crash-v3.log");
  EXPECT_NE(content.find("int: "), std::string::npos) << content;
}

TEST(CrashHandler, HandlerThatCannotWriteShowsNoBox) {
  TempFolder temp;
  // A file where the folder should be: the folder cannot be made.
  const fs::path blocked = temp.path() / "blocked";
  std::ofstream(blocked) << "not a folder";
  // A folder where the report file should be: the file cannot be written.
  const fs::path occupied = temp.path() / "occupied";
  fs::create_directories(occupied / "VELTRANO AI TRADING" / "crash-v3.log");

  for (const fs::path& local : {blocked, occupied}) {
    SCOPED_TRACE(local.string());
    Shown shown;
    std::ostringstream errors;
    const int status =
        run_with_crash_handler([]() -> int { throw std::runtime_error("boom"); }, shown.handler(local, &errors));
    EXPECT_EQ(status, kCrashHandlerFailed);
    EXPECT_TRUE(shown.boxes.empty());
    EXPECT_NE(errors.str().find("boom"), std::string::npos) << errors.str();
  }
}

#ifndef _WIN32
// A link planted at the report's name, to a file elsewhere or to nothing, is replaced, never written
// through, and the report is the user's alone.
TEST(CrashHandler, ReportReplacesALinkAndIsTheUsersAlone) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file elsewhere");
    TempFolder temp;
    const fs::path folder = temp.path() / "VELTRANO AI TRADING";
    fs::create_directories(folder);
    const fs::path elsewhere = temp.path() / "elsewhere.txt";
    if (!dangling) std::ofstream(elsewhere) << "intact";
    fs::create_symlink(elsewhere, folder / "crash-v3.log");
    Shown shown;
    EXPECT_EQ(run_with_crash_handler([]() -> int { throw Error("echec"); }, shown.handler(temp.path())), 1);

    const fs::path report = folder / "crash-v3.log";
    EXPECT_FALSE(fs::is_symlink(report));
    EXPECT_NE(read(report).find("veltrano::Error: echec"), std::string::npos);
    EXPECT_EQ(fs::status(report).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    if (dangling) {
      EXPECT_FALSE(fs::exists(elsewhere));
    } else {
      EXPECT_EQ(read(elsewhere), "intact");
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"crash-v3.log"}) << "no temporary file stays behind";
  }
}
#endif

TEST(CrashHandler, MessageIsTheInnermostFailureUnderNestedSteps) {
  try {
    run_startup_step("chargement de la fenetre", [] {
      run_startup_step("creation de l'API", [] { throw InvalidValue("valeur refusee"); });
    });
    FAIL() << "no failure";
  } catch (...) {
    const auto failure = std::current_exception();
    EXPECT_EQ(failure_message(failure), "valeur refusee");
    const std::string description = describe_failure(failure);
    EXPECT_NE(description.find("main > chargement de la fenetre > creation de l'API\n"), std::string::npos)
        << description;
    EXPECT_NE(description.find("veltrano::InvalidValue: valeur refusee\n"), std::string::npos) << description;
  }
}

// Start-up functions of different kinds of failure, each with a name of its own to find in the report.
[[gnu::noinline]] int open_the_settings_at_start_up(int kind) {
  if (kind == 0) throw Error("reglages illisibles");
  if (kind == 1) throw std::out_of_range("indice hors limites");
  throw 7;
}

// The chain of calls is the real stack where the failure was thrown, for our Error and for any other
// exception, under the named start-up steps; most recent last.
TEST(CrashHandler, ReportHoldsTheStackWhereTheFailureWasThrown) {
  for (int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    TempFolder temp;
    Shown shown;
    run_with_crash_handler(
        [kind]() -> int {
          return run_startup_step("lecture des reglages", [kind] { return open_the_settings_at_start_up(kind); });
        },
        shown.handler(temp.path()));
    const std::string content = read(temp.path() / "VELTRANO AI TRADING" / "crash-v3.log");
    const size_t stack = content.find("Pile de l'echec (le plus recent en dernier):\n");
    ASSERT_NE(stack, std::string::npos) << content;
    const size_t named = content.find("open_the_settings_at_start_up", stack);
    EXPECT_NE(named, std::string::npos) << content;
    // The caller (this test's body) comes before it: most recent last.
    const size_t caller = content.find("ReportHoldsTheStackWhereTheFailureWasThrown", stack);
    EXPECT_LT(caller, named) << content;
    EXPECT_NE(content.find("main > lecture des reglages\n"), std::string::npos) << content;
    EXPECT_EQ(content.find("capture_stack"), std::string::npos) << "the recording machinery is left out";
  }
}

TEST(ErrorBoxText, ConsoleFormIsTheCaptionThenTheBoxText) {
  const std::string text = error_box_text("x", "/r/crash-v3.log");
  std::ostringstream out;
  write_error_box(out, ErrorBoxMessage{kErrorBoxCaption, text});
  EXPECT_EQ(out.str(), "VELTRANO AI TRADING V3\nLa V3 ne peut pas demarrer.\n\nx\n\nRapport: /r/crash-v3.log\n");
}

}  // namespace
}  // namespace veltrano
