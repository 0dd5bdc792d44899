// The pairing token: created once with the user's permissions alone, read back the same, and a damaged
// file reported rather than replaced.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "common/error.h"
#include "terminal_link/pairing.h"

namespace veltrano::testing {
namespace {

TEST(LinkToken, CreatedOnceKeptPrivateAndDamageReported) {
  TempFolder folder;
  const auto file = folder.path() / "settings" / "terminal-link.token";
  EXPECT_THROW(link::load_token(file), Error);
  const std::string token = link::load_or_create_token(file);
  EXPECT_TRUE(link::is_hex(token, 32));
  EXPECT_EQ(link::load_or_create_token(file), token);
  EXPECT_EQ(link::load_token(file), token);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  { std::ofstream(file) << "not a token\n"; }
  EXPECT_THROW(link::load_or_create_token(file), Error);
  std::ifstream in(file);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not a token");
}

}  // namespace
}  // namespace veltrano::testing
