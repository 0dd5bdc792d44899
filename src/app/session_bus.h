#pragma once
// The D-Bus session bus that the program and the libraries it loads (GLib, GTK's accessibility bridge,
// WebKitGTK, libsecret) may use: the one the user's session already runs, never one of their own.
// Without DBUS_SESSION_BUS_ADDRESS, GLib starts a bus through the X display (dbus-launch) at the first
// use, the accessibility bridge starts its own bus and registry on it, and all of them outlive the
// program. Off Windows only.
#include <filesystem>
#include <optional>
#include <string>

namespace veltrano {

// What DBUS_SESSION_BUS_ADDRESS must become, given its value and XDG_RUNTIME_DIR's: nullopt when a bus
// is named already; the session's own socket `XDG_RUNTIME_DIR/bus` when it exists (where GLib would look
// next); else "disabled:", an address every D-Bus library refuses at once, without starting anything.
std::optional<std::string> session_bus_address(const std::optional<std::string>& current,
                                               const std::optional<std::filesystem::path>& runtime_dir);

// Applies it to the process environment (and, without a bus, turns the accessibility bridge off, which
// could only complain). Call before any thread starts: it changes the environment.
void keep_to_the_session_bus();

}  // namespace veltrano
