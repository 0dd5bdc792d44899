// The program's side of the window: the page's calls go to the dispatcher, the closed event to shutdown.
#include "app/window_host.h"

#include <exception>
#include <system_error>

#include "api/dispatcher.h"
#include "common/resource_root.h"
#include "common/error.h"
#include "common/json_bounded.h"

namespace veltrano {
namespace {

class ApiCalls final : public WindowCalls {
 public:
  explicit ApiCalls(TradingApi& api) : api_(api), dispatcher_(api) {}

  Json parse_message(const std::string& text) noexcept override {
    try {
      return parse_bounded_ordered_json(text, false);
    } catch (...) {  // nested too deep to be one of our calls, and too deep to read its id safely
      return Json(Json::value_t::discarded);
    }
  }

  Json call(const std::string& name, const Json& args) noexcept override {
    try {
      return dispatcher_.call(name, args);
    } catch (const std::exception& e) {  // the dispatcher answers failures itself; this is the last guard
      return failed(e.what());
    } catch (...) {
      return failed("Erreur inconnue");
    }
  }

  Json failed(const std::string& message) noexcept override {
    try {
      return failed_envelope(message);
    } catch (...) {
      return Json();
    }
  }

  void closed() noexcept override {
    try {
      api_.shutdown();
    } catch (...) {
      shutdown_failure_ = std::current_exception();
    }
  }

  std::exception_ptr shutdown_failure() const { return shutdown_failure_; }

 private:
  TradingApi& api_;
  Dispatcher dispatcher_;
  std::exception_ptr shutdown_failure_;
};

std::filesystem::path page_file(const std::filesystem::path& root) {
  const std::filesystem::path page = std::filesystem::absolute(dashboard_page(root)).lexically_normal();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(page, ec)) throw Error("Page du tableau de bord introuvable: " + page.string());
  return page;
}

}  // namespace

bool window_available(std::string* why) {
  if (!display_named()) return false;
  const WindowModule* module = window_module(why);
  if (module == nullptr) return false;
  if (module->available()) return true;
  if (why != nullptr) *why = "l'affichage ne repond pas";
  return false;
}

int run_window(TradingApi& api, const std::filesystem::path& root) {
  std::string why = "aucun affichage";
  const WindowModule* module = display_named() ? window_module(&why) : nullptr;
  if (module == nullptr) throw Error("Affichage indisponible: la fenetre ne peut pas s'ouvrir (" + why + ")");
  const std::filesystem::path page = page_file(root);
  ApiCalls calls(api);
  const std::string failure = module->run(page.string(), calls);
  if (!failure.empty()) throw Error(failure);
  if (calls.shutdown_failure()) std::rethrow_exception(calls.shutdown_failure());
  return 0;
}

}  // namespace veltrano
