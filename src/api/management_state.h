#pragma once
// The trade-management state that TradingApi owns beside its gateway: the rules of the open positions,
// the rule set for new manual orders, the price alerts, and what the last passes told. Guarded by the
// API's lock, like the gateway. A store whose file is damaged is not opened: its error is kept and every
// operation that needs it answers it, and the file stays as it is.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/price_alerts.h"
#include "gateways/gateway.h"
#include "trade_management/rules.h"
#include "trade_management/store.h"

namespace veltrano {

struct ManagementState {
  static constexpr const char* DEFAULTS_FILE = "manual-order-rules.json";
  static constexpr size_t kAlertEvents = 20;

  // nullopt: nothing is kept across restarts (rules need a folder, alerts stay in memory).
  explicit ManagementState(std::optional<std::filesystem::path> folder);

  std::optional<std::filesystem::path> folder;
  std::unique_ptr<manage::RulesStore> rules;
  std::string rules_error;  // why `rules` is absent
  std::unique_ptr<PriceAlerts> alerts;
  std::string alerts_error;
  std::optional<manage::Rules> defaults;  // for new manual orders; nullopt: off
  std::string defaults_error;
  // The messages of the last management pass: one told again at the next pass is not journalled again.
  std::set<std::string> last_pass;
  // The newest alert firings, for the page's banner: {seq, id, message, at}.
  std::deque<Json> alert_events;
  int64_t alert_seq = 0;
  // A damaged file is told once per start, at the first pass, in the journal.
  bool damage_told = false;
  std::string alerts_write_error;  // the last failed write of the alerts, told once while it lasts

  // Writes the default rules (nullopt removes them) before returning; throws Error on a failed write.
  void save_defaults(const std::optional<manage::Rules>& next);
};

}  // namespace veltrano
