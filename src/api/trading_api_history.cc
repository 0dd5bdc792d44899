// TradingApi: the positions closed in the last days with their exit reason, and the balance and equity
// curve, built from the terminal's deals.
//
// The server names every stop "stop loss"; whether it was the order's own stop, an emergency stop or a
// break-even stop is known from the gateway's record of who placed it, else from the levels this program
// journalled for the ticket (kept for the session and read back from the day's journal; the protection
// text of a journal written before lines carried them), else judged from the stop's level.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "api/trading_api.h"
#include "common/format.h"
#include "gateways/cockpit.h"
#include "gateways/mt5/mt5_exit_reason.h"
#include "gateways/mt5/terminal.h"

namespace veltrano {
namespace {

constexpr double kHistoryDaySeconds = 86400.0;
constexpr int64_t kHistoryMaxDays = 90;
// How far before the period the opening deals of its closed positions are looked for.
constexpr double kOpeningLookbackDays = 30.0;

bool closes(const DealRecord& d) {
  return d.entry == mt5::DEAL_ENTRY_OUT || d.entry == mt5::DEAL_ENTRY_OUT_BY || d.entry == mt5::DEAL_ENTRY_INOUT;
}
bool trade_deal(const DealRecord& d) { return d.type == mt5::DEAL_TYPE_BUY || d.type == mt5::DEAL_TYPE_SELL; }

// The stop price a server close names in its comment ("[sl 1.08228]"); 0 when it names none.
double stop_in_comment(const std::string& comment) {
  const size_t at = comment.find("[sl ");
  if (at == std::string::npos) return 0.0;
  const size_t end = comment.find(']', at);
  if (end == std::string::npos) return 0.0;
  double value = 0.0;
  const char* first = comment.data() + at + 4;
  const auto [ptr, error] = std::from_chars(first, comment.data() + end, value);
  return error == std::errc() && ptr == comment.data() + end ? value : 0.0;
}

struct ClosedTrade {
  int64_t ticket = 0;
  const DealRecord* open = nullptr;
  std::vector<const DealRecord*> closing;
};

}  // namespace

void TradingApi::_note_levels(const PositionLevels& levels) {
  std::lock_guard guard(lock);
  apply_levels(level_notes_[levels.ticket], levels);
}

void TradingApi::_note_protection_text(const std::string& text) {
  if (auto change = parse_protection_message(text)) {
    PositionLevels levels;
    levels.ticket = change->ticket;
    levels.stop_loss = LevelMark{change->stop, change->origin};
    _note_levels(levels);
  }
}

std::optional<LevelOrigin> TradingApi::stop_origin(int64_t ticket) const {
  std::lock_guard guard(lock);
  if (gateway) {
    if (const auto recorded = gateway->level_origins(ticket); recorded && recorded->stop_loss) {
      return recorded->stop_loss->origin;
    }
  }
  if (const auto note = level_notes_.find(ticket); note != level_notes_.end() && note->second.stop_loss) {
    return note->second.stop_loss->origin;
  }
  return std::nullopt;
}

Json TradingApi::trade_history(int64_t days) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::deal_history) ||
      !gateway->offers(Mt5Operation::account_facts)) {
    return Json{{"ok", false}, {"message", "Disponible sur MT5 uniquement"}};
  }
  if (days < 1 || days > kHistoryMaxDays) return Json{{"ok", false}, {"message", "Periode invalide: entre 1 et 90 jours"}};
  const double now = clock_.now();
  const double from = now - static_cast<double>(days) * kHistoryDaySeconds;
  const std::vector<DealRecord> deals = gateway->deal_history(from - kOpeningLookbackDays * kHistoryDaySeconds, now);
  const AccountFacts account = gateway->account_facts();

  std::map<int64_t, ClosedTrade> by_position;
  for (const DealRecord& d : deals) {
    if (!trade_deal(d) || d.position_id == 0) continue;
    ClosedTrade& trade = by_position[d.position_id];
    trade.ticket = d.position_id;
    if (d.entry == mt5::DEAL_ENTRY_IN && trade.open == nullptr) trade.open = &d;
    if (closes(d)) trade.closing.push_back(&d);
  }

  std::vector<Json> trades;
  for (const auto& [ticket, trade] : by_position) {
    if (trade.closing.empty()) continue;
    const DealRecord& last = *trade.closing.back();
    if (static_cast<double>(last.time) < from) continue;
    // A closing deal trades against the position: a sell closes a buy.
    const bool buy = trade.open ? trade.open->type == mt5::DEAL_TYPE_BUY : last.type == mt5::DEAL_TYPE_SELL;
    double volume = 0.0;
    double profit = 0.0;
    for (const DealRecord* d : trade.closing) {
      volume += d->volume;
      profit += d->net();
    }
    StopOrigin origin = StopOrigin::Initial;
    if (const auto recorded = stop_origin(ticket)) {
      origin = *recorded;
    } else if (trade.open != nullptr) {
      const double stop = stop_in_comment(last.comment);
      origin = stop_origin_from_levels(buy, trade.open->price, stop > 0.0 ? stop : last.price, false);
    }
    Json row = Json::object();
    row["ticket"] = ticket;
    row["symbol"] = last.symbol;
    row["side"] = buy ? "BUY" : "SELL";
    row["volume"] = round_half_even(volume, 8);
    row["open_time"] = trade.open ? trade.open->time : 0;
    row["open_price"] = trade.open ? trade.open->price : 0.0;
    row["close_time"] = last.time;
    row["close_price"] = last.price;
    row["profit"] = round_half_even(profit, 2);
    row["exit_reason"] = exit_reason_code(classify_exit(last.reason, origin));
    row["auto"] = trade.open != nullptr && trade.open->magic == AUTO_MAGIC;
    row["comment"] = last.comment;
    trades.push_back(std::move(row));
  }
  std::stable_sort(trades.begin(), trades.end(), [](const Json& a, const Json& b) {
    return a["close_time"].get<int64_t>() > b["close_time"].get<int64_t>();
  });

  // The balance moves only with closing and balance deals; it is walked forward from what it was at
  // the period's start.
  std::vector<const DealRecord*> moves;
  for (const DealRecord& d : deals) {
    if (static_cast<double>(d.time) >= from && (closes(d) || d.type == mt5::DEAL_TYPE_BALANCE)) moves.push_back(&d);
  }
  std::stable_sort(moves.begin(), moves.end(), [](const DealRecord* a, const DealRecord* b) { return a->time < b->time; });
  double balance = account.balance;
  for (const DealRecord* d : moves) balance -= d->net();
  Json curve = Json::array();
  // The equity of the past is not in the deals: only the last point has one (null before it), so the
  // page never draws the balance a second time under the name of equity.
  auto point = [&curve](double time, double bal, std::optional<double> equity) {
    curve.push_back(Json{{"time", static_cast<int64_t>(time)}, {"balance", round_half_even(bal, 2) + 0.0},
                         {"equity", equity ? Json(round_half_even(*equity, 2) + 0.0) : Json(nullptr)}});
  };
  // An account funded within the period starts at its first deposit, not at the nothing before it.
  bool started = balance > 0.005;
  if (started) point(from, balance, std::nullopt);
  for (const DealRecord* d : moves) {
    balance += d->net();
    if (!started && !(balance > 0.005)) continue;
    started = true;
    point(static_cast<double>(d->time), balance, std::nullopt);
  }
  point(now, account.balance, account.equity);

  Json out = Json::object();
  out["ok"] = true;
  const Json metadata = gateway->account_metadata();
  auto currency = metadata.find("currency");
  out["currency"] = currency != metadata.end() && currency->is_string() ? currency->get<std::string>() : "USD";
  out["days"] = days;
  out["trades"] = Json(trades);
  out["curve"] = std::move(curve);
  return out;
}

}  // namespace veltrano
