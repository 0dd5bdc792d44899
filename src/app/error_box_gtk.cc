// The error box off Windows: a modal GTK error dialog when a display answers, standard error otherwise
// (a headless start, or a display that refuses the connection).
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "app/error_box.h"
#include "app/error_box_gtk_start.h"

namespace veltrano {
namespace {

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

void show_dialog(const ErrorBoxMessage& box) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

bool start_gtk() {
  static const bool started = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return started;
}

void show_error_box(const ErrorBoxMessage& box) noexcept {
  try {
    // The crash text must not change with the locale: start_gtk keeps LC_NUMERIC "C".
    if (has_display() && start_gtk()) {
      show_dialog(box);
      return;
    }
    write_error_box(std::cerr, box);
  } catch (...) {
  }
}

}  // namespace veltrano
