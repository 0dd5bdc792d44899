#include "terminal_sim/records.h"

#include <cmath>
#include <sstream>

#include "common/error.h"

namespace veltrano::sim {

using nlohmann::json;

// Value-initialised, so the code and text are the defaults that mt5::LastError itself declares.
mt5::LastError ok_error() { return {}; }
mt5::LastError no_ipc() { return {mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"}; }
mt5::LastError auth_failed() { return {mt5::RES_E_AUTH_FAILED, "Terminal: Authorization failed"}; }
mt5::LastError call_failed() { return {mt5::RES_E_FAIL, "Terminal: Call failed"}; }
mt5::LastError not_found() { return {mt5::RES_E_NOT_FOUND, "Terminal: Not found"}; }
mt5::LastError invalid_params() { return {mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"}; }

double round_digits(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::nearbyint(value * scale) / scale;
}

std::string retcode_comment(int code) {
  switch (code) {
    case 0: return "Done";
    case mt5::TRADE_RETCODE_REQUOTE: return "Requote";
    case mt5::TRADE_RETCODE_REJECT: return "Request rejected";
    case mt5::TRADE_RETCODE_CANCEL: return "Request canceled by trader";
    case mt5::TRADE_RETCODE_PLACED: return "Order placed";
    case mt5::TRADE_RETCODE_DONE: return "Request executed";
    case mt5::TRADE_RETCODE_DONE_PARTIAL: return "Request executed partially";
    case mt5::TRADE_RETCODE_ERROR: return "Request processing error";
    case mt5::TRADE_RETCODE_TIMEOUT: return "Request canceled by timeout";
    case mt5::TRADE_RETCODE_INVALID: return "Invalid request";
    case mt5::TRADE_RETCODE_INVALID_VOLUME: return "Invalid volume";
    case mt5::TRADE_RETCODE_INVALID_PRICE: return "Invalid price";
    case mt5::TRADE_RETCODE_INVALID_STOPS: return "Invalid stops";
    case mt5::TRADE_RETCODE_TRADE_DISABLED: return "Trade disabled";
    case mt5::TRADE_RETCODE_MARKET_CLOSED: return "Market closed";
    case mt5::TRADE_RETCODE_NO_MONEY: return "No money";
    case mt5::TRADE_RETCODE_PRICE_CHANGED: return "Prices changed";
    case mt5::TRADE_RETCODE_PRICE_OFF: return "No quotes";
    case mt5::TRADE_RETCODE_INVALID_EXPIRATION: return "Invalid expiration";
    case mt5::TRADE_RETCODE_NO_CHANGES: return "No changes";
    case mt5::TRADE_RETCODE_SERVER_DISABLES_AT: return "AutoTrading disabled by server";
    case mt5::TRADE_RETCODE_CLIENT_DISABLES_AT: return "AutoTrading disabled by client";
    case mt5::TRADE_RETCODE_FROZEN: return "Frozen";
    case mt5::TRADE_RETCODE_INVALID_FILL: return "Unsupported filling mode";
    case mt5::TRADE_RETCODE_CONNECTION: return "No connection";
    case mt5::TRADE_RETCODE_LIMIT_ORDERS: return "Pending orders limit reached";
    case mt5::TRADE_RETCODE_LIMIT_VOLUME: return "Volume limit reached";
    case mt5::TRADE_RETCODE_INVALID_ORDER: return "Invalid order type";
    case mt5::TRADE_RETCODE_POSITION_CLOSED: return "Position closed";
    case mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME: return "Invalid close volume";
    case mt5::TRADE_RETCODE_LIMIT_POSITIONS: return "Positions limit reached";
    case 10042: return "Long positions only";
    case 10043: return "Short positions only";
    case 10044: return "Close only";
    default: return "Request rejected";
  }
}

// Fixed notation makes the precision count decimals instead of significant digits, so trailing
// zeros stay: 1.5 with 3 digits gives "1.500".
std::string format_price(double value, int digits) {
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(digits);
  out << value;
  return out.str();
}

int64_t whole_number(const json& value, const std::string& field, int64_t lowest, int64_t highest) {
  const auto out_of_range = [&] {
    return Error(field + " hors limites: " + value.dump() + " (de " + std::to_string(lowest) + " a " +
                 std::to_string(highest) + ")");
  };
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (highest < 0 || v > static_cast<uint64_t>(highest)) throw out_of_range();
    if (static_cast<int64_t>(v) < lowest) throw out_of_range();
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < lowest || v > highest) throw out_of_range();
    return v;
  }
  if (value.is_number_float()) {
    // Compared as doubles before any conversion: 1e300 or 9.3e18 has no integer to become.
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < static_cast<double>(lowest) || v > static_cast<double>(highest)) throw out_of_range();
    if (v != std::trunc(v)) throw Error(field + ": nombre entier attendu, pas " + value.dump());
    const auto whole = static_cast<int64_t>(v);
    // The bounds as doubles may round outwards (2^63 - 1 becomes 2^63): check again as integers.
    if (whole < lowest || whole > highest) throw out_of_range();
    return whole;
  }
  throw Error(field + ": nombre entier attendu, pas " + value.dump());
}

int64_t whole_member(const json& j, const char* key, int64_t fallback, int64_t lowest, int64_t highest) {
  if (!j.is_object()) throw Error(std::string("objet attendu pour lire \"") + key + "\", pas " + j.dump());
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  return whole_number(*it, key, lowest, highest);
}

// The caller supplies `swap_day`, and position_from_json does not read it back: the scenario
// loader takes that key from the JSON itself.
json position_json(const mt5::Position& p, int64_t swap_day) {
  return json{{"ticket", p.ticket}, {"time", p.time},       {"type", p.type},
              {"magic", p.magic},   {"identifier", p.identifier}, {"reason", p.reason},
              {"volume", p.volume}, {"price_open", p.price_open}, {"sl", p.sl},
              {"tp", p.tp},         {"swap", p.swap},       {"symbol", p.symbol},
              {"comment", p.comment}, {"swap_day", swap_day}};
}

int side_from_json(const json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "buy" || s == "BUY") return mt5::POSITION_TYPE_BUY;
    if (s == "sell" || s == "SELL") return mt5::POSITION_TYPE_SELL;
    throw Error("type inconnu: " + s);
  }
  return static_cast<int>(whole_number(v, "type", 0, 1));
}

