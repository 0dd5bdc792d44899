// What MT5Gateway does when the answer to an order is lost, and the grouping of a refresh's reads.
//
// An order whose answer never came back may well have executed: reporting it as not sent would invite
// the trader to send it again and double the position. So the terminal is asked what it shows (the
// deals and positions of the order's symbol, side and magic since it was sent, a position gone for a
// close, the levels for a modification). One execution found: the usual success, and a journal line
// that says how it was known. None or several, or no terminal to ask: the order stays "unknown" until
// its late answer or the terminal settles it. Only an explicit refusal of the terminal says "not sent".
#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <string>

#include "common/format.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace mt5_outcomes {

// How far before the request a deal still counts: the terminal stamps deals with the trade server's
// clock, which the offset brings back to UTC to within its rounding and the server's own drift.
constexpr double kClockMargin = 30.0;
constexpr const char* kConfirmed = "Ordre confirme apres la perte de sa reponse: ";
constexpr const char* kPreferredDefaults[] = {"Volatility 75 Index", "Volatility 75 (1s) Index", "XAUUSD", "GOLD"};

bool accepted(int retcode) {
  return retcode == mt5::TRADE_RETCODE_DONE || retcode == mt5::TRADE_RETCODE_PLACED ||
         retcode == mt5::TRADE_RETCODE_DONE_PARTIAL;
}

bool same_level(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(a)); }

const char* kind_name(int kind) { return kind == 0 ? "ordre" : kind == 1 ? "cloture" : "modification"; }

}  // namespace mt5_outcomes

// ---- a refresh's reads ----

void MT5Gateway::begin_reads(const ReadPlan* plan) {
  if (reads_depth_++ == 0) reads_now_ = clock_.now();
  terminal_->begin_reads();
  if (plan == nullptr || !terminal_->reads_ahead()) return;
  try {
    read_ahead(*plan);
  } catch (const std::exception&) {
    // Nothing is lost: each read is then made on its own, and fails there if it must.
  }
}

void MT5Gateway::read_ahead(const ReadPlan& plan_in) {
  const ReadPlan* plan = &plan_in;
  // Two groups: what the refresh reads first, then what depends on it (the selected symbol, the symbols
  // of the open positions).
  mt5::ReadAhead first;
  first.account = first.terminal = first.symbols = first.positions = true;
  // The refresh looks at the book of pending orders too (take_pending_news).
  first.orders = terminal_->supports_orders();
  terminal_->read_ahead(first);
  const auto symbols = terminal_->symbols_get();
  const auto positions = terminal_->positions_get();
  std::string name;
  if (!plan->symbol.empty()) {
    name = resolve_symbol(plan->symbol);
  } else if (symbols) {
    for (const char* preferred : mt5_outcomes::kPreferredDefaults) {
      if (std::any_of(symbols->begin(), symbols->end(), [&](const mt5::SymbolInfo& s) { return s.name == preferred; })) {
        name = preferred;
        break;
      }
    }
    if (name.empty()) {
      const auto visible = std::find_if(symbols->begin(), symbols->end(), [](const mt5::SymbolInfo& s) { return s.visible; });
      if (visible != symbols->end()) name = visible->name;
    }
  }
  mt5::ReadAhead second;
  if (!name.empty()) {
    second.select.push_back(name);
    if (plan->candles > 0) second.rates.push_back({name, mt5_chart_timeframe(plan->timeframe), 0, plan->candles});
  }
  if (plan->performance_days > 0) second.deals = {now() - plan->performance_days * 86400.0, now()};
  if (positions) {
    std::set<std::string> seen;
    for (const mt5::Position& p : *positions) {
      if (!seen.insert(p.symbol).second) continue;
      second.symbol_info.push_back(p.symbol);
      second.ticks.push_back(p.symbol);
    }
  }
  terminal_->read_ahead(second);
}

void MT5Gateway::end_reads() {
  terminal_->end_reads();
  if (reads_depth_ > 0 && --reads_depth_ == 0) {
    reads_now_.reset();
    pending_read_.reset();
  }
}

// ---- orders of unknown outcome ----

