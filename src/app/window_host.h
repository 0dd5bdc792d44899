#pragma once
// The desktop window: a GTK window with a WebKitGTK view on the dashboard page's file URI. The page's
// calls arrive as WebKit script messages (window.webkit.messageHandlers.veltrano.postMessage) carrying
// {"id", "name", "args"}; each runs on a thread of its own through the dispatcher, so calls may overlap
// and a long one never stops the window from drawing, and its envelope goes back to the page with
// window.__veltranoReply(id, envelope). Built only when GTK and WebKitGTK are found
// (VELTRANO_HAVE_WINDOW).
#include <filesystem>

#include "app/trading_api.h"

namespace veltrano {

inline constexpr const char* kWindowTitle = "VELTRANO AI TRADING PRO v3.3.0";
inline constexpr int kWindowWidth = 1536;
inline constexpr int kWindowHeight = 960;
inline constexpr int kWindowMinWidth = 1180;
inline constexpr int kWindowMinHeight = 720;
inline constexpr const char* kWindowBackground = "#030a17";

// True when a display answers, so that a window can open.
bool window_available();

// Opens the window on web/v3/index.html under `root` and runs until it has closed. The closed event
// calls api.shutdown(); calls still running then are waited for before this returns. Throws when the
// window cannot be made (no display, a page that does not exist), and passes on a failure of shutdown.
int run_window(TradingApi& api, const std::filesystem::path& root);

}  // namespace veltrano
