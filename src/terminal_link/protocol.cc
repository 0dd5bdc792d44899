// Every answer field is read by name with the record's default where it is absent, so an Expert Advisor
// that leaves out a field the gateway never reads (a real broker's thousands of symbols carry only name
// and visible) still answers a complete record. A field of the wrong type refuses the whole answer: a
// half-read record would reach the money-management checks as if it were true.
#include "terminal_link/protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "common/error.h"
#include "common/json_bounded.h"

namespace veltrano::link {

using nlohmann::json;

std::string escape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[i + 1];
    const char plain = next == '\\' ? '\\' : next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : '\0';
    if (plain == '\0') {
      out += text[i];
      continue;
    }
    out += plain;
    ++i;
  }
  return out;
}

std::string number_field(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string encode_request(int64_t id, std::string_view method, const std::vector<std::string>& fields) {
  std::string line = std::to_string(id);
  line += '\t';
  line += method;
  for (const std::string& field : fields) {
    line += '\t';
    line += escape_field(field);
  }
  line += '\n';
  return line;
}

std::string encode_request_v2(int64_t id, int64_t deadline_ms, std::string_view method,
                              const std::vector<std::string>& fields) {
  std::string line = std::to_string(id);
  line += '\t';
  line += std::to_string(deadline_ms);
  line += '\t';
  line += method;
  for (const std::string& field : fields) {
    line += '\t';
    line += escape_field(field);
  }
  line += '\n';
  return line;
}

std::string encode_batch(int64_t id, int64_t deadline_ms, const std::vector<Request>& requests) {
  std::string line = std::to_string(id) + '\t' + std::to_string(deadline_ms) + "\tbatch\t" + std::to_string(requests.size());
  for (const Request& r : requests) {
    line += '\t';
    line += r.method;
    line += '\t';
    line += std::to_string(r.fields.size());
    for (const std::string& field : r.fields) {
      line += '\t';
      line += escape_field(field);
    }
  }
  line += '\n';
  return line;
}

std::vector<std::string> trade_request_fields(const mt5::TradeRequest& r) {
  return {std::to_string(r.action), r.symbol,
          number_field(r.volume),   std::to_string(r.type),
          number_field(r.price),    number_field(r.sl),
          number_field(r.tp),       std::to_string(r.deviation),
          std::to_string(r.magic),  r.comment,
          std::to_string(r.type_time), std::to_string(r.type_filling),
          std::to_string(r.position)};
}

std::vector<std::string> trade_request_fields_v2(const mt5::TradeRequest& r, int64_t offset) {
  std::vector<std::string> fields = trade_request_fields(r);
  if (r.order != 0 || r.expiration != 0) {
    fields.push_back(std::to_string(r.order));
    fields.push_back(std::to_string(r.expiration == 0 ? 0 : r.expiration + offset));
  }
  return fields;
}

// ---- answers ----

namespace {

[[noreturn]] void malformed(const std::string& what) { throw Error("Reponse du terminal invalide: " + what); }

struct Mql5Error {
  int64_t number;
  int code;
  const char* text;
};

// MQL5 runtime errors that the Expert Advisor's calls can raise, in the terminal interface's terms.
// docs/terminal-link.md lists the same table; keep the two together.
constexpr Mql5Error kMql5Errors[] = {
    {4001, mt5::RES_E_FAIL, "Terminal: Call failed"},             // ERR_INTERNAL_ERROR
    {4002, mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"},  // ERR_WRONG_INTERNAL_PARAMETER
    {4003, mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"},  // ERR_INVALID_PARAMETER
    {4004, mt5::RES_E_NO_MEMORY, "Terminal: No memory"},            // ERR_NOT_ENOUGH_MEMORY
    {4014, mt5::RES_E_UNSUPPORTED, "Terminal: Unsupported"},        // ERR_FUNCTION_NOT_ALLOWED
    {4301, mt5::RES_E_FAIL, "Terminal: Call failed"},             // ERR_MARKET_UNKNOWN_SYMBOL
    {4302, mt5::RES_E_NOT_FOUND, "Terminal: Not found"},           // ERR_MARKET_NOT_SELECTED
    {4303, mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"},  // ERR_MARKET_WRONG_PROPERTY
    {4304, mt5::RES_E_NOT_FOUND, "Terminal: Not found"},           // ERR_MARKET_LASTTIME_UNKNOWN
    {4305, mt5::RES_E_FAIL, "Terminal: Call failed"},             // ERR_MARKET_SELECT_ERROR
    {4401, mt5::RES_E_FAIL, "Terminal: Call failed"},             // ERR_HISTORY_NOT_FOUND
    {4403, mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"},       // ERR_HISTORY_TIMEOUT
    {4701, mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"},  // ERR_ACCOUNT_WRONG_PROPERTY
    {4751, mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"},  // ERR_TRADE_WRONG_PROPERTY
    {4752, mt5::RES_E_AUTO_TRADING_DISABLED, "Terminal: Auto-trading disabled"},  // ERR_TRADE_DISABLED
    {4753, mt5::RES_E_NOT_FOUND, "Terminal: Not found"},           // ERR_TRADE_POSITION_NOT_FOUND
    {4754, mt5::RES_E_NOT_FOUND, "Terminal: Not found"},           // ERR_TRADE_ORDER_NOT_FOUND
    {4755, mt5::RES_E_NOT_FOUND, "Terminal: Not found"},           // ERR_TRADE_DEAL_NOT_FOUND
    {4756, mt5::RES_E_INVALID_PARAMS, "Invalid arguments"},        // ERR_TRADE_SEND_FAILED
    {4758, mt5::RES_E_FAIL, "Terminal: Call failed"},             // ERR_TRADE_CALC_FAILED
};

int64_t integer_of(const json& j, const char* key) {
  if (!j.is_number_integer()) malformed(std::string("\"") + key + "\" n'est pas un entier");
  return j.get<int64_t>();
}

}  // namespace

mt5::LastError map_mql5_error(int64_t number) {
  for (const Mql5Error& e : kMql5Errors) {
    if (e.number == number) return {e.code, e.text};
  }
  return {mt5::RES_E_FAIL, "Terminal: Call failed"};
}

namespace {

// One answer object; a batch's members carry no id of their own and take the batch's.
Answer answer_from(json& j, std::optional<int64_t> batch_id) {
  if (!j.is_object()) malformed("ce n'est pas un objet JSON");
  Answer a;
  if (batch_id) {
    a.id = *batch_id;
  } else {
    const auto id = j.find("id");
    if (id == j.end()) malformed("\"id\" manquant");
    a.id = integer_of(*id, "id");
  }
  const auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) malformed("\"ok\" manquant ou non booleen");
  a.ok = ok->get<bool>();
  if (const auto offset = j.find("offset"); offset != j.end()) a.server_offset = integer_of(*offset, "offset");
  if (a.ok) {
    if (const auto batch = j.find("batch"); !batch_id && batch != j.end()) {
      if (!batch->is_array()) malformed("\"batch\" n'est pas une liste");
      for (json& item : *batch) a.batch.push_back(answer_from(item, a.id));
    }
    const auto result = j.find("result");
    a.result = result != j.end() ? std::move(*result) : json();
    return a;
  }
  const auto error = j.find("error");
  if (error == j.end()) malformed("\"error\" manquant");
  if (error->is_number_integer()) {
    a.error = map_mql5_error(error->get<int64_t>());
  } else if (error->is_array() && error->size() == 2 && (*error)[0].is_number_integer() && (*error)[1].is_string()) {
    a.error = {(*error)[0].get<int>(), (*error)[1].get<std::string>()};
  } else {
    malformed("\"error\" n'est ni un numero MQL5 ni une paire [code, texte]");
  }
  return a;
}

json parse_line_json(std::string_view line) {
  try {
    return parse_bounded_json(line);
  } catch (const JsonTooDeep&) {
    malformed("JSON trop imbrique");
  } catch (const json::exception&) {
    malformed("ce n'est pas du JSON");
  }
}

}  // namespace

Answer parse_answer(std::string_view line) {
  json j = parse_line_json(line);
  return answer_from(j, std::nullopt);
}

bool is_event_line(std::string_view line) {
  // Cheap before the parse: an answer always names its id, an event never does.
  return line.find("\"event\"") != std::string_view::npos && line.find("\"id\"") == std::string_view::npos;
}

// ---- records ----

namespace {

// Field readers: absent or null keeps the default, the wrong type is refused.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {
    if (!j_.is_object()) malformed("enregistrement attendu");
  }
  template <typename T>
  void get(const char* key, T& out) const {
    const auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (it->is_boolean()) out = it->get<bool>();
      else if (it->is_number_integer()) out = it->get<int64_t>() != 0;
      else bad(key);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) bad(key);
      out = it->get<std::string>();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!it->is_number()) bad(key);
      out = it->get<double>();
      if (!std::isfinite(out)) bad(key);
    } else {
      if (!it->is_number_integer()) bad(key);
      out = static_cast<T>(it->get<int64_t>());
    }
  }

 private:
  [[noreturn]] static void bad(const char* key) { malformed(std::string("champ \"") + key + "\" mal type"); }
  const json& j_;
};

const json& array_of(const json& j) {
  if (!j.is_array()) malformed("liste attendue");
  return j;
}

template <typename T, typename F>
std::vector<T> each(const json& j, F read) {
  std::vector<T> out;
  out.reserve(array_of(j).size());
  for (const json& item : j) out.push_back(read(item));
  return out;
}

}  // namespace

mt5::AccountInfo account_from_json(const json& j) {
  const Fields f(j);
  mt5::AccountInfo a;
  f.get("login", a.login);
  f.get("trade_mode", a.trade_mode);
  f.get("leverage", a.leverage);
  f.get("limit_orders", a.limit_orders);
  f.get("margin_so_mode", a.margin_so_mode);
  f.get("trade_allowed", a.trade_allowed);
  f.get("trade_expert", a.trade_expert);
  f.get("margin_mode", a.margin_mode);
  f.get("currency_digits", a.currency_digits);
  f.get("balance", a.balance);
  f.get("credit", a.credit);
  f.get("profit", a.profit);
  f.get("equity", a.equity);
  f.get("margin", a.margin);
  f.get("margin_free", a.margin_free);
  f.get("margin_level", a.margin_level);
  f.get("margin_so_call", a.margin_so_call);
  f.get("margin_so_so", a.margin_so_so);
  f.get("name", a.name);
  f.get("server", a.server);
  f.get("currency", a.currency);
  f.get("company", a.company);
  return a;
}

mt5::TerminalInfo terminal_from_json(const json& j) {
  const Fields f(j);
  mt5::TerminalInfo t;
  f.get("connected", t.connected);
  f.get("trade_allowed", t.trade_allowed);
  f.get("tradeapi_disabled", t.tradeapi_disabled);
  f.get("build", t.build);
  f.get("maxbars", t.maxbars);
  f.get("ping_last", t.ping_last);
  f.get("company", t.company);
  f.get("name", t.name);
  f.get("language", t.language);
  f.get("path", t.path);
  f.get("data_path", t.data_path);
  return t;
}

mt5::SymbolInfo symbol_from_json(const json& j) {
  const Fields f(j);
  mt5::SymbolInfo s;
  f.get("name", s.name);
  f.get("visible", s.visible);
  f.get("select", s.select);
  f.get("point", s.point);
  f.get("digits", s.digits);
  f.get("spread", s.spread);
  f.get("trade_tick_size", s.trade_tick_size);
  f.get("trade_tick_value", s.trade_tick_value);
  f.get("trade_contract_size", s.trade_contract_size);
  f.get("trade_stops_level", s.trade_stops_level);
  f.get("trade_freeze_level", s.trade_freeze_level);
  f.get("volume_min", s.volume_min);
  f.get("volume_max", s.volume_max);
  f.get("volume_step", s.volume_step);
  f.get("volume_limit", s.volume_limit);
  f.get("trade_mode", s.trade_mode);
  f.get("trade_exemode", s.trade_exemode);
  f.get("filling_mode", s.filling_mode);
  f.get("currency_base", s.currency_base);
  f.get("currency_profit", s.currency_profit);
  f.get("path", s.path);
  f.get("description", s.description);
  return s;
}

std::vector<mt5::SymbolInfo> symbols_from_json(const json& j) {
  return each<mt5::SymbolInfo>(j, [](const json& item) {
    const Fields f(item);
    mt5::SymbolInfo s;
    f.get("name", s.name);
    f.get("visible", s.visible);
    return s;
  });
}

mt5::Tick tick_from_json(const json& j, int64_t offset) {
  const Fields f(j);
  mt5::Tick t;
  f.get("time", t.time);
  f.get("bid", t.bid);
  f.get("ask", t.ask);
  f.get("last", t.last);
  f.get("volume", t.volume);
  f.get("time_msc", t.time_msc);
  t.time -= offset;
  if (t.time_msc != 0) t.time_msc -= offset * 1000;
  return t;
}

std::vector<mt5::Position> positions_from_json(const json& j, int64_t offset) {
  return each<mt5::Position>(j, [offset](const json& item) {
    const Fields f(item);
    mt5::Position p;
    f.get("ticket", p.ticket);
    f.get("time", p.time);
    f.get("type", p.type);
    f.get("magic", p.magic);
    f.get("identifier", p.identifier);
    f.get("reason", p.reason);
    f.get("volume", p.volume);
    f.get("price_open", p.price_open);
    f.get("sl", p.sl);
    f.get("tp", p.tp);
    f.get("price_current", p.price_current);
    f.get("swap", p.swap);
    f.get("profit", p.profit);
    f.get("symbol", p.symbol);
    f.get("comment", p.comment);
    p.time -= offset;
    return p;
  });
}

std::vector<mt5::Rate> rates_from_json(const json& j, int64_t offset) {
  // Bars travel as arrays [time, open, high, low, close, tick_volume, spread, real_volume]: a chart and
  // nine analysis timeframes are most of what crosses the link.
  return each<mt5::Rate>(j, [offset](const json& bar) {
    if (!bar.is_array() || bar.size() < 6 || bar.size() > 8) malformed("barre [time, open, high, low, close, tick_volume] attendue");
    for (size_t i = 0; i < bar.size(); ++i) {
      if (!bar[i].is_number() || ((i == 0 || i >= 5) && !bar[i].is_number_integer())) malformed("barre mal typee");
    }
    mt5::Rate r;
    r.time = bar[0].get<int64_t>() - offset;
    r.open = bar[1].get<double>();
    r.high = bar[2].get<double>();
    r.low = bar[3].get<double>();
    r.close = bar[4].get<double>();
    r.tick_volume = bar[5].get<int64_t>();
    if (bar.size() > 6) r.spread = static_cast<int>(bar[6].get<int64_t>());
    if (bar.size() > 7) r.real_volume = bar[7].get<int64_t>();
    return r;
  });
}

ClosedRatesAnswer closed_rates_from_json(const json& j, int64_t offset) {
  if (!j.is_object() || !j.contains("bars") || !j.contains("window")) malformed("barres fermees attendues");
  const json& window = j["window"];
  if (!window.is_number_integer() || window.get<int64_t>() < 0) malformed("taille de fenetre invalide");
  ClosedRatesAnswer out;
  out.rates.bars = rates_from_json(j["bars"], offset);
  out.rates.window = static_cast<size_t>(window.get<int64_t>());
  if (j.contains("later_only") && !j["later_only"].is_null()) {
    const json& later = j["later_only"];
    if (later.is_boolean()) out.rates.later_only = later.get<bool>();
    else if (later.is_number_integer() && (later.get<int64_t>() == 0 || later.get<int64_t>() == 1)) out.rates.later_only = later.get<int64_t>() == 1;
    else malformed("later_only mal type");
  }
  if (j.contains("epoch") && !j["epoch"].is_null()) {
    if (!j["epoch"].is_number_integer()) malformed("epoch mal type");
    out.epoch = j["epoch"].get<int64_t>();
  }
  if (out.rates.bars.size() > out.rates.window) malformed("plus de barres que la fenetre");
  if (out.rates.later_only && out.epoch == 0) malformed("barres suivantes sans epoch");
  return out;
}

std::vector<mt5::Deal> deals_from_json(const json& j, int64_t offset) {
  return each<mt5::Deal>(j, [offset](const json& item) {
    const Fields f(item);
    mt5::Deal d;
    f.get("ticket", d.ticket);
    f.get("order", d.order);
    f.get("time", d.time);
    f.get("type", d.type);
    f.get("entry", d.entry);
    f.get("magic", d.magic);
    f.get("position_id", d.position_id);
    f.get("reason", d.reason);
    f.get("volume", d.volume);
    f.get("price", d.price);
    f.get("commission", d.commission);
    f.get("swap", d.swap);
    f.get("profit", d.profit);
    f.get("fee", d.fee);
    f.get("symbol", d.symbol);
    f.get("comment", d.comment);
    d.time -= offset;
    return d;
  });
}

std::vector<mt5::CalendarEvent> calendar_from_json(const json& j, int64_t offset) {
  return each<mt5::CalendarEvent>(j, [offset](const json& item) {
    const Fields f(item);
    mt5::CalendarEvent e;
    f.get("name", e.name);
    f.get("currency", e.currency);
    f.get("time", e.time);
    f.get("importance", e.importance);
    if (e.name.empty() || e.currency.empty()) throw Error("evenement du calendrier sans nom ou sans devise");
    if (e.importance < mt5::CALENDAR_IMPORTANCE_NONE || e.importance > mt5::CALENDAR_IMPORTANCE_HIGH)
      throw Error("importance d'un evenement du calendrier hors limites");
    // Instants outside the years 1970 to 3000 are no calendar's, and would overflow the blackout's spans.
    constexpr int64_t kLastInstant = 32503680000;
    if (e.time < 0 || e.time > kLastInstant || offset < -kLastInstant || offset > kLastInstant)
      throw Error("instant d'un evenement du calendrier hors limites");
    e.time -= offset;
    return e;
  });
}

std::vector<mt5::Order> orders_from_json(const json& j, int64_t offset) {
  return each<mt5::Order>(j, [offset](const json& item) {
    const Fields f(item);
    mt5::Order o;
    f.get("ticket", o.ticket);
    f.get("time_setup", o.time_setup);
    f.get("time_done", o.time_done);
    f.get("time_expiration", o.time_expiration);
    f.get("type", o.type);
    f.get("type_time", o.type_time);
    f.get("type_filling", o.type_filling);
    f.get("state", o.state);
    f.get("magic", o.magic);
    f.get("position_id", o.position_id);
    f.get("reason", o.reason);
    f.get("volume_initial", o.volume_initial);
    f.get("volume_current", o.volume_current);
    f.get("price_open", o.price_open);
    f.get("sl", o.sl);
    f.get("tp", o.tp);
    f.get("price_current", o.price_current);
    f.get("symbol", o.symbol);
    f.get("comment", o.comment);
    // 0 is "not done" and "no expiry": it stays 0 in UTC.
    if (o.time_setup != 0) o.time_setup -= offset;
    if (o.time_done != 0) o.time_done -= offset;
    if (o.time_expiration != 0) o.time_expiration -= offset;
    return o;
  });
}

mt5::OrderCheckResult check_from_json(const json& j) {
  const Fields f(j);
  mt5::OrderCheckResult r;
  f.get("retcode", r.retcode);
  f.get("balance", r.balance);
  f.get("equity", r.equity);
  f.get("profit", r.profit);
  f.get("margin", r.margin);
  f.get("margin_free", r.margin_free);
  f.get("margin_level", r.margin_level);
  f.get("comment", r.comment);
  return r;
}

mt5::OrderSendResult send_from_json(const json& j) {
  const Fields f(j);
  mt5::OrderSendResult r;
  f.get("retcode", r.retcode);
  f.get("deal", r.deal);
  f.get("order", r.order);
  f.get("volume", r.volume);
  f.get("price", r.price);
  f.get("bid", r.bid);
  f.get("ask", r.ask);
  f.get("comment", r.comment);
  f.get("request_id", r.request_id);
  f.get("retcode_external", r.retcode_external);
  return r;
}

std::optional<mt5::SymbolSession> session_from_json(const json& j, int64_t offset) {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kWeek = 7 * kDay;
  if (!j.is_object()) malformed("sessions: ce n'est pas un objet JSON");
  const auto time = j.find("time");
  const auto list = j.find("sessions");
  if (time == j.end() || list == j.end() || !list->is_array()) malformed("sessions sans \"time\" ou \"sessions\"");
  const int64_t now = integer_of(*time, "time");
  // The spans of the week in trade-server seconds from Sunday 00:00; pieces that touch (a session past
  // midnight, told as two days' pieces) are one span.
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const json& item : *list) {
    if (!item.is_array() || item.size() != 3) malformed("session: [jour, debut, fin] attendu");
    const int64_t day = integer_of(item[0], "jour");
    const int64_t from = integer_of(item[1], "debut");
    const int64_t to = integer_of(item[2], "fin");
    if (day < 0 || day > 6 || from < 0 || to > kDay || from >= to) malformed("session hors de la journee");
    spans.push_back({day * kDay + from, day * kDay + to});
  }
  if (spans.empty()) return std::nullopt;
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second) merged.back().second = std::max(merged.back().second, span.second);
    else merged.push_back(span);
  }
  // 1970-01-01 was a Thursday: four days after a Sunday.
  const int64_t at = ((now + 4 * kDay) % kWeek + kWeek) % kWeek;
  mt5::SymbolSession out;
  out.open = std::any_of(merged.begin(), merged.end(), [&](const auto& s) { return at >= s.first && at < s.second; });
  int64_t next = now;
  if (!out.open) {
    const auto later = std::find_if(merged.begin(), merged.end(), [&](const auto& s) { return s.first > at; });
    next = later != merged.end() ? now + (later->first - at) : now + (kWeek - at) + merged.front().first;
  }
  out.next_open = next - offset;
  return out;
}

