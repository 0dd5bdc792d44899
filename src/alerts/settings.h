#pragma once
// The alerts' settings: Telegram's bot and chats, the webhooks, and which events go to each. Kept in
// alerts.json in the settings folder, written atomically; the bot token and every webhook secret are
// sealed there through config/protection.h and live in the clear only in memory.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "alerts/events.h"

namespace veltrano::alerts {

inline constexpr std::size_t kMaxWebhooks = 8;
inline constexpr std::size_t kMaxChats = 16;
inline constexpr std::size_t kMaxAlertsFileBytes = 64 * 1024;

struct TelegramSettings {
  bool enabled = false;
  std::string token;              // "123456:ABC-..."; never logged nor shown
  std::vector<int64_t> chat_ids;  // the chats that receive the alerts and may command
  bool commands = false;          // remote commands, off until the user enables them
  std::set<EventKind> events;
};

struct WebhookSettings {
  std::string url;
  std::string secret;             // the HMAC key; never logged nor shown
  std::set<EventKind> events;
};

struct AlertSettings {
  TelegramSettings telegram;
  std::vector<WebhookSettings> webhooks;
};

// Each throws InvalidValue with a French message naming the field ("telegram.token", "webhooks[2].url").
void validate_token(const std::string& token, const std::string& field);
int64_t parse_chat_id(const std::string& text, const std::string& field);
void validate_webhook_url(const std::string& url, const std::string& field);
void validate(const AlertSettings& settings);

// The settings as the page may see them: everything but the secrets, which show as "token_set" and
// "secret_set" (once saved, a token never goes back to the page).
nlohmann::json settings_for_page(const AlertSettings& settings);

// The page's form applied over the stored settings: the same shape as settings_for_page, plus "token"
// and each webhook's "secret" when the user typed a new one. An absent or empty token or secret keeps the
// stored one (a webhook's by its URL). Chat ids may come as integers or as digit strings. Throws
// InvalidValue naming the field; the result is validated.
AlertSettings apply_page_settings(const AlertSettings& stored, const nlohmann::json& form);

// The URL's scheme and host alone, for status answers and journal lines: many services put the hook's
// key in its path or query ("https://chat.example/api/webhooks/ID/KEY").
std::string url_for_display(const std::string& url);

// alerts.json in `folder`. Reads refuse (Error, naming the file) a damaged or oversized file, or a
// sealed secret that does not open; a missing file gives the defaults (nothing enabled).
class AlertSettingsStore {
 public:
  explicit AlertSettingsStore(std::filesystem::path folder);
  const std::filesystem::path& path() const { return path_; }
  AlertSettings load() const;
  // Validates, seals the secrets and replaces the file in one atomic step.
  void save(const AlertSettings& settings) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace veltrano::alerts