mt5::Position position_from_json(const json& j, double now) {
  mt5::Position p;
  p.ticket = whole_number(j.at("ticket"), "ticket", 1, LAST_EXACT);
  p.symbol = j.at("symbol").get<std::string>();
  p.type = side_from_json(j.at("type"));
  p.volume = j.at("volume").get<double>();
  p.price_open = j.at("price_open").get<double>();
  p.time = whole_member(j, "time", static_cast<int64_t>(now), 0, LAST_INSTANT);
  p.magic = whole_member(j, "magic", 0, -LAST_EXACT, LAST_EXACT);
  p.identifier = whole_member(j, "identifier", p.ticket, 1, LAST_EXACT);
  p.reason = int_member(j, "reason", mt5::DEAL_REASON_EXPERT, 0, 100);
  p.sl = j.value("sl", 0.0);
  p.tp = j.value("tp", 0.0);
  p.swap = j.value("swap", 0.0);
  p.comment = j.value("comment", std::string());
  return p;
}

json deal_json(const mt5::Deal& d) {
  return json{{"ticket", d.ticket},   {"order", d.order},     {"time", d.time},
              {"type", d.type},       {"entry", d.entry},     {"magic", d.magic},
              {"position_id", d.position_id}, {"reason", d.reason}, {"volume", d.volume},
              {"price", d.price},     {"commission", d.commission}, {"swap", d.swap},
              {"profit", d.profit},   {"fee", d.fee},         {"symbol", d.symbol},
              {"comment", d.comment}};
}

