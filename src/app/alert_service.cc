#include "app/alert_service.h"

#include <exception>
#include <utility>

#include "common/error.h"

namespace veltrano {
namespace {

bool sends_anything(const alerts::AlertSettings& s) {
  return (s.telegram.enabled && !s.telegram.chat_ids.empty() && !s.telegram.events.empty()) ||
         !s.webhooks.empty();
}

}  // namespace

AlertService::AlertService(const Clock& clock, std::unique_ptr<alerts::HttpSender> sender, alerts::HubOptions options)
    : clock_(clock), sender_(std::move(sender)), options_(std::move(options)) {}

AlertService::~AlertService() { stop(); }

void AlertService::start(const std::filesystem::path& settings_folder, alerts::JournalSink journal,
                         alerts::RemoteControl* control) {
  journal_ = std::move(journal);
  control_ = control;
  store_.emplace(settings_folder);
  alerts::AlertSettings settings;
  try {
    settings = store_->load();
  } catch (const std::exception& failure) {
    // Left as it is for the user to see: the panel shows why, and a save writes a new file.
    {
      std::lock_guard guard(mutex_);
      load_error_ = failure.what();
    }
    if (journal_) journal_("SYSTEME", std::string("Alertes desactivees: ") + failure.what());
    return;
  }
  replace_hub(settings);
}

void AlertService::stop() {
  std::shared_ptr<alerts::AlertHub> hub;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    hub = std::move(hub_);
  }
  active_ = false;
  if (hub) hub->stop();
}

std::shared_ptr<alerts::AlertHub> AlertService::current() const {
  std::lock_guard guard(mutex_);
  return hub_;
}

void AlertService::replace_hub(const alerts::AlertSettings& settings) {
  auto fresh = std::make_shared<alerts::AlertHub>(settings, *sender_, clock_, journal_, control_, options_);
  std::shared_ptr<alerts::AlertHub> old;
  {
    std::lock_guard guard(mutex_);
    if (stopped_) return;
    old = std::exchange(hub_, fresh);
    settings_ = settings;
    load_error_.clear();
  }
  // The old hub ends first, so that two pollers never read the same chat's commands.
  if (old) old->stop();
  fresh->start();
  active_ = sends_anything(settings);
}

bool AlertService::active() const { return active_.load(); }

void AlertService::publish(const alerts::Event& event) {
  if (const auto hub = current()) hub->publish(event);
}

Json AlertService::page_settings() const {
  Json out = Json::object();
  out["ok"] = true;
  {
    std::lock_guard guard(mutex_);
    out["settings"] = Json(alerts::settings_for_page(settings_));
    out["error"] = load_error_.empty() ? Json() : Json(load_error_);
  }
  out["status"] = status();
  return out;
}

Json AlertService::save_page_settings(const Json& form) {
  std::lock_guard saving(save_mutex_);
  try {
    if (!form.is_object()) throw Error("Reglages des alertes invalides: un objet est attendu");
    if (!store_) throw Error("Alertes indisponibles: le programme demarre");
    alerts::AlertSettings stored;
    {
      std::lock_guard guard(mutex_);
      stored = settings_;
    }
    const alerts::AlertSettings applied = alerts::apply_page_settings(stored, nlohmann::json::parse(form.dump()));
    store_->save(applied);
    replace_hub(applied);
    if (journal_) journal_("SYSTEME", "Reglages des alertes enregistres");
  } catch (const std::exception& failure) {
    return refused_answer(failure.what());
  }
  Json out = page_settings();
  out.erase("error");
  return out;
}

Json AlertService::status() const {
  Json out = Json::object();
  out["ok"] = true;
  const auto hub = current();
  const nlohmann::json status = hub ? hub->status() : nlohmann::json{{"queue", 0}, {"destinations", nlohmann::json::array()}};
  out["queue"] = Json::parse(status.value("queue", nlohmann::json(0)).dump());
  out["destinations"] = Json::parse(status.value("destinations", nlohmann::json::array()).dump());
  return out;
}

Json AlertService::send_test(int64_t destination) {
  const auto hub = current();
  alerts::AlertSettings settings;
  {
    std::lock_guard guard(mutex_);
    settings = settings_;
  }
  if (!hub) return refused_answer("Alertes desactivees: enregistrez d'abord leurs reglages");
  if (destination == 0) {
    if (!settings.telegram.enabled) return refused_answer("Telegram n'est pas active");
  } else if (destination < 0 || static_cast<size_t>(destination) > settings.webhooks.size()) {
    return refused_answer("Destination inconnue: " + std::to_string(destination));
  }
  hub->send_test(static_cast<size_t>(destination));
  return Json{{"ok", true}, {"message", "Message de test mis en file"}};
}

std::vector<ExtraOperation> AlertService::operations() {
  std::vector<ExtraOperation> ops;
  ops.push_back({"alerts_settings", {}, [this](const std::vector<Json>&) { return page_settings(); }});
  ops.push_back({"save_alerts_settings",
                 {{"settings", ArgKind::object, std::nullopt}},
                 [this](const std::vector<Json>& v) { return save_page_settings(v[0]); }});
  ops.push_back({"alerts_status", {}, [this](const std::vector<Json>&) { return status(); }});
  ops.push_back({"alerts_test",
                 {{"destination", ArgKind::whole, std::nullopt}},
                 [this](const std::vector<Json>& v) { return send_test(v[0].get<int64_t>()); }});
  return ops;
}

}  // namespace veltrano
