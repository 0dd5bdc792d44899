#include "app/error_box.h"

namespace veltrano {

void write_error_box(std::ostream& out, const ErrorBoxMessage& box) {
  out << box.caption << "\n" << box.text << "\n";
  out.flush();
}

}  // namespace veltrano
