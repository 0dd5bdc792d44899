#pragma once
// Where the dashboard page lies: web/v3/index.html under the folder that resource_root() answers.
#include <filesystem>

namespace veltrano {

// The folder that holds the program's data files when the page was shipped beside the program
// (<program folder>/web/v3/index.html exists) or installed under <program folder>/../share/veltrano,
// otherwise the project folder the program was built from.
// Absolute, with links resolved.
std::filesystem::path resource_root();

// resource_root() for a given program folder and project folder, so both forms can be tested.
std::filesystem::path resource_root_for(const std::filesystem::path& program_folder,
                                        const std::filesystem::path& project_folder);

// The page's location under a resource root.
std::filesystem::path dashboard_page(const std::filesystem::path& root);

}  // namespace veltrano
