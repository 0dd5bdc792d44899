// Every call crosses the link as one request and one answer; nothing is cached here, so what the gateway
// reads is what the terminal says now. Times arrive in trade-server time and leave in UTC, shifted by the
// offset the Expert Advisor reports with them (docs/terminal-link.md, "Times").
#include "terminal_link/link_terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/format.h"
#include "gateways/gateway.h"

namespace veltrano::link {

const char* const kRealAccountRefused =
    "Compte reel refuse par le lien terminal: l'Expert Advisor n'a pas encore ete essaye sur un vrai terminal. "
    "Essayez d'abord un compte demo, ou definissez VELTRANO_LINK_ALLOW_REAL=1 pour accepter ce risque";

const char* const kOrdersNeedVersion2 =
    "Ordres en attente indisponibles: l'Expert Advisor du terminal parle le protocole 1; installez la version "
    "actuelle de VeltranoLink.mq5";

namespace {

const mt5::LastError kSuccess{mt5::RES_S_OK, "Success"};
const mt5::LastError kAuthFailed{mt5::RES_E_AUTH_FAILED, "Terminal: Authorization failed"};
constexpr int kAccountTradeModeReal = 2;
// How long after this program's own close or change the terminal's event for it is still its echo.
constexpr auto kOwnEventWindow = std::chrono::seconds(30);

std::string whole(double seconds) { return std::to_string(static_cast<int64_t>(std::floor(seconds))); }

std::string key_of(std::string_view method, const std::vector<std::string>& fields) {
  std::string key(method);
  for (const std::string& f : fields) {
    key += '\t';
    key += f;
  }
  return key;
}

// What an order may change: kept answers of these are dropped by order_send.
bool changed_by_orders(const std::string& key) {
  return key.starts_with("account_info") || key.starts_with("positions_get") || key.starts_with("history_deals_get") ||
         key.starts_with("orders_get") || key.starts_with("history_orders_get");
}

std::vector<std::string> rates_fields(const std::string& symbol, int timeframe, int start, int count) {
  return {symbol, std::to_string(timeframe), std::to_string(start), std::to_string(count)};
}

std::vector<std::string> deals_fields(double from, double to, int64_t offset) {
  // The bounds go out in trade-server time, widened to whole seconds so no deal at a bound is lost.
  return {whole(from + static_cast<double>(offset)),
          std::to_string(static_cast<int64_t>(std::ceil(to + static_cast<double>(offset))))};
}

}  // namespace

// "Terminal: fermeture partielle de la position #T dans le terminal (0.2 lot, resultat -3.10 USD; reste
// 0.3 lot)": the closing deal's volume and realised result (profit, commission, swap and fee), and what
// the position keeps; each part only when the terminal told it.
std::string LinkTerminal::partial_close_line(const std::string& ticket, const Event& event) const {
  std::vector<std::string> parts;
  if (event.deal) {
    const mt5::Deal& d = *event.deal;
    parts.push_back(format_g(d.volume) + " lot");
    parts.push_back(fmt::format("resultat {:.2f}", d.profit + d.commission + d.swap + d.fee) +
                    (currency_.empty() ? "" : " " + currency_));
  }
  std::string line = "Terminal: fermeture partielle de la position " + ticket + " dans le terminal";
  std::string inside;
  for (const std::string& part : parts) inside += (inside.empty() ? "" : ", ") + part;
  if (event.position) inside += (inside.empty() ? "" : "; ") + ("reste " + format_g(event.position->volume) + " lot");
  if (!inside.empty()) line += " (" + inside + ")";
  return line;
}

LinkTerminalOptions link_options_from_environment() {
  LinkTerminalOptions options;
  if (const char* v = std::getenv("VELTRANO_LINK_TIMEOUT_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (end == v || *end != '\0' || ms < 1 || ms > 600000) {
      throw Error(std::string("Valeur invalide pour VELTRANO_LINK_TIMEOUT_MS: \"") + v + "\" (1 a 600000 ms)");
    }
    options.call_deadline = std::chrono::milliseconds(ms);
  }
  const char* real = std::getenv("VELTRANO_LINK_ALLOW_REAL");
  options.allow_real = real != nullptr && std::string(real) == "1";
  return options;
}

LinkTerminal::LinkTerminal(LinkChannel& channel, LinkTerminalOptions options)
    : channel_(channel), options_(options) {
  subscription_ = channel_.subscribe([this](const Event& event) { on_event(event); });
}

LinkTerminal::~LinkTerminal() {
  channel_.unsubscribe(subscription_);
  events_->close();
}

void LinkTerminal::set_session_events() { events_->set_live(open_ && version_ >= 2); }

void LinkTerminal::on_event(const Event& event) {
  if (event.kind != Event::Kind::Trade) {
    events_->note_tick();
    return;
  }
  // Counted once its news is told, so that whoever wakes on it finds the news.
  struct Counted {
    mt5::TerminalEvents& events;
    ~Counted() { events.note_trade(); }
  } counted{*events_};
  // A position that opens or changes without a stop is the protection pass's business at once; the
  // pass itself reads the terminal again, so the event only has to say that it is due (after its news,
  // which whoever sees the flag then finds).
  struct Due {
    LinkTerminal& self;
    bool due;
    ~Due() {
      if (due) self.protection_due_ = true;
    }
  } due{*this, event.what != "closed" && (!event.position || event.position->sl <= 0)};
  const std::string ticket = "#" + std::to_string(event.ticket);
  std::lock_guard guard(news_mutex_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(own_, [&](const auto& entry) { return now - entry.second.at > kOwnEventWindow; });
  if (event.what == "opened") {
    // The positions this program opens carry its magic numbers.
    if (event.position && (event.position->magic == MANUAL_MAGIC || event.position->magic == AUTO_MAGIC)) return;
    std::string line = "Terminal: position " + ticket + " ouverte hors de Veltrano";
    if (event.position) {
      const mt5::Position& p = *event.position;
      line += std::string(" (") + (p.type == mt5::POSITION_TYPE_BUY ? "BUY " : "SELL ") + p.symbol + " " +
              format_g(p.volume) + " lot" + (p.sl <= 0 ? ", sans stop)" : ")");
    }
    news_.push_back(std::move(line));
    return;
  }
  // This program's own close or change comes back once as its echo (a close of part of the volume as
  // a partial close).
  if (const auto echo = own_.find(event.ticket);
      echo != own_.end() && (echo->second.what == event.what || (echo->second.what == "closed" && event.what == "partial"))) {
    own_.erase(echo);
    return;
  }
  if (event.what == "partial") {
    news_.push_back(partial_close_line(ticket, event));
    return;
  }
  if (event.what == "reversed") {
    std::string line = "Terminal: position " + ticket + " retournee dans le terminal";
    if (event.position) {
      line += std::string(" (") + (event.position->type == mt5::POSITION_TYPE_BUY ? "BUY " : "SELL ") +
              format_g(event.position->volume) + " lot)";
    }
    news_.push_back(std::move(line));
    return;
  }
  if (event.what == "closed") {
    news_.push_back("Terminal: position " + ticket + " fermee (stop, objectif ou cloture dans le terminal)");
  } else if (event.position) {
    news_.push_back("Terminal: SL / TP de la position " + ticket + " changes dans le terminal (SL " +
                    format_repr(event.position->sl) + ", TP " + format_repr(event.position->tp) + ")");
  }
}

std::vector<std::string> LinkTerminal::take_notices() {
  std::lock_guard guard(news_mutex_);
  return std::exchange(news_, {});
}

bool LinkTerminal::initialize(const mt5::InitializeOptions& options) {
  open_ = false;
  login_ = 0;
  // The gateway's connect tries a session in place, then a log-in: the second attempt does not wait
  // again for an Expert Advisor the first one already waited for in vain.
  const std::optional<PeerInfo> peer =
      channel_.wait_paired(found_none_ ? std::chrono::milliseconds(0) : options_.pairing_wait);
  found_none_ = !peer;
  if (!peer) {
    last_error_ = kNoConnection;
    return false;
  }
  take_peer(*peer);
  open_ = true;
  if (reads_depth_ > 0) {
    mt5::ReadAhead first;
    first.account = first.terminal = first.symbols = true;
    read_ahead(first);
  }
  const std::optional<mt5::AccountInfo> account = account_info();
  open_ = false;
  if (!account) return false;
  // The password is not sent anywhere: the Expert Advisor cannot log its terminal in, so asking for an
  // account is asking whether the terminal is already logged in to it.
  if ((options.login && *options.login != account->login) || (options.server && *options.server != account->server)) {
    last_error_ = kAuthFailed;
    return false;
  }
  if (account->trade_mode == kAccountTradeModeReal && !options_.allow_real) {
    last_error_ = {mt5::RES_E_AUTH_FAILED, kRealAccountRefused};
    return false;
  }
  login_ = account->login;
  server_ = account->server;
  {
    std::lock_guard guard(news_mutex_);
    currency_ = account->currency;
  }
  open_ = true;
  set_session_events();
  last_error_ = kSuccess;
  return true;
}

void LinkTerminal::shutdown() {
  open_ = false;
  kept_.clear();
  set_session_events();
}

mt5::LastError LinkTerminal::last_error() const { return last_error_; }

bool LinkTerminal::peer_changed() {
  // An Expert Advisor that paired again since the last call is taken back only on the same account: a
  // terminal switched to another account meanwhile must not receive this session's orders.
  if (const auto peer = channel_.wait_paired(std::chrono::milliseconds(0)); peer && peer->session != session_) {
    if (login_ != 0 && (peer->login != login_ || peer->server != server_)) {
      last_error_ = kAuthFailed;
      return true;
    }
    take_peer(*peer);
    set_session_events();
  }
  return false;
}

void LinkTerminal::take_peer(const PeerInfo& peer) {
  session_ = peer.session;
  server_offset_ = peer.server_offset;
  version_ = peer.version;
  closed_rates_ = peer.version >= 2 && peer.offers_method("copy_closed_rates_after");
  kept_.clear();
}

std::optional<Answer> LinkTerminal::accept(Answer answer) {
  if (!answer.ok) {
    last_error_ = answer.error;
    return std::nullopt;
  }
  if (answer.server_offset) server_offset_ = *answer.server_offset;
  last_error_ = kSuccess;
  return answer;
}

std::optional<Answer> LinkTerminal::ask(std::string_view method, const std::vector<std::string>& fields,
                                        CallTrace* trace) {
  if (!open_) {
    last_error_ = kNoConnection;
    return std::nullopt;
  }
  if (peer_changed()) return std::nullopt;
  const bool keep = reads_depth_ > 0 && method != "order_send" && method != "order_check";
  std::string key;
  if (keep) {
    key = key_of(method, fields);
    if (const auto it = kept_.find(key); it != kept_.end()) return accept(it->second);
  }
  CallResult result = channel_.call(method, fields, options_.call_deadline, trace);
  if (auto* error = std::get_if<mt5::LastError>(&result)) {
    last_error_ = *error;
    return std::nullopt;
  }
  Answer& answer = std::get<Answer>(result);
  if (keep) kept_[key] = answer;
  return accept(std::move(answer));
}

void LinkTerminal::begin_reads() { ++reads_depth_; }

void LinkTerminal::end_reads() {
  if (reads_depth_ > 0 && --reads_depth_ == 0) kept_.clear();
}

void LinkTerminal::read_ahead(const mt5::ReadAhead& reads) {
  if (!open_ || reads_depth_ == 0 || peer_changed() || version_ < 2) return;
  std::vector<Request> requests;
  std::vector<std::string> keys;
  auto add = [&](std::string method, std::vector<std::string> fields) {
    std::string key = key_of(method, fields);
    if (kept_.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(std::move(key));
    requests.push_back({std::move(method), std::move(fields)});
  };
  if (reads.account) add("account_info", {});
  if (reads.terminal) add("terminal_info", {});
  if (reads.symbols) add("symbols_get", {});
  if (reads.positions) add("positions_get", {});
  for (const std::string& name : reads.select) add("symbol_select", {name, "1"});
  for (const std::string& name : reads.symbol_info) add("symbol_info", {name});
  for (const std::string& name : reads.ticks) add("symbol_info_tick", {name});
  for (const std::string& name : reads.sessions) add("symbol_session", {name});
  for (const auto& r : reads.rates) add("copy_rates_from_pos", rates_fields(r.symbol, r.timeframe, r.start, r.count));
  if (reads.deals) add("history_deals_get", deals_fields(reads.deals->first, reads.deals->second, server_offset_));
  // With the epochs held now, so that each read finds its answer among the batch's.
  if (closed_rates_) {
    for (const auto& r : reads.closed_rates) {
      add("copy_closed_rates_after", closed_rates_fields(r.symbol, r.timeframe, r.after, r.count));
    }
  }
  if (requests.empty()) return;
  CallResult result = channel_.call_batch(requests, options_.call_deadline);
  // Without the batch's answers, each read goes on its own when it is made.
  auto* answer = std::get_if<Answer>(&result);
  if (answer == nullptr || !answer->ok || answer->batch.size() != requests.size()) return;
  for (size_t i = 0; i < keys.size(); ++i) kept_[keys[i]] = std::move(answer->batch[i]);
}

template <typename F>
auto LinkTerminal::decode(const Answer& answer, F decode) -> std::optional<decltype(decode(answer))> {
  try {
    return decode(answer);
  } catch (const Error&) {
    last_error_ = kGarbage;
    return std::nullopt;
  }
}

int64_t LinkTerminal::offset_of(const Answer& answer) { return answer.server_offset.value_or(server_offset_); }

std::optional<mt5::AccountInfo> LinkTerminal::account_info() {
  const auto a = ask("account_info");
  if (!a) return std::nullopt;
  return decode(*a, [](const Answer& x) { return account_from_json(x.result); });
}

std::optional<mt5::TerminalInfo> LinkTerminal::terminal_info() {
  const auto a = ask("terminal_info");
  if (!a) return std::nullopt;
  return decode(*a, [](const Answer& x) { return terminal_from_json(x.result); });
}

std::optional<std::vector<mt5::SymbolInfo>> LinkTerminal::symbols_get() {
  const auto a = ask("symbols_get");
  if (!a) return std::nullopt;
  return decode(*a, [](const Answer& x) { return symbols_from_json(x.result); });
}

bool LinkTerminal::symbol_select(const std::string& name, bool enable) {
  const auto a = ask("symbol_select", {name, enable ? "1" : "0"});
  if (!a) return false;
  if (!a->result.is_boolean()) {
    last_error_ = kGarbage;
    return false;
  }
  return a->result.get<bool>();
}

std::optional<mt5::SymbolInfo> LinkTerminal::symbol_info(const std::string& name) {
  const auto a = ask("symbol_info", {name});
  if (!a) return std::nullopt;
  return decode(*a, [](const Answer& x) { return symbol_from_json(x.result); });
}

std::optional<mt5::Tick> LinkTerminal::symbol_info_tick(const std::string& name) {
  const auto a = ask("symbol_info_tick", {name});
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  return decode(*a, [offset](const Answer& x) { return tick_from_json(x.result, offset); });
}

std::optional<std::vector<mt5::Position>> LinkTerminal::positions_get(const mt5::PositionFilter& filter) {
  std::vector<std::string> fields;
  if (filter.ticket) fields = {"ticket", std::to_string(*filter.ticket)};
  else if (filter.symbol) fields = {"symbol", *filter.symbol};
  const auto a = ask("positions_get", fields);
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  return decode(*a, [offset](const Answer& x) { return positions_from_json(x.result, offset); });
}

std::optional<std::vector<mt5::Rate>> LinkTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                       int start, int count) {
  const auto a = ask("copy_rates_from_pos", rates_fields(symbol, timeframe, start, count));
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  return decode(*a, [offset](const Answer& x) { return rates_from_json(x.result, offset); });
}

std::vector<std::string> LinkTerminal::closed_rates_fields(const std::string& symbol, int timeframe, int64_t after,
                                                          int count) {
  if (epochs_session_ != session_) {
    epochs_.clear();
    epochs_session_ = session_;
  }
  const std::string key = symbol + '\t' + std::to_string(timeframe) + '\t' + std::to_string(count);
  const auto known = epochs_.find(key);
  // Epoch 0 is none: the whole window, whatever the caller holds from another session. So is a change
  // of the server's offset since the bars held were put in UTC (a daylight-saving change): later bars
  // put in UTC with the new offset after bars put with the old one would skip or repeat an hour of them
  // without a gap in their times, where a whole read shifts them all alike.
  const int64_t epoch = known != epochs_.end() && known->second.offset == server_offset_ ? known->second.epoch : 0;
  // No bar opens before 1970: a caller that holds nothing says -1 (and no sum overflows).
  int64_t wire_after = -1;
  if (after >= 0 && __builtin_add_overflow(after, server_offset_, &wire_after)) wire_after = after;
  return {symbol, std::to_string(timeframe), std::to_string(wire_after), std::to_string(count), std::to_string(epoch)};
}

// A real terminal's closed bars can change: when it reconnects to its trade server it downloads the
// history again and rebuilds the bars it had made from its own ticks, and a bar missed meanwhile fills a
// gap. Only the caller's newest bar is named in the request, so the Expert Advisor cannot see whether
// the older bars the caller holds are still the terminal's. It therefore keeps a history epoch, moved on
// whenever the terminal's connection to its server drops or comes back, and answers only the later bars
// when the epoch sent is its current one (and the caller's newest bar is the one just before them, the
// simulator's rule); otherwise the whole window, with the new epoch. A bar revised while the terminal
// stays connected (a broker correcting a quote) is not seen by this rule.
std::optional<mt5::MT5Terminal::ClosedRates> LinkTerminal::copy_closed_rates_after(const std::string& symbol,
                                                                                  int timeframe, int64_t after,
                                                                                  int count) {
  // An Expert Advisor paired again on another account fails the call as every other call does.
  if (open_ && closed_rates_ && peer_changed()) return std::nullopt;
  if (!open_ || !closed_rates_) return MT5Terminal::copy_closed_rates_after(symbol, timeframe, after, count);
  const std::vector<std::string> fields = closed_rates_fields(symbol, timeframe, after, count);
  const int64_t epoch = std::stoll(fields.back());
  const std::string key = symbol + '\t' + std::to_string(timeframe) + '\t' + std::to_string(count);
  const int64_t asked_offset = server_offset_;
  const auto a = ask("copy_closed_rates_after", fields);
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  auto answer = decode(*a, [offset](const Answer& x) { return closed_rates_from_json(x.result, offset); });
  if (!answer) return std::nullopt;
  // An answer of later bars for another epoch than the one asked would patch bars of another history.
  if (answer->rates.later_only && answer->epoch != epoch) {
    last_error_ = kGarbage;
    return std::nullopt;
  }
  if (answer->rates.later_only && offset != asked_offset) {
    // The offset changed with this very answer: read the whole window, in the new offset.
    epochs_.erase(key);
    return copy_closed_rates_after(symbol, timeframe, after, count);
  }
  epochs_[key] = {answer->epoch, offset};
  return std::move(answer->rates);
}

std::optional<std::vector<mt5::Deal>> LinkTerminal::history_deals_get(double from, double to) {
  const auto a = ask("history_deals_get", deals_fields(from, to, server_offset_));
  if (!a) return std::nullopt;
  const int64_t answer_offset = offset_of(*a);
  auto deals = decode(*a, [answer_offset](const Answer& x) { return deals_from_json(x.result, answer_offset); });
  if (!deals) return std::nullopt;
  // Deals of the widened second that fall outside [from, to] once in UTC are not asked for.
  std::erase_if(*deals, [&](const mt5::Deal& d) {
    return static_cast<double>(d.time) < from || static_cast<double>(d.time) > to;
  });
  return deals;
}

std::optional<std::vector<mt5::CalendarEvent>> LinkTerminal::calendar_events(const mt5::CalendarQuery& query) {
  if (version_ < 2) {
    last_error_ = {mt5::RES_E_UNSUPPORTED, "Terminal: Unsupported"};
    return std::nullopt;
  }
  std::string currencies;
  for (const std::string& c : query.currencies) currencies += (currencies.empty() ? "" : ",") + c;
  // The calendar keeps trade-server time, as the deals do: the bounds go there and the times come back.
  const auto a = ask("calendar_events", {std::to_string(query.from + server_offset_),
                                         std::to_string(query.to + server_offset_),
                                         std::to_string(query.min_importance), currencies});
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  auto events = decode(*a, [offset](const Answer& x) { return calendar_from_json(x.result, offset); });
  if (!events) return std::nullopt;
  std::erase_if(*events, [&](const mt5::CalendarEvent& e) { return e.time < query.from || e.time > query.to; });
  return events;
}

std::optional<std::vector<std::string>> LinkTerminal::order_fields(const mt5::TradeRequest& request) {
  const bool order_action = request.action == mt5::TRADE_ACTION_PENDING ||
                            request.action == mt5::TRADE_ACTION_MODIFY || request.action == mt5::TRADE_ACTION_REMOVE;
  // Without a session the call fails as any other does (no connection), whatever it asks.
  if (!open_ || version_ >= 2) return trade_request_fields_v2(request, server_offset_);
  if (order_action || request.order != 0 || request.expiration != 0) {
    last_error_ = {mt5::RES_E_UNSUPPORTED, kOrdersNeedVersion2};
    return std::nullopt;
  }
  return trade_request_fields(request);
}

std::optional<std::vector<mt5::Order>> LinkTerminal::orders_get(const mt5::OrderFilter& filter) {
  if (open_ && version_ < 2) {
    last_error_ = {mt5::RES_E_UNSUPPORTED, kOrdersNeedVersion2};
    return std::nullopt;
  }
  std::vector<std::string> fields;
  if (filter.ticket) fields = {"ticket", std::to_string(*filter.ticket)};
  else if (filter.symbol) fields = {"symbol", *filter.symbol};
  const auto a = ask("orders_get", fields);
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  return decode(*a, [offset](const Answer& x) { return orders_from_json(x.result, offset); });
}

std::optional<std::vector<mt5::Order>> LinkTerminal::history_orders_get(double from, double to) {
  if (open_ && version_ < 2) {
    last_error_ = {mt5::RES_E_UNSUPPORTED, kOrdersNeedVersion2};
    return std::nullopt;
  }
  const auto a = ask("history_orders_get", deals_fields(from, to, server_offset_));
  if (!a) return std::nullopt;
  const int64_t answer_offset = offset_of(*a);
  auto orders = decode(*a, [answer_offset](const Answer& x) { return orders_from_json(x.result, answer_offset); });
  if (!orders) return std::nullopt;
  // The terminal's selection may hold orders still pending or done outside the asked UTC bounds.
  std::erase_if(*orders, [&](const mt5::Order& o) {
    return o.time_done == 0 || static_cast<double>(o.time_done) < from || static_cast<double>(o.time_done) > to;
  });
  return orders;
}

std::optional<mt5::OrderCheckResult> LinkTerminal::order_check(const mt5::TradeRequest& request) {
  const auto fields = order_fields(request);
  if (!fields) return std::nullopt;
  const auto a = ask("order_check", *fields);
  if (!a) return std::nullopt;
  return decode(*a, [](const Answer& x) { return check_from_json(x.result); });
}

std::optional<mt5::OrderSendResult> LinkTerminal::order_send(const mt5::TradeRequest& request) {
  send_fate_ = mt5::SendFate::NotSent;
  send_token_ = 0;
  const auto fields = order_fields(request);
  if (!fields) return std::nullopt;
  std::erase_if(kept_, [](const auto& entry) { return changed_by_orders(entry.first); });
  if (request.position != 0) {
    // Its event comes back from the terminal: this program's own close or change is no news.
    std::lock_guard guard(news_mutex_);
    own_[request.position] = {request.action == mt5::TRADE_ACTION_SLTP ? "changed" : "closed",
                              std::chrono::steady_clock::now()};
  }
  struct Unexpected {
    LinkTerminal& self;
    int64_t position;
    bool done = false;
    ~Unexpected() {
      if (done || position == 0) return;
      // Nothing changed in the terminal: no echo is to come.
      std::lock_guard guard(self.news_mutex_);
      self.own_.erase(position);
    }
  } unexpected{*this, request.position};
  send_fate_ = mt5::SendFate::NotSent;
  send_token_ = 0;
  CallTrace trace;
  const auto a = ask("order_send", *fields, &trace);
  if (!a) {
    // Refused unexecuted after its deadline, or sent with its answer lost: only the second may have
    // executed, and its answer may still come.
    if (last_error_.code == kExpiredCode) {
      send_fate_ = mt5::SendFate::Expired;
    } else if (trace.sent && (last_error_.code == kTimeout.code || last_error_.code == kNoConnection.code ||
                              last_error_.code == kGarbage.code)) {
      send_fate_ = mt5::SendFate::Unknown;
      send_token_ = static_cast<uint64_t>(trace.id);
    }
    return std::nullopt;
  }
  auto result = decode(*a, [](const Answer& x) { return send_from_json(x.result); });
  unexpected.done = result && result->retcode == mt5::TRADE_RETCODE_DONE;
  if (!result) {
    send_fate_ = mt5::SendFate::Unknown;  // an answer came but cannot be read: the order may be done
    send_token_ = 0;
  }
  return result;
}

std::optional<mt5::SymbolSession> LinkTerminal::symbol_session(const std::string& name) {
  if (!open_ || version_ < 2) return std::nullopt;
  const auto a = ask("symbol_session", {name});
  if (!a) return std::nullopt;
  const int64_t offset = offset_of(*a);
  const auto session = decode(*a, [offset](const Answer& x) { return session_from_json(x.result, offset); });
  return session ? *session : std::nullopt;
}

mt5::LateSend LinkTerminal::late_send(uint64_t token) {
  mt5::LateSend out;
  Answer answer;
  switch (channel_.late_answer(static_cast<int64_t>(token), &answer)) {
    case LateState::Waiting: out.state = mt5::LateSend::State::Waiting; return out;
    case LateState::Lost: out.state = mt5::LateSend::State::Lost; return out;
    case LateState::Answered: break;
  }
  out.state = mt5::LateSend::State::Answered;
  if (!answer.ok) {
    out.error = answer.error;
    return out;
  }
  try {
    out.result = send_from_json(answer.result);
  } catch (const Error&) {
    out.state = mt5::LateSend::State::Lost;
  }
  return out;
}

}  // namespace veltrano::link
