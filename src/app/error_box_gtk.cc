// The start-up failure box of the window module: a modal GTK error dialog, when a display answers.
#include "app/window_module_gtk.h"

#include <gtk/gtk.h>

namespace veltrano {

// GTK would switch the whole process to the user's locale, and a French LC_NUMERIC turns every number
// the program reads or prints (the crash text too) into decimal-comma text; the page does its own
// localisation. GTK wants to be told once, before its first initialisation.
bool gtk_open_display() noexcept {
  static const bool locale_kept = [] {
    gtk_disable_setlocale();
    return true;
  }();
  (void)locale_kept;
  return gtk_init_check(nullptr, nullptr);
}

bool show_gtk_error_box(const std::string& caption, const std::string& text) noexcept {
  if (!gtk_open_display()) return false;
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
