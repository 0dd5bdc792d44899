// TradingApi: what the alerts are told, and the remote pause.
//
// The watch compares what the terminal shows with what it showed before, rather than hooking every
// place that trades: a position opened by hand in the terminal, a stop hit at the server or a
// protection pass on any path all show up in the positions alike. Positions are read right after this
// program's own orders and at the worker's wake-ups, at most every kWatchPeriod seconds, and only while
// some destination takes alerts. Every event is handed to AlertOutlet::publish, which queues and
// returns: nothing here waits for the network.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "api/trading_api.h"
#include "common/calendar.h"
#include "common/text.h"
#include "gateways/cockpit.h"
#include "gateways/mt5/mt5_exit_reason.h"
#include "gateways/mt5/terminal.h"
#include "trade_management/pass.h"

namespace veltrano {
namespace {

using alerts::Event;
using alerts::EventKind;

// Seconds between two reads of the positions for the alerts alone: a fill, close or lost link is told
// within 5 s.
constexpr double kWatchPeriod = 2.0;
// The closing deal of a position that was seen open moments ago lies within the last day.
constexpr double kClosingLookback = 86400.0;

std::string alert_side(const std::string& side) {
  const std::string folded = casefold(side);
  if (folded.rfind("buy", 0) == 0) return "buy";
  if (folded.rfind("sell", 0) == 0) return "sell";
  return folded;
}

bool alert_closing_deal(const DealRecord& d) {
  return d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY || d.entry == mt5::DEAL_ENTRY_INOUT;
}

// The states in which AUTO TRADE is on and looking for trades.
bool auto_running_state(const std::string& state) {
  return state == "MONITORING" || state == "WAITING" || state == "WAITING_SIGNAL" || state == "ORDER_EXECUTED" ||
         state == "ORDER_REFUSED" || state == "ORDER_UNKNOWN" || state == "POSITION_LIMIT";
}
bool auto_held_state(const std::string& state) {
  return state == "PAUSED" || state == "NEWS_PAUSED" || state == "RISK_PAUSED" || state == "MT5_BLOCKED" ||
         state == "ERROR" || state == "ORDER_BLOCKED";
}

// The money-management rule a risk refusal names, in the words of the guard's messages.
std::string alert_money_rule(const std::string& message) {
  const std::string folded = casefold(message);
  if (folded.find("journaliere") != std::string::npos) return "perte journaliere";
  if (folded.find("consecutive") != std::string::npos) return "pertes consecutives";
  if (folded.find("trades auto") != std::string::npos) return "trades AUTO du jour";
  return "";
}

bool alert_names_algo_trading(const std::string& message) {
  return casefold(message).find("algo trading") != std::string::npos;
}

std::string alert_summary_day(const Clock& clock, double wall) {
  const LocalDateTime local = to_local(clock, wall);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(local.year), static_cast<int>(local.month),
                static_cast<int>(local.day));
  return text;
}

}  // namespace

void TradingApi::_alert(Event event) {
  if (!alerts_) return;
  if (event.at == 0) event.at = clock_.now();
  if (event.currency.empty()) {
    std::lock_guard guard(alert_currency_mutex_);
    event.currency = alert_currency_;
  }
  try {
    alerts_->publish(event);
  } catch (...) {
    // An alert that cannot be queued must not fail the trading step that told it.
  }
}

void TradingApi::_forget_alert_watch_locked() {
  const std::optional<bool> paired = alert_watch_.link_paired;
  // (remote_closes goes with the session: its tickets were this session's positions.)
  const bool lost = alert_watch_.link_lost;
  alert_watch_ = AlertWatch{};
  // The link outlives the session: its state is kept across connects.
  alert_watch_.link_paired = paired;
  alert_watch_.link_lost = lost;
}

