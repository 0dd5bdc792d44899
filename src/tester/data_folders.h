#pragma once
// Where the tester finds the data files it ships with (the chart library of the HTML report, the zone
// files on Windows): the places the program finds its page, so that a built, an installed and an
// unzipped tester all find them.
#include <filesystem>
#include <vector>

namespace veltrano::tester {

// The program's own folder (the Windows zip holds everything beside the program), the installed data
// folder (<program folder>/../share/veltrano), then the project folder the program was built from.
// Folders that do not exist are left out.
std::vector<std::filesystem::path> data_folders();

}  // namespace veltrano::tester
