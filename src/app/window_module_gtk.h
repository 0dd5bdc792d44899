#pragma once
// Shared by the two files of the window module (window_module_gtk.cc, error_box_gtk.cc).
#include <string>

namespace veltrano {

// Initialises GTK on the named display, keeping the process locale; false when no display answers.
bool gtk_open_display() noexcept;

bool show_gtk_error_box(const std::string& caption, const std::string& text) noexcept;

}  // namespace veltrano
