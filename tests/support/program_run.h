#pragma once
// Runs one of our programs as a user would, for the end-to-end tests of the tools: no shell in between
// (arguments reach the program as they are), the environment changed only where asked, and its two
// outputs captured in files of a scratch folder (a pipe could fill and stall the child).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrano::testing {

struct ProgramOutcome {
  int status = -1;  // the exit status, or -1 when the program did not exit by itself (a signal)
  std::string out;
  std::string err;
};

// `environment`: a name with a value sets it, with nullopt removes it; everything else is inherited.
// `scratch` receives stdout.txt and stderr.txt.
ProgramOutcome run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& scratch,
                           const std::map<std::string, std::optional<std::string>>& environment = {});

}  // namespace veltrano::testing