MT5Gateway::Found MT5Gateway::find_execution(const UnknownOrder& order, int64_t& ticket, double& volume) {
  const mt5::TradeRequest& r = order.request;
  if (order.kind != UnknownOrder::Kind::Open) {
    mt5::PositionFilter by_ticket;
    by_ticket.ticket = r.position;
    const auto found = terminal_->positions_get(by_ticket);
    if (!found) return Found::None;
    ticket = r.position;
    if (order.kind == UnknownOrder::Kind::Close) return found->empty() ? Found::One : Found::None;
    if (found->empty()) return Found::None;
    const mt5::Position& p = found->front();
    return mt5_outcomes::same_level(p.sl, r.sl) && mt5_outcomes::same_level(p.tp, r.tp) ? Found::One : Found::None;
  }
  const bool buy = r.type == mt5::ORDER_TYPE_BUY;
  const double since = order.sent_at - mt5_outcomes::kClockMargin;
  auto before = [&](int64_t id) {
    return std::find(order.open_before.begin(), order.open_before.end(), id) != order.open_before.end();
  };
  // position id -> volume filled
  std::map<int64_t, double> candidates;
  if (const auto deals = terminal_->history_deals_get(since, clock_.now() + mt5_outcomes::kClockMargin)) {
    for (const mt5::Deal& d : *deals) {
      if (d.entry != mt5::DEAL_ENTRY_IN || d.symbol != r.symbol || d.magic != r.magic ||
          d.type != (buy ? mt5::DEAL_TYPE_BUY : mt5::DEAL_TYPE_SELL))
        continue;
      const int64_t id = d.position_id != 0 ? d.position_id : d.order;
      if (before(id)) continue;
      candidates[id] += d.volume;
    }
  }
  mt5::PositionFilter on_symbol;
  on_symbol.symbol = r.symbol;
  if (const auto positions = terminal_->positions_get(on_symbol)) {
    for (const mt5::Position& p : *positions) {
      if (p.magic != r.magic || p.type != (buy ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL) ||
          static_cast<double>(p.time) < since || before(p.ticket))
        continue;
      const int64_t id = p.identifier != 0 ? p.identifier : p.ticket;
      auto& filled = candidates[id];
      filled = std::max(filled, p.volume);
    }
  }
  if (candidates.empty()) return Found::None;
  if (candidates.size() > 1) return Found::Several;
  ticket = candidates.begin()->first;
  volume = candidates.begin()->second;
  return Found::One;
}

Outcome MT5Gateway::executed(const UnknownOrder& order, int retcode, int64_t ticket, double volume,
                             const std::string& comment) {
  switch (order.kind) {
    case UnknownOrder::Kind::Open: {
      std::string message = order.side + " " + order.request.symbol + " " + format_g(volume) + " lot";
      if (ticket != 0) message += " - ticket " + std::to_string(ticket);
      message += " - code MT5 " + std::to_string(retcode) + ": " + comment;
      return {mt5_outcomes::accepted(retcode), message};
    }
    case UnknownOrder::Kind::Close:
      return {retcode == mt5::TRADE_RETCODE_DONE, "Code MT5: " + std::to_string(retcode) + " - " + comment};
    case UnknownOrder::Kind::Modify:
      return {retcode == mt5::TRADE_RETCODE_DONE,
              "SL / TP modifies - Code MT5: " + std::to_string(retcode) + " - " + comment};
  }
  return {};
}

Outcome MT5Gateway::after_lost_answer(UnknownOrder order, const std::string& not_sent) {
  if (terminal_->last_send_fate() != mt5::SendFate::Unknown) return {false, not_sent + last_error_text()};
  order.token = terminal_->last_send_token();
  int64_t ticket = 0;
  double volume = order.request.volume;
  if (find_execution(order, ticket, volume) == Found::One) {
    const Outcome done = executed(order, mt5::TRADE_RETCODE_DONE, ticket, volume, "Request executed");
    notes_.push_back(mt5_outcomes::kConfirmed + done.message);
    return done;
  }
  unknown_.push_back(std::move(order));
  return {false, kUnknownOutcome, true};
}

std::vector<std::string> MT5Gateway::settle_outcomes() {
  std::vector<std::string> lines = std::move(notes_);
  notes_.clear();
  std::erase_if(unknown_, [&](const UnknownOrder& order) {
    if (order.token != 0) {
      const mt5::LateSend late = terminal_->late_send(order.token);
      if (late.state == mt5::LateSend::State::Answered) {
        if (late.result) {
          const mt5::OrderSendResult& r = *late.result;
          const int64_t ticket = r.order != 0 ? r.order : r.deal;
          const Outcome answer = executed(order, r.retcode, ticket, r.volume > 0 ? r.volume : order.request.volume,
                                          r.comment);
          lines.push_back(answer.ok ? "Reponse tardive: " + answer.message
                                    : "Reponse tardive, " + std::string(mt5_outcomes::kind_name(static_cast<int>(order.kind))) +
                                          " refuse: " + answer.message);
        } else {
          lines.push_back(std::string(order.kind == UnknownOrder::Kind::Modify ? "Modification non envoyee: "
                                                                                : "Ordre non envoye: ") +
                          late.error.text);
        }
        return true;
      }
    }
    int64_t ticket = 0;
    double volume = order.request.volume;
    if (find_execution(order, ticket, volume) != Found::One) return false;
    lines.push_back(mt5_outcomes::kConfirmed +
                    executed(order, mt5::TRADE_RETCODE_DONE, ticket, volume, "Request executed").message);
    return true;
  });
  return lines;
}

Json MT5Gateway::unknown_outcomes() {
  Json out = Json::array();
  for (const UnknownOrder& order : unknown_) {
    Json item = Json::object();
    item["kind"] = mt5_outcomes::kind_name(static_cast<int>(order.kind));
    item["symbol"] = order.request.symbol;
    item["side"] = order.side;
    item["volume"] = order.request.volume;
    item["ticket"] = order.request.position;
    item["since"] = order.sent_at;
    item["message"] = kUnknownOutcome;
    out.push_back(std::move(item));
  }
  return out;
}

int MT5Gateway::unknown_auto_opens(const std::string& symbol) const {
  return static_cast<int>(std::count_if(unknown_.begin(), unknown_.end(), [&](const UnknownOrder& o) {
    return o.kind == UnknownOrder::Kind::Open && o.is_auto && (symbol.empty() || o.request.symbol == symbol);
  }));
}

}  // namespace veltrano
