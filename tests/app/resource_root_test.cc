#include "common/resource_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>


namespace veltrano {
namespace {

void put_page(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "web" / "v3");
  std::ofstream(dashboard_page(root)) << "<!doctype html>";
}

// The three places a page can be found: beside the program (the Windows folder), the installed layout
// (bin/ beside share/veltrano/), and otherwise the project the program was built from.
TEST(ResourceRoot, BesideTheProgramThenInstalledThenTheProject) {
  const auto base = std::filesystem::path(::testing::TempDir()) / "veltrano-resource-root";
  std::filesystem::remove_all(base);
  const auto project = base / "project";
  put_page(project);

  const auto portable = base / "portable";
  put_page(portable);
  EXPECT_EQ(resource_root_for(portable, project), std::filesystem::weakly_canonical(portable));

  const auto installed = base / "usr";
  put_page(installed / "share" / "veltrano");
  std::filesystem::create_directories(installed / "bin");
  EXPECT_EQ(resource_root_for(installed / "bin", project),
            std::filesystem::weakly_canonical(installed / "share" / "veltrano"));

  std::filesystem::create_directories(base / "elsewhere");
  EXPECT_EQ(resource_root_for(base / "elsewhere", project), std::filesystem::weakly_canonical(project));
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace veltrano