void TradingApi::_watch_positions_locked(const std::vector<PositionView>* seen, bool force) {
  if (!alerts_ || !gateway || !connected) return;
  if (!alerts_->active()) {
    // Alerts switched on later start from what is open then, not from what was open before.
    alert_watch_.seeded = false;
    return;
  }
  const double now_mono = clock_.monotonic();
  if (seen == nullptr && !force && now_mono < alert_watch_.next_read) return;
  alert_watch_.next_read = now_mono + kWatchPeriod;
  AlertWatch& w = alert_watch_;
  try {
    std::optional<LiveSnapshot> read;
    if (seen == nullptr) {
      read.emplace(gateway->snapshot());
      seen = &read->positions;
    }
    if (!w.currency_read) {
      w.currency_read = true;
      const Json account = gateway->account_metadata();
      if (auto it = account.find("currency"); it != account.end() && it->is_string()) {
        std::lock_guard guard(alert_currency_mutex_);
        alert_currency_ = it->get<std::string>();
      }
    }
    auto digits_of = [&](const std::string& symbol) {
      if (auto it = w.digits.find(symbol); it != w.digits.end()) return it->second;
      int digits = -1;
      if (gateway->offers(Mt5Operation::symbol_quote)) {
        try {
          digits = gateway->symbol_quote(symbol).digits;
        } catch (const std::exception&) {
        }
      }
      w.digits[symbol] = digits;
      return digits;
    };
    std::map<int64_t, WatchedPosition> now;
    for (const PositionView& p : *seen) {
      now[p.ticket] = WatchedPosition{p.symbol, p.side, p.volume, p.entry, p.stop_loss, p.take_profit, p.profit,
                                      p.magic};
    }
    if (!w.seeded) {
      // What was open before the watch began is no news.
      w.seeded = true;
      w.positions = std::move(now);
      return;
    }
    for (const auto& [ticket, p] : now) {
      auto before = w.positions.find(ticket);
      if (before == w.positions.end()) {
        Event e;
        e.kind = EventKind::order_filled;
        e.ticket = ticket;
        e.symbol = p.symbol;
        e.side = alert_side(p.side);
        e.volume = p.volume;
        e.price = p.entry;
        e.stop = p.stop;
        e.target = p.target;
        e.digits = digits_of(p.symbol);
        e.by_auto = p.magic == AUTO_MAGIC;
        _alert(std::move(e));
        continue;
      }
      if (before->second.stop != p.stop && p.stop != 0.0) {
        // Only the program's own rules: a stop the user moved is not news to the user.
        const auto origins = gateway->level_origins(ticket);
        const std::optional<LevelOrigin> origin =
            origins && origins->stop_loss ? std::optional<LevelOrigin>(origins->stop_loss->origin) : std::nullopt;
        // The order's own levels and the user's are no move of a rule; every other origin is one of the
        // program's rules: the protection pass's two, or a trailing rule's.
        const bool protection = origin && (*origin == LevelOrigin::Emergency || *origin == LevelOrigin::BreakEven);
        const bool own_rule = origin && *origin != LevelOrigin::Initial && *origin != LevelOrigin::Order &&
                              *origin != LevelOrigin::AutoPlan && *origin != LevelOrigin::User;
        if (own_rule) {
          Event e;
          e.kind = EventKind::stop_moved;
          e.ticket = ticket;
          e.symbol = p.symbol;
          e.old_stop = before->second.stop;
          e.stop = p.stop;
          e.digits = digits_of(p.symbol);
          e.mover = protection ? "protection" : "trailing";
          _alert(std::move(e));
        }
      }
    }
    std::vector<DealRecord> deals;
    bool deals_read = false;
    for (const auto& [ticket, p] : w.positions) {
      if (now.count(ticket) != 0) continue;
      if (!deals_read && gateway->offers(Mt5Operation::deal_history)) {
        deals_read = true;
        const double wall = clock_.now();
        try {
          deals = gateway->deal_history(wall - kClosingLookback, wall + 1.0);
        } catch (const std::exception&) {
        }
      }
      Event e;
      e.kind = EventKind::position_closed;
      e.ticket = ticket;
      e.symbol = p.symbol;
      e.side = alert_side(p.side);
      e.volume = p.volume;
      e.result = p.profit;  // the last floating result, when the terminal tells no deals
      e.digits = digits_of(p.symbol);
      const DealRecord* last = nullptr;
      double result = 0.0;
      for (const DealRecord& d : deals) {
        if (d.position_id != ticket || !alert_closing_deal(d)) continue;
        result += d.net();
        last = &d;
      }
      if (last != nullptr) {
        e.result = result;
        const bool buy = e.side == "buy";
        const StopOrigin origin = stop_origin(ticket).value_or(stop_origin_from_levels(buy, p.entry, p.stop, false));
        const ExitReason reason = classify_exit(last->reason, origin);
        e.exit_reason = reason == ExitReason::Manual && w.remote_closes.count(ticket) != 0 ? "remote"
                                                                                          : exit_reason_code(reason);
      }
      w.remote_closes.erase(ticket);
      _alert(std::move(e));
    }
    w.positions = std::move(now);

    // Algo Trading switched off stops every order and protection stop, AUTO TRADE on or not.
    if (gateway->offers(Mt5Operation::execution_status)) {
      const Outcome execution = gateway->execution_status();
      const bool off = !execution.ok && alert_names_algo_trading(execution.message);
      if (off && !w.algo_off) {
        Event e;
        e.kind = EventKind::algo_trading_off;
        e.reason = execution.message;
        _alert(std::move(e));
      }
      w.algo_off = off;
    }

    // Orders whose fate the terminal did not tell, each once.
    std::set<std::string> unknown;
    for (const Json& order : gateway->unknown_outcomes()) {
      const std::string key = order.value("kind", "") + "|" + order.value("symbol", "") + "|" +
                              std::to_string(order.value("since", 0.0));
      unknown.insert(key);
      if (w.unknown.count(key) != 0) continue;
      Event e;
      e.kind = EventKind::unknown_outcome;
      e.symbol = order.value("symbol", "");
      e.side = alert_side(order.value("side", ""));
      e.volume = order.value("volume", 0.0);
      e.ticket = order.value("ticket", int64_t{0});
      _alert(std::move(e));
    }
    w.unknown = std::move(unknown);
  } catch (const std::exception&) {
    // An unreadable terminal is the page's and the link's news; the watch tries again at its next turn.
  }
}

