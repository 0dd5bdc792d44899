#pragma once
// The terminal link's wire format, as docs/terminal-link.md fixes it: requests from Veltrano are one line
// of tab-separated fields (id, method, arguments), answers from the Expert Advisor one JSON object a line.
// Pure functions: no input or output here, so the fuzz target and the tests reach every parser directly.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateways/mt5/terminal.h"

namespace veltrano::link {

// The newest protocol this program speaks, and the oldest it still serves. Pairing agrees on the lower of
// this and the Expert Advisor's: version 1 is the plain request and answer; version 2 adds each request's
// deadline, batches and the Expert Advisor's own event lines.
inline constexpr int kProtocolVersion = 2;
inline constexpr int kOldestProtocolVersion = 1;
inline constexpr int kDefaultPort = 17015;
// A line, its final line feed included, never exceeds this many bytes in either direction.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024u * 1024u;
// The id of the pairing exchange; calls count from 1.
inline constexpr int64_t kPairingId = 0;

// ---- requests (Veltrano -> Expert Advisor) ----

// A text field with backslash, tab, line feed and carriage return written as \\, \t, \n and \r.
std::string escape_field(std::string_view text);
// The inverse of escape_field; an unknown or unfinished escape is kept as it stands.
std::string unescape_field(std::string_view text);
// A real number as the shortest text that reads back to the same value ("0.1", "100", "1e-05").
std::string number_field(double value);

// "<id>\t<method>[\t<field>...]\n"; fields are escaped here.
std::string encode_request(int64_t id, std::string_view method, const std::vector<std::string>& fields = {});
// Version 2: "<id>\t<deadline>\t<method>[\t<field>...]\n", the deadline in UTC milliseconds since the
// epoch (the Expert Advisor executes nothing that it reads after it).
std::string encode_request_v2(int64_t id, int64_t deadline_ms, std::string_view method,
                              const std::vector<std::string>& fields = {});
// One request of a batch.
struct Request {
  std::string method;
  std::vector<std::string> fields;
};
// Version 2: "<id>\t<deadline>\tbatch\t<count>" then, for each request, "\t<method>\t<field count>" and
// its fields: executed in order, answered together in one line.
std::string encode_batch(int64_t id, int64_t deadline_ms, const std::vector<Request>& requests);
// The 13 fields of an order request, in the order of mt5::TradeRequest.
std::vector<std::string> trade_request_fields(const mt5::TradeRequest& request);
// Version 2: the same 13 fields, then `order` and `expiration` (in trade-server time, shifted from UTC by
// `offset` seconds) when either is not 0; a request without them keeps the 13 fields of version 1.
std::vector<std::string> trade_request_fields_v2(const mt5::TradeRequest& request, int64_t offset);

// ---- answers (Expert Advisor -> Veltrano) ----

struct Answer {
  int64_t id = -1;
  bool ok = false;
  nlohmann::json result;              // when ok
  mt5::LastError error;               // when not ok, already in the terminal interface's terms
  std::optional<int64_t> server_offset;  // seconds: trade-server time minus UTC, when the answer carries times
  std::vector<Answer> batch;             // a batch's answers, one per request in order (ok is then true)
};

// The error an Expert Advisor of version 2 answers for a request it read after its deadline: nothing was
// executed.
inline constexpr int kExpiredCode = -10100;
inline constexpr const char* kExpiredText = "Request expired";

// A line the Expert Advisor sends of its own (version 2).
struct Event {
  enum class Kind { Trade, Tick };
  Kind kind = Kind::Trade;
  // Trade: "opened", "closed", "changed" (stop or target), "partial" (closed in part) or "reversed"
  // (turned to the other side, netting), the position's ticket, its record when it is still open, and
  // for "partial" the closing deal when the terminal gave it.
  std::string what;
  int64_t ticket = 0;
  std::optional<mt5::Position> position;
  std::optional<mt5::Deal> deal;
  // Tick: the symbol and its new prices, in UTC.
  std::string symbol;
  mt5::Tick tick;
};

// Whether an answer line is an event line (it has "event" and no "id").
bool is_event_line(std::string_view line);
// Parses one event line. Throws veltrano::Error with a French text when it is not a well-formed event.
Event parse_event(std::string_view line);

// Parses one answer line (without its line feed). Throws veltrano::Error with a French text when the line
// is not one JSON object with an integer "id" and a boolean "ok", or nests beyond the JSON depth limit.
Answer parse_answer(std::string_view line);

// MQL5 runtime error number -> terminal-interface pair; an unknown number gives (-1, "Terminal: Call failed").
mt5::LastError map_mql5_error(int64_t number);

// ---- records (the answer's "result" -> the terminal interface's records) ----
// Each throws veltrano::Error with a French text when a field has the wrong type; absent fields keep the
// record's defaults. Times are shifted from trade-server time to UTC by `offset` seconds.
mt5::AccountInfo account_from_json(const nlohmann::json& j);
mt5::TerminalInfo terminal_from_json(const nlohmann::json& j);
std::vector<mt5::SymbolInfo> symbols_from_json(const nlohmann::json& j);
mt5::SymbolInfo symbol_from_json(const nlohmann::json& j);
mt5::Tick tick_from_json(const nlohmann::json& j, int64_t offset);
std::vector<mt5::Position> positions_from_json(const nlohmann::json& j, int64_t offset);
std::vector<mt5::Rate> rates_from_json(const nlohmann::json& j, int64_t offset);
std::vector<mt5::Deal> deals_from_json(const nlohmann::json& j, int64_t offset);
// copy_closed_rates_after's result (version 2, an Expert Advisor that offers it): {"bars", "later_only",
// "window", "epoch"}, the bars as copy_rates_from_pos writes them. A window smaller than the bars, or
// later_only with no epoch, refuses the answer.
struct ClosedRatesAnswer {
  mt5::MT5Terminal::ClosedRates rates;
  int64_t epoch = 0;
};
ClosedRatesAnswer closed_rates_from_json(const nlohmann::json& j, int64_t offset);
// Pending orders (orders_get) and orders of the history (history_orders_get), version 2.
std::vector<mt5::Order> orders_from_json(const nlohmann::json& j, int64_t offset);
// symbol_session's result ({"time", "sessions": [[day, from, to], ...]}, trade-server time) -> whether the
// market is open at the terminal's time and when it opens next, in UTC; nullopt when the week holds no
// session at all (the terminal cannot tell a reopening). Throws Error on a malformed result.
std::optional<mt5::SymbolSession> session_from_json(const nlohmann::json& j, int64_t offset);
mt5::OrderCheckResult check_from_json(const nlohmann::json& j);
// calendar_events' result (protocol version 2): [{"name", "currency", "time", "importance"}]. A name or a
// currency that is empty, or an importance outside 0 to 3, refuses the answer: the blackout must never
// match an event it misread.
std::vector<mt5::CalendarEvent> calendar_from_json(const nlohmann::json& j, int64_t offset);
mt5::OrderSendResult send_from_json(const nlohmann::json& j);

}  // namespace veltrano::link
