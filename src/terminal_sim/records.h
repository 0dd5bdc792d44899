#pragma once
// The simulated terminal's records as JSON (the state file and scenarios share these forms), its texts for
// the trade return codes and last errors, and the price rounding of a trade server.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "gateways/mt5/terminal.h"

namespace veltrano::sim {

inline constexpr int COMMENT_LIMIT = 31;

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

nlohmann::json position_json(const mt5::Position& p, int64_t swap_day);
// "buy", "sell" or the terminal's number.
int side_from_json(const nlohmann::json& v);
// `now` is the opening time of a position that names none.
mt5::Position position_from_json(const nlohmann::json& j, double now);
nlohmann::json deal_json(const mt5::Deal& d);
mt5::Deal deal_from_json(const nlohmann::json& j);

}  // namespace veltrano::sim