void TradingApi::_watch_auto_state(const std::string& before, const std::string& state, const std::string& message) {
  if (!alerts_ || before == state) return;
  Event e;
  e.reason = message;
  if (state == "PAUSED" || state == "NEWS_PAUSED") {
    e.kind = EventKind::auto_paused;
  } else if (state == "RISK_PAUSED") {
    // The guard's own halt was told as it was made (guard_fired): AUTO stopping on it is no second news.
    if (message.rfind("Garde du compte", 0) == 0) return;
    e.kind = EventKind::money_stop;
    e.rule = alert_money_rule(message);
  } else if (state == "MT5_BLOCKED") {
    if (alert_names_algo_trading(message)) {
      // Told once, whether AUTO's cycle or the watch saw it first.
      std::lock_guard guard(lock);
      if (alert_watch_.algo_off) return;
      alert_watch_.algo_off = true;
      e.kind = EventKind::algo_trading_off;
    } else {
      e.kind = EventKind::auto_blocked;
    }
  } else if (state == "ERROR" || state == "ORDER_BLOCKED" || state == "UNSUPPORTED" || state == "DISCONNECTED") {
    e.kind = EventKind::auto_blocked;
  } else if (state == "OFF" && (auto_running_state(before) || auto_held_state(before))) {
    e.kind = EventKind::auto_paused;
  } else if (auto_running_state(state) && (auto_held_state(before) || before == "OFF")) {
    e.kind = EventKind::auto_resumed;
  } else {
    return;
  }
  _alert(std::move(e));
}