mt5::Deal deal_from_json(const json& j) {
  mt5::Deal d;
  d.ticket = whole_member(j, "ticket", 0, 0, LAST_EXACT);
  d.order = whole_member(j, "order", 0, 0, LAST_EXACT);
  d.time = whole_number(j.at("time"), "time", 0, LAST_INSTANT);
  d.type = mt5::DEAL_TYPE_BUY;
  if (j.contains("type")) {
    // A deal's type goes beyond the position's two sides (balance, credit, charges...).
    const json& type = j.at("type");
    d.type = type.is_string() ? side_from_json(type) : static_cast<int>(whole_number(type, "type", 0, 100));
  }
  d.entry = int_member(j, "entry", -1, -1, 3);
  d.magic = whole_member(j, "magic", 0, -LAST_EXACT, LAST_EXACT);
  d.position_id = whole_member(j, "position_id", 0, 0, LAST_EXACT);
  d.reason = int_member(j, "reason", 0, 0, 100);
  d.volume = j.value("volume", 0.0);
  d.price = j.value("price", 0.0);
  d.commission = j.value("commission", 0.0);
  d.swap = j.value("swap", 0.0);
  d.profit = j.value("profit", 0.0);
  d.fee = j.value("fee", 0.0);
  d.symbol = j.value("symbol", std::string());
  d.comment = j.value("comment", std::string());
  return d;
}

json order_json(const mt5::Order& o) {
  return json{{"ticket", o.ticket},       {"time_setup", o.time_setup},
              {"time_done", o.time_done}, {"time_expiration", o.time_expiration},
              {"type", o.type},           {"type_time", o.type_time},
              {"type_filling", o.type_filling}, {"state", o.state},
              {"magic", o.magic},         {"position_id", o.position_id},
              {"reason", o.reason},       {"volume_initial", o.volume_initial},
              {"volume_current", o.volume_current}, {"price_open", o.price_open},
              {"sl", o.sl},               {"tp", o.tp},
              {"symbol", o.symbol},       {"comment", o.comment}};
}

mt5::Order order_from_json(const json& j) {
  mt5::Order o;
  o.ticket = whole_number(j.at("ticket"), "ticket", 1, LAST_EXACT);
  o.time_setup = whole_number(j.at("time_setup"), "time_setup", 0, LAST_INSTANT);
  o.time_done = whole_member(j, "time_done", 0, 0, LAST_INSTANT);
  o.time_expiration = whole_member(j, "time_expiration", 0, 0, LAST_INSTANT);
  o.type = int_member(j, "type", mt5::ORDER_TYPE_BUY_LIMIT, mt5::ORDER_TYPE_BUY, mt5::ORDER_TYPE_SELL_STOP);
  o.type_time = int_member(j, "type_time", mt5::ORDER_TIME_GTC, mt5::ORDER_TIME_GTC, mt5::ORDER_TIME_SPECIFIED_DAY);
  o.type_filling = int_member(j, "type_filling", mt5::ORDER_FILLING_RETURN, 0, 2);
  o.state = int_member(j, "state", mt5::ORDER_STATE_PLACED, mt5::ORDER_STATE_STARTED, mt5::ORDER_STATE_EXPIRED);
  o.magic = whole_member(j, "magic", 0, -LAST_EXACT, LAST_EXACT);
  o.position_id = whole_member(j, "position_id", 0, 0, LAST_EXACT);
  o.reason = int_member(j, "reason", mt5::DEAL_REASON_EXPERT, 0, 100);
  o.volume_initial = j.at("volume_initial").get<double>();
  o.volume_current = j.value("volume_current", o.volume_initial);
  o.price_open = j.at("price_open").get<double>();
  o.sl = j.value("sl", 0.0);
  o.tp = j.value("tp", 0.0);
  o.symbol = j.at("symbol").get<std::string>();
  o.comment = j.value("comment", std::string());
  return o;
}

}  // namespace veltrano::sim
