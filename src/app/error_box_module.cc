// The error box off Windows: the window module's GTK dialog when a display answers, standard error
// otherwise (a headless start, a display that refuses the connection, a build without the module).
// The module, and GTK with it, is loaded only here, only once a start has already failed.
#include <iostream>

#include "app/error_box.h"
#include "app/window_module.h"

namespace veltrano {

void show_error_box(const ErrorBoxMessage& box) noexcept {
  try {
    if (display_named()) {
      const WindowModule* module = window_module();
      if (module != nullptr && module->show_error_box(box.caption, box.text)) return;
    }
    write_error_box(std::cerr, box);
  } catch (...) {
  }
}

}  // namespace veltrano
