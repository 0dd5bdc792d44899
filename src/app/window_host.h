#pragma once
// The desktop window, as the program sees it: a GTK window with a WebKitGTK view on the dashboard page's
// file URI, which lives in the window module (app/window_module.h) and is loaded only here. The page's
// calls arrive as WebKit script messages (window.webkit.messageHandlers.veltrano.postMessage) carrying
// {"id", "name", "args"}; each runs on a thread of its own through the dispatcher, so calls may overlap
// and a long one never stops the window from drawing, and its envelope goes back to the page with
// window.__veltranoReply(id, envelope).
// On Windows (window_host_windows.cc) the same two calls open the page as an application window of a
// browser over the browser transport instead, and the window is that browser's process.
#include <filesystem>
#include <string>

#include "api/trading_api.h"
#include "app/window_module.h"

namespace veltrano {

// True when a display answers and the window module loads, so that a window can open. When a display
// is named but no window can open, `why` (when given) says what stood in the way.
bool window_available(std::string* why = nullptr);

// Opens the window on web/v3/index.html under `root` and runs until it has closed. The closed event
// calls api.shutdown(); calls still running then are waited for before this returns. Throws when the
// window cannot be made (no display, a page that does not exist), and passes on a failure of shutdown.
int run_window(TradingApi& api, const std::filesystem::path& root);

}  // namespace veltrano
