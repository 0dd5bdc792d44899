#include "app/session_bus.h"

#include <cstdlib>
#include <system_error>

namespace veltrano {
namespace {

// A D-Bus address value: bytes outside the always-allowed set are written %XX.
std::string escaped_address_value(const std::string& value) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

[[maybe_unused]] std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> session_bus_address(const std::optional<std::string>& current,
                                               const std::optional<std::filesystem::path>& runtime_dir) {
  if (current && !current->empty()) return std::nullopt;
  if (runtime_dir && runtime_dir->is_absolute()) {
    const std::filesystem::path socket = *runtime_dir / "bus";
    std::error_code error;
    if (std::filesystem::is_socket(socket, error)) return "unix:path=" + escaped_address_value(socket.string());
  }
  return std::string("disabled:");
}

void keep_to_the_session_bus() {
#ifndef _WIN32
  std::optional<std::filesystem::path> runtime_dir;
  if (auto value = variable("XDG_RUNTIME_DIR"); value && !value->empty()) runtime_dir = *value;
  const auto address = session_bus_address(variable("DBUS_SESSION_BUS_ADDRESS"), runtime_dir);
  if (!address) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  if (*address == "disabled:") ::setenv("NO_AT_BRIDGE", "1", 1);
#endif
}

}  // namespace veltrano
