// Which session bus the program lets its libraries use: the one named, else the session's own socket,
// else none at all ("disabled:"), so that no library starts a bus of its own.
#include "app/session_bus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/api_fixture.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace veltrano::testing {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
TEST(SessionBus, NamedBusElseTheSessionsSocketElseNone) {
  TempFolder temp;
  const fs::path with_bus = temp.path() / "run dir";  // a space, which the address must escape
  const fs::path without_bus = temp.path() / "empty";
  fs::create_directories(with_bus);
  fs::create_directories(without_bus / "bus");  // a folder named bus is no bus
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (with_bus / "bus").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* label;
    std::optional<std::string> current;
    std::optional<fs::path> runtime_dir;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a bus already named is kept", std::string("unix:path=/run/user/1/bus"), with_bus, std::nullopt},
      {"the session's socket", std::nullopt, with_bus, "unix:path=" + (temp.path() / "run%20dir" / "bus").string()},
      {"an empty address counts as none", std::string(""), with_bus,
       "unix:path=" + (temp.path() / "run%20dir" / "bus").string()},
      {"no socket: no bus", std::nullopt, without_bus, std::string("disabled:")},
      {"no runtime folder: no bus", std::nullopt, std::nullopt, std::string("disabled:")},
      {"a relative runtime folder: no bus", std::nullopt, fs::path("run"), std::string("disabled:")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(session_bus_address(c.current, c.runtime_dir), c.expected);
  }
  ::close(listener);
}
#endif

}  // namespace
}  // namespace veltrano::testing
