#pragma once
// The alerts as the program runs them: alerts.json in the settings folder, the hub built on it, and
// the settings panel's operations. Saving the panel's form replaces the hub by one on the new settings
// (what the old one still held queued is dropped, as its stop says).
//
// Thread safety: every member may be called from any thread. publish() takes only a short lock of its
// own to find the hub, never one of the API's, and the hub's publish only queues.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/hub.h"
#include "api/dispatcher.h"
#include "api/trading_api.h"

namespace veltrano {

class AlertService final : public AlertOutlet {
 public:
  // `clock` must outlive this; `sender` is the HTTP seam every hub sends through.
  AlertService(const Clock& clock, std::unique_ptr<alerts::HttpSender> sender, alerts::HubOptions options = {});
  ~AlertService() override;
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  // The settings folder of alerts.json, where the hubs write their journal lines and what the remote
  // commands act on (nullptr: none); the last two must outlive stop(). Then starts the hub on the
  // stored settings; a damaged alerts.json is reported
  // (in the journal and the panel) and left as it is, with no alert sent until the panel saves anew.
  void start(const std::filesystem::path& settings_folder, alerts::JournalSink journal,
             alerts::RemoteControl* control);
  // Ends the hub's threads; events published afterwards are dropped.
  void stop();

  bool active() const override;
  void publish(const alerts::Event& event) override;

  // The settings panel: {"ok", "settings" (no secret), "error" (why alerts.json could not be read, or
  // null), "status"}.
  Json page_settings() const;
  // Applies the form, saves it and restarts the hub: {"ok": true, "settings", "status"}, or
  // {"ok": false, "message"} naming the field, the stored settings untouched.
  Json save_page_settings(const Json& form);
  // {"ok": true, "queue", "destinations": [...]} (the hub's status, no secret).
  Json status() const;
  // The "test" button: 0 Telegram, 1.. the webhooks.
  Json send_test(int64_t destination);

  // alerts_settings, save_alerts_settings, alerts_status, alerts_test, for the dispatcher.
  std::vector<ExtraOperation> operations();

 private:
  std::shared_ptr<alerts::AlertHub> current() const;
  void replace_hub(const alerts::AlertSettings& settings);

  const Clock& clock_;
  std::optional<alerts::AlertSettingsStore> store_;  // set by start()
  std::unique_ptr<alerts::HttpSender> sender_;
  alerts::HubOptions options_;
  alerts::JournalSink journal_;
  alerts::RemoteControl* control_ = nullptr;
  std::atomic<bool> active_{false};
  // Guards the members below; held only to read or swap them, never across a hub's start or stop.
  mutable std::mutex mutex_;
  std::shared_ptr<alerts::AlertHub> hub_;
  alerts::AlertSettings settings_;
  std::string load_error_;
  bool stopped_ = false;
  // Serialises saves, so that two forms never build two hubs at once.
  std::mutex save_mutex_;
};

}  // namespace veltrano
