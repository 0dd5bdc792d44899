// Requests are split on tabs and their text fields unescaped exactly as the document says an Expert
// Advisor does with StringSplit; answers are written field by field in the document's order, so a
// golden transcript compares byte for byte. Errors go back as the terminal's own (code, text) pair,
// which the document allows beside MQL5's error numbers: the simulator knows the pair exactly.
#include "tools/link-sim/link_peer.h"

#include "terminal_sim/simulated_terminal.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "terminal_link/pairing.h"

namespace veltrano::link {

using Json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Caps what is buffered while waiting for a newline, so a sender that never ends its line cannot
// make memory grow without limit.
constexpr size_t kMaxLine = 16u * 1024u * 1024u;

// Keeps empty fields, so positions stay fixed: "7\t\tx" gives three fields. An empty line gives
// one empty field, hence the result always has an element 0.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Works in one pass from left to right, so an escaped backslash followed by t yields a backslash
// and a t, not a tab. Unknown escapes and a final lone backslash are kept. Must run after
// split_tabs, or a restored tab would cut the field in two.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char n = text[i + 1];
      if (n == '\\' || n == 't' || n == 'n' || n == 'r') {
        out += n == '\\' ? '\\' : n == 't' ? '\t' : n == 'n' ? '\n' : '\r';
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Reads one line of at most kMaxLine bytes; nullopt when the connection ends or the line is too long.
class Lines {
 public:
  explicit Lines(io::Socket& socket) : socket_(socket) {}
  // False once the connection ended (a nullopt from next() is then no timeout).
  bool open() const { return open_; }
  std::optional<std::string> next(SteadyClock::time_point deadline) {
    std::string chunk;
    for (;;) {
      const size_t end = data_.find('\n');
      if (end != std::string::npos) {
        std::string line = data_.substr(0, end);
        data_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (data_.size() >= kMaxLine) {
        open_ = false;
        return std::nullopt;
      }
      const io::Status status = socket_.read_some(chunk, 64 * 1024, deadline);
      if (status == io::Status::Timeout) return std::nullopt;
      if (status != io::Status::Ok) {
        open_ = false;
        return std::nullopt;
      }
      data_ += chunk;
    }
  }

 private:
  io::Socket& socket_;
  std::string data_;
  bool open_ = true;
};

// ordered_json keeps the members in the order written here, and that order reaches the wire;
// moving a line changes the transcript.
Json account_json(const mt5::AccountInfo& a) {
  return Json{{"login", a.login},
              {"trade_mode", a.trade_mode},
              {"leverage", a.leverage},
              {"limit_orders", a.limit_orders},
              {"margin_so_mode", a.margin_so_mode},
              {"trade_allowed", a.trade_allowed},
              {"trade_expert", a.trade_expert},
              {"margin_mode", a.margin_mode},
              {"currency_digits", a.currency_digits},
              {"balance", a.balance},
              {"credit", a.credit},
              {"profit", a.profit},
              {"equity", a.equity},
              {"margin", a.margin},
              {"margin_free", a.margin_free},
              {"margin_level", a.margin_level},
              {"margin_so_call", a.margin_so_call},
              {"margin_so_so", a.margin_so_so},
              {"name", a.name},
              {"server", a.server},
              {"currency", a.currency},
              {"company", a.company}};
}

Json terminal_json(const mt5::TerminalInfo& t) {
  return Json{{"connected", t.connected}, {"trade_allowed", t.trade_allowed}, {"tradeapi_disabled", t.tradeapi_disabled},
              {"build", t.build},         {"maxbars", t.maxbars},             {"ping_last", t.ping_last},
              {"company", t.company},     {"name", t.name},                   {"language", t.language},
              {"path", t.path},           {"data_path", t.data_path}};
}

Json symbol_json(const mt5::SymbolInfo& s) {
  return Json{{"name", s.name},
              {"visible", s.visible},
              {"select", s.select},
              {"point", s.point},
              {"digits", s.digits},
              {"spread", s.spread},
              {"trade_tick_size", s.trade_tick_size},
              {"trade_tick_value", s.trade_tick_value},
              {"trade_contract_size", s.trade_contract_size},
              {"trade_stops_level", s.trade_stops_level},
              {"trade_freeze_level", s.trade_freeze_level},
              {"volume_min", s.volume_min},
              {"volume_max", s.volume_max},
              {"volume_step", s.volume_step},
              {"volume_limit", s.volume_limit},
              {"trade_mode", s.trade_mode},
              {"trade_exemode", s.trade_exemode},
              {"filling_mode", s.filling_mode},
              {"currency_base", s.currency_base},
              {"currency_profit", s.currency_profit}};
}

// Shifts the time from the terminal's clock to server time: 1000 with an offset of 7200 is sent as
// 8200. The other values pass unchanged.
Json position_json(const mt5::Position& p, int64_t offset) {
  return Json{{"ticket", p.ticket},   {"time", p.time + offset}, {"type", p.type},
              {"magic", p.magic},     {"identifier", p.identifier}, {"reason", p.reason},
              {"volume", p.volume},   {"price_open", p.price_open}, {"sl", p.sl},
              {"tp", p.tp},           {"price_current", p.price_current}, {"swap", p.swap},
              {"profit", p.profit},   {"symbol", p.symbol},     {"comment", p.comment}};
}

Json deal_json(const mt5::Deal& d, int64_t offset) {
  return Json{{"ticket", d.ticket},   {"order", d.order},       {"time", d.time + offset},
              {"type", d.type},       {"entry", d.entry},       {"magic", d.magic},
              {"position_id", d.position_id}, {"reason", d.reason}, {"volume", d.volume},
              {"price", d.price},     {"commission", d.commission}, {"swap", d.swap},
              {"profit", d.profit},   {"fee", d.fee},           {"symbol", d.symbol},
              {"comment", d.comment}};
}

constexpr int64_t kPeerEpoch = 1;

// Text without a leading number gives 0, trailing characters are ignored, and values out of range
// are clamped to the int64 limits.
int64_t integer(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
// The decimal separator follows the C locale, which is a point unless the program changes it.
double real(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

Json order_json(const mt5::Order& o, int64_t offset) {
  auto shifted = [offset](int64_t t) { return t == 0 ? 0 : t + offset; };
  return Json{{"ticket", o.ticket},
              {"time_setup", shifted(o.time_setup)},
              {"time_done", shifted(o.time_done)},
              {"time_expiration", shifted(o.time_expiration)},
              {"type", o.type},
              {"type_time", o.type_time},
              {"type_filling", o.type_filling},
              {"state", o.state},
              {"magic", o.magic},
              {"position_id", o.position_id},
              {"reason", o.reason},
              {"volume_initial", o.volume_initial},
              {"volume_current", o.volume_current},
              {"price_open", o.price_open},
              {"sl", o.sl},
              {"tp", o.tp},
              {"price_current", o.price_current},
              {"symbol", o.symbol},
              {"comment", o.comment}};
}

// The 13 fields of version 1, or (version 2) those and `order` and `expiration`, the expiration in
// trade-server time.
std::optional<mt5::TradeRequest> trade_request(const std::vector<std::string>& f, int version, int64_t offset) {
  if (f.size() != 15 && (version < 2 || f.size() != 17)) return std::nullopt;
  mt5::TradeRequest r;
  r.action = static_cast<int>(integer(f[2]));
  r.symbol = unescape(f[3]);
  r.volume = real(f[4]);
  r.type = static_cast<int>(integer(f[5]));
  r.price = real(f[6]);
  r.sl = real(f[7]);
  r.tp = real(f[8]);
  r.deviation = static_cast<int>(integer(f[9]));
  r.magic = integer(f[10]);
  r.comment = unescape(f[11]);
  r.type_time = static_cast<int>(integer(f[12]));
  r.type_filling = static_cast<int>(integer(f[13]));
  r.position = integer(f[14]);
  if (f.size() == 17) {
    r.order = integer(f[15]);
    const int64_t expiration = integer(f[16]);
    r.expiration = expiration == 0 ? 0 : expiration - offset;
  }
  return r;
}

}  // namespace

LinkPeer::LinkPeer(mt5::MT5Terminal& terminal, PeerOptions options) : terminal_(terminal), options_(std::move(options)) {}

// Destroying a std::thread that is still joinable ends the program, so the worker is joined first.
LinkPeer::~LinkPeer() { stop(); }

void LinkPeer::say(const std::string& line) const {
  if (options_.log) options_.log(line);
}

std::string LinkPeer::answer(const std::string& line) { return answer_fields(split_tabs(line), true).dump() + "\n"; }

Json LinkPeer::answer_fields(const std::vector<std::string>& f, bool with_id) {
  const std::string id = f[0];
  const std::string method = f.size() > 1 ? f[1] : "";
  const int64_t offset = options_.server_offset;
  Json out = with_id ? Json{{"id", integer(id)}} : Json::object();
  bool timed = false;
  std::optional<Json> result;
  auto arg = [&](size_t i) { return i < f.size() ? unescape(f[i]) : std::string(); };
  auto wrap = [](const auto& items, auto to_json) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(to_json(item));
    return list;
  };

  if (method == "account_info") {
    if (auto a = terminal_.account_info()) result = account_json(*a);
  } else if (method == "terminal_info") {
    if (auto t = terminal_.terminal_info()) result = terminal_json(*t);
  } else if (method == "symbols_get") {
    if (auto s = terminal_.symbols_get())
      result = wrap(*s, [](const mt5::SymbolInfo& x) { return Json{{"name", x.name}, {"visible", x.visible}}; });
  } else if (method == "symbol_select") {
    if (terminal_.symbol_select(arg(2), arg(3) == "1")) result = true;
  } else if (method == "symbol_info") {
    if (auto s = terminal_.symbol_info(arg(2))) result = symbol_json(*s);
  } else if (method == "symbol_info_tick") {
    timed = true;
    if (auto t = terminal_.symbol_info_tick(arg(2))) {
      result = Json{{"time", t->time + offset}, {"bid", t->bid}, {"ask", t->ask}, {"last", t->last},
                    {"volume", t->volume},      {"time_msc", t->time_msc == 0 ? 0 : t->time_msc + offset * 1000}};
    }
  } else if (method == "positions_get") {
    timed = true;
    mt5::PositionFilter filter;
    if (arg(2) == "ticket") filter.ticket = integer(arg(3));
    if (arg(2) == "symbol") filter.symbol = arg(3);
    if (auto p = terminal_.positions_get(filter))
      result = wrap(*p, [offset](const mt5::Position& x) { return position_json(x, offset); });
  } else if (method == "copy_rates_from_pos") {
    timed = true;
    if (auto rates = terminal_.copy_rates_from_pos(arg(2), static_cast<int>(integer(arg(3))),
                                                   static_cast<int>(integer(arg(4))), static_cast<int>(integer(arg(5))))) {
      result = wrap(*rates, [offset](const mt5::Rate& r) {
        return Json::array({r.time + offset, r.open, r.high, r.low, r.close, r.tick_volume, r.spread, r.real_volume});
      });
    }
  } else if (method == "copy_closed_rates_after" && version_ >= 2 && options_.closed_rates) {
    // The simulator's closed bars never change: its history has one epoch, and a caller of another
    // (or none) gets the whole window.
    if (f.size() != 7) {
      out["ok"] = false;
      out["error"] = 4003;
      return out;
    }
    timed = true;
    const int64_t after = integer(arg(4));
    const bool same_epoch = integer(arg(6)) == kPeerEpoch;
    const int64_t after_utc = after < 0 || !same_epoch ? std::numeric_limits<int64_t>::min() : after - offset;
    if (auto rates = terminal_.copy_closed_rates_after(arg(2), static_cast<int>(integer(arg(3))), after_utc,
                                                       static_cast<int>(integer(arg(5))))) {
      Json bars = wrap(rates->bars, [offset](const mt5::Rate& r) {
        return Json::array({r.time + offset, r.open, r.high, r.low, r.close, r.tick_volume, r.spread, r.real_volume});
      });
      result = Json{{"bars", std::move(bars)},
                    {"later_only", rates->later_only},
                    {"window", rates->window},
                    {"epoch", kPeerEpoch}};
    }
  } else if (method == "history_deals_get") {
    timed = true;
    const double from = static_cast<double>(integer(arg(2)) - offset);
    const double to = static_cast<double>(integer(arg(3)) - offset);
    if (auto deals = terminal_.history_deals_get(from, to))
      result = wrap(*deals, [offset](const mt5::Deal& d) { return deal_json(d, offset); });
  } else if (method == "orders_get" && version_ >= 2) {
    timed = true;
    mt5::OrderFilter filter;
    if (arg(2) == "ticket") filter.ticket = integer(arg(3));
    if (arg(2) == "symbol") filter.symbol = arg(3);
    if (auto o = terminal_.orders_get(filter))
      result = wrap(*o, [offset](const mt5::Order& x) { return order_json(x, offset); });
  } else if (method == "history_orders_get" && version_ >= 2) {
    timed = true;
    const double from = static_cast<double>(integer(arg(2)) - offset);
    const double to = static_cast<double>(integer(arg(3)) - offset);
    if (auto o = terminal_.history_orders_get(from, to))
      result = wrap(*o, [offset](const mt5::Order& x) { return order_json(x, offset); });
  } else if (method == "symbol_session") {
    // Told day by day in trade-server time, as SymbolInfoSessionTrade gives them; a terminal other than
    // the simulator has no sessions to tell (unsupported: the program then says "unknown").
    auto* simulated = dynamic_cast<sim::SimulatedTerminal*>(&terminal_);
    if (simulated == nullptr) {
      out["ok"] = false;
      out["error"] = 4014;
      return out;
    }
    timed = true;
    if (auto week = simulated->trading_week(arg(2))) {
      Json sessions = Json::array();
      for (const sim::DaySession& piece : sim::sessions_by_day(week->session, offset))
        sessions.push_back(Json::array({piece.day, piece.from, piece.to}));
      result = Json{{"time", week->now + offset}, {"sessions", std::move(sessions)}};
    } else {
      out["ok"] = false;
      out["error"] = 4301;  // ERR_MARKET_UNKNOWN_SYMBOL
      out["offset"] = offset;
      return out;
    }
  } else if (method == "calendar_events") {
    // "<from> <to> <min_importance> <currencies>", bounds in trade-server time, currencies "EUR,USD".
    timed = true;
    mt5::CalendarQuery query;
    query.from = integer(arg(2)) - offset;
    query.to = integer(arg(3)) - offset;
    query.min_importance = static_cast<int>(integer(arg(4)));
    const std::string list = arg(5);
    for (size_t start = 0; start < list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) query.currencies.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    if (auto events = terminal_.calendar_events(query)) {
      result = wrap(*events, [offset](const mt5::CalendarEvent& e) {
        return Json{{"name", e.name}, {"currency", e.currency}, {"time", e.time + offset}, {"importance", e.importance}};
      });
    }
  } else if (method == "order_check" || method == "order_send") {
    const auto request = trade_request(f, version_, offset);
    if (!request) {
      out["ok"] = false;
      out["error"] = 4003;  // ERR_INVALID_PARAMETER
      return out;
    }
    if (method == "order_check") {
      if (auto r = terminal_.order_check(*request)) {
        result = Json{{"retcode", r->retcode}, {"balance", r->balance}, {"equity", r->equity}, {"profit", r->profit},
                      {"margin", r->margin}, {"margin_free", r->margin_free}, {"margin_level", r->margin_level},
                      {"comment", r->comment}};
      }
    } else if (auto r = terminal_.order_send(*request)) {
      result = Json{{"retcode", r->retcode}, {"deal", r->deal},   {"order", r->order},
                    {"volume", r->volume},   {"price", r->price}, {"bid", r->bid},
                    {"ask", r->ask},         {"comment", r->comment}, {"request_id", r->request_id},
                    {"retcode_external", r->retcode_external}};
    }
  } else {
    out["ok"] = false;
    out["error"] = 4014;  // ERR_FUNCTION_NOT_ALLOWED: a method this Expert Advisor does not know
    return out;
  }
  ++executed_;
  out["ok"] = result.has_value();
  if (timed) out["offset"] = offset;
  if (result) {
    out["result"] = std::move(*result);
  } else {
    const mt5::LastError e = terminal_.last_error();
    out["error"] = Json::array({e.code, e.text});
  }
  return out;
}

std::string LinkPeer::serve_line(const std::string& line, int version) {
  std::vector<std::string> f = split_tabs(line);
  // An Expert Advisor of version 1 has no calendar: the method is one it does not know.
  if (version < 2 && f.size() >= 2 && f[1] == "calendar_events")
    return Json{{"id", integer(f[0])}, {"ok", false}, {"error", 4014}}.dump() + "\n";
  if (version < 2 || f.size() < 3) {
    if (options_.drop_answer && options_.drop_answer(line)) {
      (void)answer_fields(f, true);
      return "";
    }
    std::string out = answer_fields(f, true).dump() + "\n";
    if (options_.before_answer) options_.before_answer(line);
    return out;
  }
  // Version 2: "<id> <deadline> <method> ..."; an order read after its deadline is refused unexecuted.
  const int64_t deadline = integer(f[1]);
  f.erase(f.begin() + 1);
  const int64_t now = options_.now_ms ? options_.now_ms()
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
  auto expired = [&](const std::string& method) { return method == "order_send" && now >= deadline; };
  auto refusal = [](Json out) {
    out["ok"] = false;
    out["error"] = Json::array({-10100, "Request expired"});
    return out;
  };
  Json out;
  if (f[1] == "batch") {
    out = Json{{"id", integer(f[0])}, {"ok", true}};
    Json members = Json::array();
    const size_t count = f.size() > 2 ? static_cast<size_t>(integer(f[2])) : 0;
    size_t at = 3;
    for (size_t i = 0; i < count && at + 1 < f.size(); ++i) {
      const std::string method = f[at];
      const size_t args = static_cast<size_t>(integer(f[at + 1]));
      std::vector<std::string> one = {f[0], method};
      for (size_t k = 0; k < args && at + 2 + k < f.size(); ++k) one.push_back(f[at + 2 + k]);
      at += 2 + args;
      members.push_back(expired(method) ? refusal(Json::object()) : answer_fields(one, false));
    }
    out["batch"] = std::move(members);
  } else {
    out = expired(f[1]) ? refusal(Json{{"id", integer(f[0])}}) : answer_fields(f, true);
  }
  if (options_.drop_answer && options_.drop_answer(line)) return "";
  if (options_.before_answer) options_.before_answer(line);
  return out.dump() + "\n";
}

Json LinkPeer::closing_deal(int64_t position, int64_t offset) {
  const auto deals = terminal_.history_deals_get(0.0, 4e9);
  if (!deals) return nullptr;
  for (auto it = deals->rbegin(); it != deals->rend(); ++it) {
    if (it->position_id == position && it->entry != mt5::DEAL_ENTRY_IN) return deal_json(*it, offset);
  }
  return nullptr;
}

std::vector<std::string> LinkPeer::events_since() {
  std::vector<std::string> lines;
  const int64_t offset = options_.server_offset;
  if (auto positions = terminal_.positions_get()) {
    std::map<int64_t, Known> now;
    for (const mt5::Position& p : *positions) {
      now[p.ticket] = {p.sl, p.tp, p.volume};
      const auto known = known_positions_.find(p.ticket);
      // A position whose volume fell was closed in part: its closing deal goes with the event.
      const bool partial = known != known_positions_.end() && p.volume < known->second.volume;
      const char* what = known == known_positions_.end()                                  ? "opened"
                         : partial                                                        ? "partial"
                         : known->second.sl != p.sl || known->second.tp != p.tp             ? "changed"
                                                                                            : nullptr;
      if (what == nullptr) continue;
      Json result{{"what", what}, {"ticket", p.ticket}, {"position", position_json(p, offset)}};
      if (partial) result["deal"] = closing_deal(p.ticket, offset);
      lines.push_back(Json{{"event", "trade"}, {"offset", offset}, {"result", std::move(result)}}.dump() + "\n");
    }
    for (const auto& [ticket, levels] : known_positions_) {
      if (!now.contains(ticket))
        lines.push_back(Json{{"event", "trade"}, {"result", Json{{"what", "closed"}, {"ticket", ticket}}}}.dump() + "\n");
    }
    known_positions_ = std::move(now);
  }
  if (!options_.tick_symbol.empty()) {
    if (auto t = terminal_.symbol_info_tick(options_.tick_symbol)) {
      Json tick{{"symbol", options_.tick_symbol}, {"time", t->time + offset}, {"bid", t->bid}, {"ask", t->ask},
                {"last", t->last}, {"volume", t->volume}, {"time_msc", t->time_msc == 0 ? 0 : t->time_msc + offset * 1000}};
      std::string text = tick.dump();
      if (text != last_tick_) {
        last_tick_ = text;
        lines.push_back(Json{{"event", "tick"}, {"offset", offset}, {"result", std::move(tick)}}.dump() + "\n");
      }
    }
  }
  return lines;
}

LinkPeer::End LinkPeer::serve_once() {
  std::unique_ptr<io::Socket> connected =
      io::Socket::connect_loopback(options_.port, SteadyClock::now() + std::chrono::seconds(2));
  if (!connected) return End::NoListener;
  io::Socket& socket = *connected;
  {
    std::lock_guard guard(socket_mutex_);
    if (stopping_) return End::Stopped;
    current_ = &socket;
  }
  struct Clear {
    LinkPeer* self;
    ~Clear() {
      std::lock_guard guard(self->socket_mutex_);
      self->current_ = nullptr;
    }
  } clear{this};

  const auto pairing_deadline = SteadyClock::now() + std::chrono::seconds(10);
  const std::string nonce = options_.nonce ? options_.nonce() : random_nonce();
  auto send = [&](const std::string& line, SteadyClock::time_point deadline) {
    if (options_.tap) options_.tap('<', line.substr(0, line.size() - 1));
    return socket.write_all(line, deadline) == io::Status::Ok;
  };
  Lines lines(socket);
  auto receive = [&](SteadyClock::time_point deadline) {
    auto line = lines.next(deadline);
    if (line && options_.tap) options_.tap('>', *line);
    return line;
  };
  if (!send(Json{{"id", 0}, {"hello", "VeltranoLink"}, {"version", options_.version}, {"nonce", nonce}}.dump() + "\n",
            pairing_deadline))
    return End::Closed;
  auto pair = receive(pairing_deadline);
  if (!pair) return stopping_ ? End::Stopped : End::Closed;
  const std::vector<std::string> p = split_tabs(*pair);
  // Nothing is executed for a listener that cannot prove it knows the token.
  const int version = p.size() == 5 ? static_cast<int>(integer(p[2])) : 0;
  if (p.size() != 5 || p[0] != "0" || p[1] != "pair" || version < 1 || version > options_.version ||
      !is_hex(p[3], kNonceHexDigits) ||
      !proofs_equal(hmac_sha256_hex(options_.token, "veltrano:" + nonce + ":" + p[3]), p[4])) {
    say("Appairage refuse: ce programme ne connait pas le jeton de Veltrano; rien n'est execute");
    return End::RefusedVeltrano;
  }
  Json hello_answer{{"id", 0}, {"ok", true}, {"offset", options_.server_offset}};
  Json result{{"proof", hmac_sha256_hex(options_.token, "expert:" + p[3] + ":" + nonce)}};
  if (auto a = terminal_.account_info()) {
    result["login"] = a->login;
    result["server"] = a->server;
    result["trade_mode"] = a->trade_mode;
  }
  if (auto t = terminal_.terminal_info()) result["build"] = t->build;
  if (version >= 2 && options_.closed_rates) result["offers"] = Json::array({"copy_closed_rates_after"});
  hello_answer["result"] = result;
  if (!send(hello_answer.dump() + "\n", pairing_deadline)) return End::Closed;
  auto paired = receive(pairing_deadline);
  if (!paired || *paired != "0\tpaired") return stopping_ ? End::Stopped : End::Closed;
  say("Appaire avec Veltrano sur le port " + std::to_string(options_.port));

  version_ = version;
  const bool events = version >= 2 && options_.events;
  if (events) (void)events_since();  // what is open at pairing is no event
  for (;;) {
    auto request = receive(SteadyClock::now() + (events ? std::chrono::milliseconds(options_.event_poll)
                                                        : std::chrono::milliseconds(std::chrono::hours(24 * 365))));
    if (!request) {
      if (stopping_ || !lines.open()) return stopping_ ? End::Stopped : End::Closed;
      for (const std::string& line : events_since()) {
        if (!send(line, SteadyClock::now() + std::chrono::seconds(30))) return stopping_ ? End::Stopped : End::Closed;
      }
      continue;
    }
    if (*request == "0\treplaced") {
      say("Remplace par un autre Expert Advisor: arret sans nouvelle tentative");
      return End::Replaced;
    }
    ++lines_;
    std::chrono::milliseconds wait = options_.latency;
    if (options_.delay) wait += options_.delay(*request);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    const std::string reply = serve_line(*request, version);
    if (!reply.empty() && !send(reply, SteadyClock::now() + std::chrono::seconds(30)))
      return stopping_ ? End::Stopped : End::Closed;
    // A trade the request made is told after its answer, as OnTradeTransaction follows OrderSend.
    if (events) {
      for (const std::string& line : events_since()) {
        if (!send(line, SteadyClock::now() + std::chrono::seconds(30))) return stopping_ ? End::Stopped : End::Closed;
      }
    }
  }
}

// Reconnects after a missing listener or a closed connection, but gives up when replaced or when
// the listener's proof is refused.
LinkPeer::End LinkPeer::run() {
  for (;;) {
    const End end = serve_once();
    if (stopping_) return End::Stopped;
    if (end == End::Replaced || end == End::RefusedVeltrano) return end;
    std::this_thread::sleep_for(options_.retry);
    // Tested again because stop() may be called during the pause; it then waits for the pause to
    // end before the join returns.
    if (stopping_) return End::Stopped;
  }
}

// Clears the flag so the peer can start again after stop(). The previous thread must have been
// joined, since assigning over a joinable std::thread ends the program.
void LinkPeer::start() {
  stopping_ = false;
  thread_ = std::thread([this] { (void)run(); });
}

void LinkPeer::stop() {
  // Set before the shutdown, so the awakened thread reports Stopped; in the other order it could
  // see a plain close and reconnect.
  stopping_ = true;
  {
    std::lock_guard guard(socket_mutex_);
    if (current_ != nullptr) current_->shutdown();
  }
  // The test allows repeated calls, such as an explicit stop() followed by the destructor.
  if (thread_.joinable()) thread_.join();
}

}  // namespace veltrano::link
