#include "api/payload.h"

#include <charconv>
#include <cmath>

#include "common/error.h"
#include "common/text.h"

namespace veltrano {

std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

double json_real(const Json& value, std::string_view name) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    // from_chars reads the same text whatever the process locale (a window toolkit may change it).
    std::string text = trim(value.get<std::string>());
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    double parsed = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    if (!text.empty() && ec == std::errc() && ptr == end && std::isfinite(parsed)) return parsed;
    throw Error(std::string(name) + " invalide: '" + value.get<std::string>() + "' n'est pas un nombre");
  }
  throw Error(std::string(name) + " invalide: un nombre est attendu");
}

int64_t json_whole(const Json& value, std::string_view name) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^63 is the first value out of range.
    if (std::isfinite(number) && std::fabs(number) < 9223372036854775808.0) {
      return static_cast<int64_t>(std::trunc(number));
    }
    throw Error(std::string(name) + " invalide: nombre entier hors limites");
  }
  if (value.is_string()) {
    std::string text = trim(value.get<std::string>());
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    int64_t parsed = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    if (!text.empty() && ec == std::errc() && ptr == end) return parsed;
    throw Error(std::string(name) + " invalide: '" + value.get<std::string>() + "' n'est pas un nombre entier");
  }
  throw Error(std::string(name) + " invalide: un nombre entier est attendu");
}

std::string payload_text(const Json& payload, const char* key, const std::string& fallback) {
  auto it = payload.find(key);
  return it == payload.end() ? fallback : json_text(*it);
}

namespace {

// A money-management percentage that AUTO TRADE would size orders from: never infinite, zero, negative
// or above the whole account. Inside those bounds the connect keeps the value as typed; the panel's
// narrower ranges apply when the limits are changed there.
double connect_percentage(const Json& value, const char* label, const char* key) {
  const double percent = json_real(value, label);
  if (!std::isfinite(percent) || !(percent > 0.0) || percent > 100.0) {
    throw Error(std::string(label) + " invalide (" + key + "): un pourcentage superieur a 0 et d'au plus 100 est attendu");
  }
  return percent;
}

}  // namespace

BrokerConfig config_from_payload(const Json& payload) {
  if (!payload.is_object()) throw Error("Configuration invalide: un objet JSON est attendu");
  BrokerConfigFields fields;
  fields.platform = payload_text(payload, "platform", "MT5");
  fields.broker = payload_text(payload, "broker", "");
  fields.server = payload_text(payload, "server", "");
  if (auto it = payload.find("login"); it != payload.end()) fields.login = json_whole(*it, "Login");
  fields.terminal_path = payload_text(payload, "terminal_path", "");
  fields.account_mode = payload_text(payload, "account_mode", "demo");
  if (auto it = payload.find("max_risk_percent"); it != payload.end()) {
    fields.max_risk_percent = connect_percentage(*it, "Risque par trade", "max_risk_percent");
  }
  if (auto it = payload.find("daily_loss_percent"); it != payload.end()) {
    fields.daily_loss_percent = connect_percentage(*it, "Perte journaliere", "daily_loss_percent");
  }
  return BrokerConfig(std::move(fields));
}

}  // namespace veltrano
