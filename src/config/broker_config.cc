#include "config/broker_config.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/format.h"

namespace veltrano {

namespace {

struct Limit {
  const char* key;
  double minimum;
  double maximum;
};

constexpr Limit MAX_RISK_PERCENT{"max_risk_percent", 0.1, 2.0};
constexpr Limit DAILY_LOSS_PERCENT{"daily_loss_percent", 0.5, 5.0};
constexpr Limit MAX_AUTO_POSITIONS{"max_auto_positions", 1, 3};
constexpr Limit MAX_AUTO_POSITIONS_PER_SYMBOL{"max_auto_positions_per_symbol", 1, 3};
constexpr Limit MAX_DAILY_AUTO_TRADES{"max_daily_auto_trades", 1, 20};
constexpr Limit AUTO_COOLDOWN_MINUTES{"auto_cooldown_minutes", 1, 60};
constexpr Limit MAX_AUTO_VOLUME{"max_auto_volume", 0.0, 100.0};
constexpr Limit BREAK_EVEN_R{"break_even_r", 0.5, 2.0};
constexpr Limit MAX_CONSECUTIVE_LOSSES{"max_consecutive_losses", 1, 5};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point text as the settings form sends it: blanks around, an optional sign, digits
// with an optional point and exponent, or inf, infinity, nan in any case. The reading does not depend
// on the process locale (a French locale would otherwise want a decimal comma).
std::optional<double> parse_decimal(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Grammar check first: from_chars alone would accept a prefix and forms such as "1e" partially.
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  int leading_exponent = 0;  // rough decimal exponent of the first significant digit
  bool seen_significant = false;
  while (i < text.size() && is_digit(text[i])) {
    if (text[i] != '0') seen_significant = true;
    if (seen_significant) ++leading_exponent;
    ++i;
    ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      if (!seen_significant) {
        if (text[i] != '0') {
          seen_significant = true;
        } else {
          --leading_exponent;
        }
      }
      ++i;
      ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const size_t exp_start = i;
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes an infinity, too small a zero, as a float reading would give.
    value = seen_significant && leading_exponent + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::string invalid_message(const Limit& limit) { return std::string("Valeur invalide pour ") + limit.key; }

// The raw value of a key: the payload's whatever it is, else the record's current value.
const Json& raw_value(const Json& payload, const Limit& limit, const Json& current) {
  const auto it = payload.find(limit.key);
  return it != payload.end() ? *it : current;
}

double checked_number(const Json& raw, const Limit& limit) {
  double value = 0.0;
  if (raw.is_boolean()) throw InvalidValue(invalid_message(limit));
  if (raw.is_number()) {
    value = raw.get<double>();
  } else if (raw.is_string()) {
    const auto parsed = parse_decimal(raw.get_ref<const std::string&>());
    if (!parsed) throw InvalidValue(invalid_message(limit));
    value = *parsed;
  } else {
    throw InvalidValue(invalid_message(limit));
  }
  if (!std::isfinite(value) || value < limit.minimum || value > limit.maximum) {
    throw InvalidValue(std::string(limit.key) + " doit etre compris entre " + format_g(limit.minimum) + " et " +
                       format_g(limit.maximum));
  }
  return value;
}

double floating_setting(const Json& payload, const Limit& limit, double current) {
  return checked_number(raw_value(payload, limit, Json(current)), limit);
}

int64_t whole_setting(const Json& payload, const Limit& limit, int64_t current) {
  const double value = checked_number(raw_value(payload, limit, Json(current)), limit);
  if (std::trunc(value) != value) throw InvalidValue(std::string(limit.key) + " doit etre un nombre entier");
  return static_cast<int64_t>(value);
}

}  // namespace

BrokerConfig::BrokerConfig(BrokerConfigFields fields) : fields_(std::move(fields)) {}

Json BrokerConfig::risk_settings() const {
  Json out = Json::object();
  out[MAX_RISK_PERCENT.key] = fields_.max_risk_percent;
  out[DAILY_LOSS_PERCENT.key] = fields_.daily_loss_percent;
  out[MAX_AUTO_POSITIONS.key] = fields_.max_auto_positions;
  out[MAX_AUTO_POSITIONS_PER_SYMBOL.key] = fields_.max_auto_positions_per_symbol;
  out[MAX_DAILY_AUTO_TRADES.key] = fields_.max_daily_auto_trades;
  out[AUTO_COOLDOWN_MINUTES.key] = fields_.auto_cooldown_minutes;
  out[MAX_AUTO_VOLUME.key] = fields_.max_auto_volume;
  out[BREAK_EVEN_R.key] = fields_.break_even_r;
  out[MAX_CONSECUTIVE_LOSSES.key] = fields_.max_consecutive_losses;
  return out;
}

BrokerConfig BrokerConfig::with_risk_settings(const Json& payload) const {
  if (!payload.is_object()) throw InvalidValue("Les reglages de gestion du risque doivent etre un objet JSON");
  const BrokerConfigFields& now = fields_;
  BrokerConfigFields next = fields_;
  // The order is part of the contract: the first failing rule gives the message.
  next.max_auto_positions = whole_setting(payload, MAX_AUTO_POSITIONS, now.max_auto_positions);
  next.max_auto_positions_per_symbol =
      whole_setting(payload, MAX_AUTO_POSITIONS_PER_SYMBOL, now.max_auto_positions_per_symbol);
  if (next.max_auto_positions_per_symbol > next.max_auto_positions) {
    throw InvalidValue("La limite par actif ne peut pas depasser la limite globale");
  }
  next.max_risk_percent = floating_setting(payload, MAX_RISK_PERCENT, now.max_risk_percent);
  next.daily_loss_percent = floating_setting(payload, DAILY_LOSS_PERCENT, now.daily_loss_percent);
  next.max_daily_auto_trades = whole_setting(payload, MAX_DAILY_AUTO_TRADES, now.max_daily_auto_trades);
  next.auto_cooldown_minutes = whole_setting(payload, AUTO_COOLDOWN_MINUTES, now.auto_cooldown_minutes);
  next.max_auto_volume = floating_setting(payload, MAX_AUTO_VOLUME, now.max_auto_volume);
  next.break_even_r = floating_setting(payload, BREAK_EVEN_R, now.break_even_r);
  next.max_consecutive_losses = whole_setting(payload, MAX_CONSECUTIVE_LOSSES, now.max_consecutive_losses);
  if (const auto it = payload.find("auto_beside_manual"); it != payload.end() && !it->is_null()) {
    if (!it->is_boolean()) throw InvalidValue("auto_beside_manual doit etre true ou false");
    next.auto_beside_manual = it->get<bool>();
  }
  if (const auto it = payload.find("auto_tp1_percent"); it != payload.end() && !it->is_null()) {
    const double share = it->is_number() ? it->get<double>() : -1.0;
    if (!(share >= 0.0 && share < 100.0)) {
      throw InvalidValue("auto_tp1_percent doit etre un nombre de 0 (un seul objectif) a 99");
    }
    next.auto_tp1_percent = share;
  }
  return BrokerConfig(std::move(next));
}

}  // namespace veltrano
