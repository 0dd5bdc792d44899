#pragma once
// GTK is started once per process, by whichever comes first of the window and the error box (both in
// the window module).

namespace veltrano {

// Keeps the process's "C" locale (GTK would switch LC_NUMERIC to the user's, and a French one turns
// every number the program reads or prints into decimal-comma text), then starts GTK. Only the first
// call does anything: gtk_disable_setlocale() after GTK's start warns on every call. Answers whether GTK
// could open the display.
bool start_gtk();

}  // namespace veltrano