void TradingApi::_watch_link() {
  if (!alerts_ || !terminal_switch_ || !alerts_->active()) return;
  std::optional<bool> paired;
  try {
    const Json status = terminal_switch_->status();
    if (status.value("choice", "") == "link") {
      const auto link = status.find("link");
      if (link != status.end() && link->is_object()) {
        const auto expert = link->find("expert");
        if (expert != link->end() && expert->is_object()) paired = expert->value("paired", false);
      }
    }
  } catch (const std::exception&) {
  }
  bool tell_lost = false;
  bool tell_back = false;
  {
    std::lock_guard guard(lock);
    AlertWatch& w = alert_watch_;
    if (!paired) {
      w.link_paired.reset();
      return;
    }
    // A link never paired since the start is not lost: the terminal is not started yet.
    if (w.link_paired && *w.link_paired && !*paired && !w.link_lost) tell_lost = w.link_lost = true;
    if (*paired && w.link_lost) {
      w.link_lost = false;
      tell_back = true;
    }
    w.link_paired = paired;
  }
  if (tell_lost) alert_link(true, "l'Expert Advisor ne repond plus");
  if (tell_back) alert_link(false);
}

void TradingApi::_watch_day_locked() {
  if (!alerts_ || !gateway || !config || !connected) return;
  const double wall = clock_.now();
  const double start = local_day_start(clock_, wall);
  AlertWatch& w = alert_watch_;
  if (w.day_start == 0) {
    w.day_start = start;
    return;
  }
  if (start <= w.day_start) return;
  const double ended = w.day_start;
  w.day_start = start;
  if (!alerts_->active() || !gateway->offers(Mt5Operation::deal_history)) return;
  try {
    Event e;
    e.kind = EventKind::daily_summary;
    e.day = alert_summary_day(clock_, ended);
    double closed_day = 0.0;
    double closed_since = 0.0;
    // The risk guard's arithmetic, as the day's budget counts it: closing deals of entry "out".
    for (const DealRecord& d : gateway->deal_history(ended, wall)) {
      if (d.entry != mt5::DEAL_ENTRY_OUT) continue;
      closed_since += d.net();
      if (static_cast<double>(d.time) >= start) continue;
      closed_day += d.net();
      ++e.trades;
      if (d.net() > 0) ++e.wins;
    }
    e.result = closed_day;
    if (gateway->offers(Mt5Operation::account_facts)) {
      const double day_start_balance = std::max(gateway->account_facts().balance - closed_since, 0.01);
      const double limit = day_start_balance * config->daily_loss_percent() / 100.0;
      e.budget_left = std::max(0.0, limit - std::max(0.0, -closed_day));
    }
    _alert(std::move(e));
  } catch (const std::exception&) {
    // The day's figures could not be read: no summary rather than a wrong one.
  }
}

void TradingApi::watch_for_alerts() {
  if (!alerts_) return;
  _watch_link();
  std::lock_guard guard(lock);
  if (!gateway || !connected) return;
  // The watch's reads are one refresh of the terminal.
  const ReadScope reads(*gateway, nullptr);
  _watch_positions_locked();
  _watch_day_locked();
}

std::string TradingApi::pause_auto_remotely() {
  std::lock_guard guard(lock);
  if (!auto_trade.load()) return "AUTO TRADE n'est pas actif: rien a mettre en pause";
  if (remote_pause_.exchange(true)) return "AUTO TRADE est deja en pause";
  _set_auto_status("PAUSED", "AUTO TRADE en pause (commande /pause)");
  return "AUTO TRADE en pause: aucun nouvel ordre jusqu'a /reprendre";
}

std::string TradingApi::lift_remote_pause() {
  std::lock_guard guard(lock);
  if (!remote_pause_.exchange(false)) return "Aucune pause demandee par /pause a lever";
  if (!auto_trade.load()) return "Pause levee; AUTO TRADE est desactive et le reste";
  // The next cycle asks the limits and the guard again: a stop that holds keeps AUTO from trading.
  _auto_next_due = 0.0;
  _set_auto_status("MONITORING", "AUTO TRADE reprend apres /pause", "", 0, true);
  return "Pause levee: AUTO TRADE reprend la surveillance (les limites de risque restent appliquees)";
}

