#pragma once
// The simulated terminal's records as JSON (the state file and scenarios share these forms), its texts for
// the trade return codes and last errors, and the price rounding of a trade server.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "gateways/mt5/terminal.h"

namespace veltrano::sim {

inline constexpr int COMMENT_LIMIT = 31;
// Pending orders an account may hold (its limit_orders).
inline constexpr int PENDING_ORDER_LIMIT = 200;

mt5::LastError ok_error();
mt5::LastError no_ipc();
mt5::LastError auth_failed();
mt5::LastError call_failed();
mt5::LastError not_found();
mt5::LastError invalid_params();

double round_digits(double value, int digits);
std::string format_price(double value, int digits);
// The comment a trade server gives with `code`.
std::string retcode_comment(int code);

// Bounds of the whole numbers read from scenarios and the state file. Instants stay within years 1970 to
// 3000 and tickets below 2^53 (the largest whole number the page reads exactly), so that milliseconds, bar
// arithmetic and the numbering that continues after them never overflow.
inline constexpr int64_t LAST_INSTANT = 32503680000;  // 3000-01-01 00:00 UTC
inline constexpr int64_t LAST_EXACT = (int64_t{1} << 53) - 1;

// The whole number `value` read as the field `field`, or Error "{field} hors limites: {value} (de {lowest}
// a {highest})" (also for a number too large for any integer, such as 1e300), "{field}: nombre entier
// attendu, pas {value}" for a fraction or another type. Never converts out of range.
int64_t whole_number(const nlohmann::json& value, const std::string& field, int64_t lowest, int64_t highest);
// The member `key` of the object `j` read as above, `fallback` when absent.
int64_t whole_member(const nlohmann::json& j, const char* key, int64_t fallback, int64_t lowest, int64_t highest);
inline int int_member(const nlohmann::json& j, const char* key, int fallback, int lowest, int highest) {
  return static_cast<int>(whole_member(j, key, fallback, lowest, highest));
}

nlohmann::json position_json(const mt5::Position& p, int64_t swap_day);
// "buy", "sell" or the terminal's number.
int side_from_json(const nlohmann::json& v);
// `now` is the opening time of a position that names none.
mt5::Position position_from_json(const nlohmann::json& j, double now);
nlohmann::json deal_json(const mt5::Deal& d);
mt5::Deal deal_from_json(const nlohmann::json& j);
nlohmann::json order_json(const mt5::Order& o);
mt5::Order order_from_json(const nlohmann::json& j);

}  // namespace veltrano::sim