Event parse_event(std::string_view line) {
  const json j = parse_line_json(line);
  if (!j.is_object()) malformed("ce n'est pas un objet JSON");
  const auto kind = j.find("event");
  const auto result = j.find("result");
  if (kind == j.end() || !kind->is_string() || result == j.end()) malformed("evenement sans \"event\" ou \"result\"");
  int64_t offset = 0;
  if (const auto o = j.find("offset"); o != j.end()) offset = integer_of(*o, "offset");
  Event e;
  const Fields f(*result);
  if (kind->get<std::string>() == "trade") {
    e.kind = Event::Kind::Trade;
    f.get("what", e.what);
    f.get("ticket", e.ticket);
    if (e.what != "opened" && e.what != "closed" && e.what != "changed" && e.what != "partial" && e.what != "reversed")
      malformed("evenement de position inconnu");
    if (const auto p = result->find("position"); p != result->end() && !p->is_null()) {
      e.position = positions_from_json(json::array({*p}), offset).front();
      if (e.ticket == 0) e.ticket = e.position->ticket;
    }
    if (const auto d = result->find("deal"); d != result->end() && !d->is_null()) {
      e.deal = deals_from_json(json::array({*d}), offset).front();
    }
    return e;
  }
  if (kind->get<std::string>() == "tick") {
    e.kind = Event::Kind::Tick;
    f.get("symbol", e.symbol);
    e.tick = tick_from_json(*result, offset);
    return e;
  }
  malformed("evenement inconnu");
}

}  // namespace veltrano::link