std::optional<LiveSnapshot> TradingApi::live_account() {
  std::lock_guard guard(lock);
  if (!connected || !gateway) return std::nullopt;
  const ReadScope reads(*gateway, nullptr);
  std::optional<LiveSnapshot> live;
  live.emplace(gateway->snapshot());
  _watch_positions_locked(&live->positions);
  return live;
}

void TradingApi::journal_line(const std::string& source, const std::string& text) {
  events_->append(source, text, _timestamp(), clock_.now());
}

std::string TradingApi::alert_currency() const {
  std::lock_guard guard(alert_currency_mutex_);
  return alert_currency_.empty() ? "USD" : alert_currency_;
}

Json TradingApi::close_position_remotely(int64_t ticket) {
  std::lock_guard guard(lock);
  if (alerts_) alert_watch_.remote_closes.insert(ticket);
  Json answer = close_position(ticket);
  if (!answer.is_object() || !answer.value("ok", false)) alert_watch_.remote_closes.erase(ticket);
  return answer;
}

Json TradingApi::close_all_remotely(const std::vector<int64_t>& tickets) {
  std::lock_guard guard(lock);
  Json listed = Json::array();
  for (const int64_t ticket : tickets) {
    listed.push_back(ticket);
    if (alerts_) alert_watch_.remote_closes.insert(ticket);
  }
  Json answer = close_basket("all", "", listed);
  std::set<int64_t> closed;
  if (answer.is_object() && answer.contains("results")) {
    for (const Json& one : answer["results"]) {
      if (one.value("ok", false)) closed.insert(one.value("ticket", int64_t{0}));
    }
  }
  for (const int64_t ticket : tickets) {
    if (closed.count(ticket) == 0) alert_watch_.remote_closes.erase(ticket);
  }
  return answer;
}

void TradingApi::_alert_guard_halts_locked(const std::vector<guard::Halt>& halts) {
  for (const guard::Halt& halt : halts) {
    const std::string rule = halt.rule == "daily_loss"      ? "perte journaliere"
                             : halt.rule == "total_loss"    ? "perte totale"
                             : halt.rule == "profit_target" ? "objectif de profit"
                                                            : halt.rule;
    alert_guard_fired(rule, halt.reason);
  }
}

void TradingApi::alert_guard_fired(const std::string& rule, const std::string& reason) {
  Event e;
  e.kind = EventKind::guard_fired;
  e.rule = rule;
  e.reason = reason;
  _alert(std::move(e));
}

void TradingApi::alert_stop_moved(int64_t ticket, const std::string& symbol, double old_stop, double stop,
                                  const std::string& mover) {
  Event e;
  e.kind = EventKind::stop_moved;
  e.ticket = ticket;
  e.symbol = symbol;
  e.old_stop = old_stop;
  e.stop = stop;
  e.mover = mover;
  {
    std::lock_guard guard(lock);
    // The watch must not tell the same move a second time.
    if (auto it = alert_watch_.positions.find(ticket); it != alert_watch_.positions.end()) it->second.stop = stop;
    if (auto it = alert_watch_.digits.find(symbol); it != alert_watch_.digits.end()) e.digits = it->second;
  }
  _alert(std::move(e));
}

void TradingApi::_alert_managed_stops_locked(const std::vector<manage::DoneAction>& done) {
  if (!alerts_ || !alerts_->active()) return;
  for (const manage::DoneAction& d : done) {
    if (d.action.kind != manage::Action::Kind::MOVE_STOP) continue;
    // The watch knows the stop it last saw: the move is told from there.
    std::string symbol;
    double old_stop = 0.0;
    if (const auto it = alert_watch_.positions.find(d.ticket); it != alert_watch_.positions.end()) {
      symbol = it->second.symbol;
      old_stop = it->second.stop;
    }
    alert_stop_moved(d.ticket, symbol, old_stop, d.action.sl, d.action.trailing ? "trailing" : "break-even");
  }
}

void TradingApi::alert_link(bool lost, const std::string& reason) {
  Event e;
  e.kind = lost ? EventKind::link_lost : EventKind::link_back;
  e.reason = reason;
  _alert(std::move(e));
}

}  // namespace veltrano
