// The start-up failure box of the window module: a modal GTK error dialog, when a display answers.
#include <gtk/gtk.h>

#include <string>

#include "app/error_box_gtk_start.h"
#include "app/window_module_gtk.h"

namespace veltrano {

bool start_gtk() {
  static const bool started = [] {
    gtk_disable_setlocale();
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return started;
}

bool show_gtk_error_box(const std::string& caption, const std::string& text) noexcept {
  // The crash text must not change with the locale: start_gtk keeps LC_NUMERIC "C".
  if (!start_gtk()) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace veltrano
