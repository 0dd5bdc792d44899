#pragma once
// Shared by the two files of the window module (window_module_gtk.cc, error_box_gtk.cc); GTK itself
// starts through start_gtk (app/error_box_gtk_start.h), once per process.
#include <string>

#include "app/error_box_gtk_start.h"

namespace veltrano {

// The modal error box; false when no display answers (nothing was shown).
bool show_gtk_error_box(const std::string& caption, const std::string& text) noexcept;

}  // namespace veltrano
