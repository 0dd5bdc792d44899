#pragma once
// The start-up failure box. One backend per platform: MessageBoxW on Windows (no owner window, style 16:
// the error icon with a single OK button); elsewhere a modal GTK dialog of the window module when a display
// answers, else the same caption and text on standard error.
#include <ostream>
#include <string>

namespace veltrano {

inline constexpr unsigned kErrorBoxStyle = 16;  // MB_OK | MB_ICONERROR

struct ErrorBoxMessage {
  std::string caption;
  std::string text;
  unsigned style = kErrorBoxStyle;
};

// Shows the box and returns once the user has closed it. Never throws: a backend that cannot show it
// falls back to standard error.
void show_error_box(const ErrorBoxMessage& box) noexcept;

// The box as text, for a terminal: the caption on its own line, then the text.
void write_error_box(std::ostream& out, const ErrorBoxMessage& box);

}  // namespace veltrano
