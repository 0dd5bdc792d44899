// The window module on GTK 3 and WebKitGTK (API 4.1): the dashboard window, and (error_box_gtk.cc) the
// start-up failure box. Built as a module of its own, so that only a program that opens a window maps
// these libraries.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/window_module.h"
#include "app/window_module_gtk.h"

namespace veltrano {
namespace {

constexpr const char* kHandlerName = "veltrano";

// What the window's callbacks share. Lives on run_window's stack; every thread it starts has ended,
// and every reply it queued has run, before run_window returns.
struct Host {
  explicit Host(WindowCalls& calls) : calls(calls) {}

  WindowCalls& calls;
  WebKitWebView* view = nullptr;
  std::string page_file;              // the only document allowed to call the API
  bool closed = false;                // main thread only

  std::mutex mutex;
  std::condition_variable idle;
  int in_flight = 0;
};

struct Reply {
  Host* host;
  std::string script;
};

gboolean deliver_reply(gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  if (!reply->host->closed && reply->host->view != nullptr) {
    webkit_web_view_evaluate_javascript(reply->host->view, reply->script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

std::string message_text(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return {};
  char* text = jsc_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

void run_call(Host* host, Json id, std::string name, Json args) {
  const Json envelope = host->calls.call(name, args);
  // ASCII escapes keep the script free of characters that JavaScript source would read differently.
  std::string script = "window.__veltranoReply(" + id.dump() + "," +
                       envelope.dump(-1, ' ', true, Json::error_handler_t::replace) + ");";
  g_idle_add(deliver_reply, new Reply{host, std::move(script)});
  std::lock_guard<std::mutex> lock(host->mutex);
  --host->in_flight;
  host->idle.notify_all();
}

// Whether `uri` is our page's file, however it is escaped, whatever its fragment.
bool is_page(const Host& host, const char* uri) {
  if (uri == nullptr) return false;
  std::string text = uri;
  text = text.substr(0, text.find('#'));
  char* file = g_filename_from_uri(text.c_str(), nullptr, nullptr);
  if (file == nullptr) return false;
  const bool same = host.page_file == file;
  g_free(file);
  return same;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (host->closed) return;
  // The API trades the account: only our own page may call it, never a document it was led to.
  if (!is_page(*host, webkit_web_view_get_uri(host->view))) return;
  // Read by the program with its bounds on outside JSON: anything else is discarded, and dropped below.
  const Json request = host->calls.parse_message(message_text(result));
  // A message that is not a call of ours has no id to answer to: it is dropped.
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) return;
  const Json id = request["id"];
  std::string name = request.value("name", Json()).is_string() ? request["name"].get<std::string>() : "";
  Json args = request.contains("args") ? request["args"] : Json::array();
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    ++host->in_flight;
  }
  try {
    std::thread(run_call, host, id, std::move(name), std::move(args)).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(host->mutex);
      --host->in_flight;
    }
    const std::string script =
        "window.__veltranoReply(" + id.dump() + "," + host->calls.failed(e.what()).dump(-1, ' ', true) + ");";
    webkit_web_view_evaluate_javascript(host->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

// The window shows the dashboard and nothing else: any navigation to another address is refused, and
// links that would open new windows open nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(
        webkit_navigation_policy_decision_get_navigation_action(navigation));
    if (!is_page(*host, webkit_uri_request_get_uri(request))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->closed = true;
  host->view = nullptr;
  host->calls.closed();
  gtk_main_quit();
}

void paint_window_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("window { background-color: ") + kWindowBackground + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WebKitWebView* make_view(Host& host) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::veltrano", G_CALLBACK(on_script_message), &host);
  webkit_user_content_manager_register_script_message_handler(manager, kHandlerName);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
  g_object_unref(manager);
  // The page is French whatever the process locale (a start under LANG=C would hand it the tag "C").
  const gchar* const languages[] = {"fr-FR", "fr", nullptr};
  webkit_web_context_set_preferred_languages(webkit_web_view_get_context(view), languages);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  GdkRGBA background;
  gdk_rgba_parse(&background, kWindowBackground);
  webkit_web_view_set_background_color(view, &background);
  return view;
}

// Empty when the file name has no URI.
std::string page_uri(const std::string& page, std::string& failure) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(page.c_str(), nullptr, &error);
  if (uri == nullptr) {
    failure = std::string("Page du tableau de bord illisible: ") + (error != nullptr ? error->message : "adresse invalide");
    g_clear_error(&error);
    return {};
  }
  std::string copy = uri;
  g_free(uri);
  return copy;
}

// The page does its own localisation; the process keeps the "C" locale (start_gtk).
bool gtk_ready() noexcept { return start_gtk(); }

std::string run_window(const std::string& page, WindowCalls& calls) noexcept {
  try {
    if (!gtk_ready()) return "Affichage indisponible: la fenetre ne peut pas s'ouvrir";
    std::string failure;
    const std::string uri = page_uri(page, failure);
    if (uri.empty()) return failure;

    Host host(calls);
    host.page_file = page;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kWindowMinWidth;
    hints.min_height = kWindowMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    paint_window_background(window);

    host.view = make_view(host);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(host.view));
    g_signal_connect(host.view, "decide-policy", G_CALLBACK(on_decide_policy), &host);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &host);
    webkit_web_view_load_uri(host.view, uri.c_str());
    gtk_widget_show_all(window);
    gtk_main();

    // Calls still running hold `host`: let them end, then run the replies they queued (closed, so dropped).
    {
      std::unique_lock<std::mutex> lock(host.mutex);
      host.idle.wait(lock, [&] { return host.in_flight == 0; });
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return {};
  } catch (const std::exception& e) {
    return std::string("Fenetre du tableau de bord: ") + e.what();
  }
}

}  // namespace
}  // namespace veltrano

extern "C" __attribute__((visibility("default"))) const veltrano::WindowModule* veltrano_window_module() {
  static const veltrano::WindowModule module{veltrano::kWindowModuleAbi, veltrano::gtk_ready, veltrano::run_window,
                                             veltrano::show_gtk_error_box};
  return &module;
}
