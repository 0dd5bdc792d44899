// The error box on Windows: MessageBoxW from user32, without an owner window.
#include <windows.h>

#include <iostream>
#include <string>

#include "app/error_box.h"

namespace veltrano {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

static_assert((MB_OK | MB_ICONERROR) == kErrorBoxStyle);

}  // namespace

void show_error_box(const ErrorBoxMessage& box) noexcept {
  try {
    const std::wstring text = widen(box.text);
    const std::wstring caption = widen(box.caption);
    if (MessageBoxW(nullptr, text.c_str(), caption.c_str(), box.style) == 0) write_error_box(std::cerr, box);
  } catch (...) {
  }
}

}  // namespace veltrano
