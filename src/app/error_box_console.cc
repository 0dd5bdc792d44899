// The error box of a build without a desktop toolkit: the terminal is the only place to say it.
#include <iostream>

#include "app/error_box.h"

namespace veltrano {

void show_error_box(const ErrorBoxMessage& box) noexcept {
  try {
    write_error_box(std::cerr, box);
  } catch (...) {
  }
}

}  // namespace veltrano
