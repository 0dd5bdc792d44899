#pragma once
// BrokerConfig: the broker connection and its money-management limits. An immutable value: a change
// of limits makes a new record (with_risk_settings).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano {

using Json = nlohmann::ordered_json;

// The fifteen fields in their stored order, with their defaults.
struct BrokerConfigFields {
  std::string platform;  // "MT5" selects the MetaTrader 5 gateway; anything else is MetaTrader 4
  std::string broker;    // as entered; never interpreted
  std::string server;
  int64_t login = 0;
  std::string terminal_path;           // empty: the terminal is found by its integration
  std::string account_mode = "demo";   // as chosen; never interpreted
  double max_risk_percent = 1.0;       // percent of equity risked by a risk-sized order
  double daily_loss_percent = 3.0;     // daily loss stop, percent of the day's starting balance
  int64_t max_auto_positions = 1;      // simultaneous AUTO positions, all symbols
  int64_t max_auto_positions_per_symbol = 1;
  int64_t max_daily_auto_trades = 5;   // AUTO entries per day
  int64_t auto_cooldown_minutes = 5;   // pause on a symbol after an AUTO order on it
  double max_auto_volume = 0.0;        // cap in lots on a risk-sized volume; 0 means no cap
  double break_even_r = 1.0;           // favourable move, in initial risks, before break-even
  int64_t max_consecutive_losses = 3;  // losing closed deals in a row today before no new risk
  // Beyond the nine limits: whether AUTO may open on a symbol that holds a manual position (any magic
  // but AUTO's). Off by default; broker.json holds it only once switched on.
  bool auto_beside_manual = false;
  // AUTO's two targets: the share of an AUTO position closed at the plan's first target, the rest left
  // to the second with its stop at break-even. 0 (the default) keeps one target; broker.json holds it
  // only once set.
  double auto_tp1_percent = 0.0;
};

class BrokerConfig {
 public:
  explicit BrokerConfig(BrokerConfigFields fields);

  const BrokerConfigFields& fields() const { return fields_; }
  const std::string& platform() const { return fields_.platform; }
  const std::string& broker() const { return fields_.broker; }
  const std::string& server() const { return fields_.server; }
  int64_t login() const { return fields_.login; }
  const std::string& terminal_path() const { return fields_.terminal_path; }
  const std::string& account_mode() const { return fields_.account_mode; }
  double max_risk_percent() const { return fields_.max_risk_percent; }
  double daily_loss_percent() const { return fields_.daily_loss_percent; }
  int64_t max_auto_positions() const { return fields_.max_auto_positions; }
  int64_t max_auto_positions_per_symbol() const { return fields_.max_auto_positions_per_symbol; }
  int64_t max_daily_auto_trades() const { return fields_.max_daily_auto_trades; }
  int64_t auto_cooldown_minutes() const { return fields_.auto_cooldown_minutes; }
  double max_auto_volume() const { return fields_.max_auto_volume; }
  double break_even_r() const { return fields_.break_even_r; }
  int64_t max_consecutive_losses() const { return fields_.max_consecutive_losses; }
  bool auto_beside_manual() const { return fields_.auto_beside_manual; }
  double auto_tp1_percent() const { return fields_.auto_tp1_percent; }

  // The nine money-management keys, in the order of the limits table, with this record's values.
  Json risk_settings() const;
  // A new record whose nine limits come from the validated payload (fields 1 to 6 copied unchanged), and
  // auto_beside_manual when the payload has it (a boolean), auto_tp1_percent when it has it (0 to 99).
  // Throws InvalidValue with the first rule's French message.
  BrokerConfig with_risk_settings(const Json& payload) const;

 private:
  BrokerConfigFields fields_;
};

}  // namespace veltrano
