#include "trade_management/pass.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/error.h"

namespace veltrano::manage {

namespace {

// Closed candles that the trailing rules read: plenty for an ATR of 14 and a swing a few bars back.
constexpr int kCandles = 200;
constexpr const char* kComment = "Veltrano gestion";

int filling_for(const mt5::SymbolInfo& info) {
  if ((info.filling_mode & mt5::SYMBOL_FILLING_FOK) != 0) return mt5::ORDER_FILLING_FOK;
  if ((info.filling_mode & mt5::SYMBOL_FILLING_IOC) != 0) return mt5::ORDER_FILLING_IOC;
  return mt5::ORDER_FILLING_RETURN;
}

std::string refusal(const mt5::OrderSendResult& r) {
  return "refuse, code " + std::to_string(r.retcode) + " - " + r.comment;
}

}  // namespace

namespace {

// The closed candles of `symbol` on `timeframe`, oldest first; none when the terminal answers nothing or
// a bar is incoherent (the rule then says it has no candles).
CandleSeries read_candles(mt5::MT5Terminal& terminal, const std::string& symbol, const std::string& timeframe) {
  CandleSeries series;
  const auto rates = terminal.copy_rates_from_pos(symbol, timeframe_code(timeframe), 1, kCandles);
  if (!rates) return series;
  try {
    series.reserve(rates->size());
    for (const auto& r : *rates) series.emplace_back(r.time, r.open, r.high, r.low, r.close, r.tick_volume);
  } catch (const Error&) {
    series.clear();
  }
  return series;
}

}  // namespace

int timeframe_code(const std::string& timeframe) {
  static const std::map<std::string, int> codes = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1}};
  auto it = codes.find(timeframe);
  return it == codes.end() ? 0 : it->second;
}

SymbolRules symbol_rules(const mt5::SymbolInfo& info) {
  SymbolRules s;
  s.digits = info.digits;
  s.point = info.point;
  s.tick_size = info.trade_tick_size;
  s.stops_level = info.trade_stops_level;
  s.freeze_level = info.trade_freeze_level;
  s.volume_min = info.volume_min;
  s.volume_step = info.volume_step;
  return s;
}

namespace {

// Groups the pass's reads: a terminal that pays a round trip per call (the link) may answer them together.
struct ReadSpan {
  mt5::MT5Terminal& terminal;
  explicit ReadSpan(mt5::MT5Terminal& t) : terminal(t) { terminal.begin_reads(); }
  ~ReadSpan() { terminal.end_reads(); }
  ReadSpan(const ReadSpan&) = delete;
  ReadSpan& operator=(const ReadSpan&) = delete;
};

// Everything the pass will read once it knows the positions: each managed symbol's record and tick, and
// the candles its trailing stops need. Asked ahead, so that a pass over any number of positions and
// symbols costs the positions and one batch, plus its orders.
mt5::ReadAhead reads_for(const std::vector<mt5::Position>& positions, const RulesStore& store,
                         const std::string& server, int64_t login) {
  mt5::ReadAhead reads;
  auto add = [](std::vector<std::string>& list, const std::string& name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  };
  for (const mt5::Position& p : positions) {
    const Rules* rules = store.find({server, login, p.ticket});
    if (rules == nullptr) continue;
    add(reads.symbol_info, p.symbol);
    add(reads.ticks, p.symbol);
    if (rules->trailing && rules->trailing->mode != Trailing::Mode::POINTS) {
      const int timeframe = timeframe_code(rules->trailing->timeframe);
      const bool known = std::any_of(reads.rates.begin(), reads.rates.end(), [&](const auto& r) {
        return r.symbol == p.symbol && r.timeframe == timeframe;
      });
      if (!known) reads.rates.push_back({p.symbol, timeframe, 1, kCandles});
    }
  }
  return reads;
}

}  // namespace

std::vector<std::string> run_pass(mt5::MT5Terminal& terminal, RulesStore& store, const std::string& server,
                                  int64_t login, std::vector<DoneAction>* done) {
  std::vector<std::string> messages;
  const ReadSpan span(terminal);
  const auto positions = terminal.positions_get();
  if (!positions) return {"Gestion des positions en attente: " + terminal.last_error().text};
  std::vector<int64_t> open;
  open.reserve(positions->size());
  for (const auto& p : *positions) open.push_back(p.ticket);
  store.prune(server, login, open);
  if (const mt5::ReadAhead reads = reads_for(*positions, store, server, login); !reads.symbol_info.empty())
    terminal.read_ahead(reads);

  // One symbol record and one tick per symbol and pass.
  std::map<std::string, std::optional<mt5::SymbolInfo>> infos;
  std::map<std::string, std::optional<mt5::Tick>> ticks;
  std::map<std::string, MarketMap> candle_maps;  // the candles read, per symbol and timeframe
  for (const mt5::Position& p : *positions) {
    const PositionKey key{server, login, p.ticket};
    if (store.find(key) == nullptr) continue;
    store.reconcile(key, p.volume);
    const Rules rules = *store.find(key);
    auto [info_it, fresh] = infos.try_emplace(p.symbol);
    if (fresh) info_it->second = terminal.symbol_info(p.symbol);
    auto [tick_it, new_tick] = ticks.try_emplace(p.symbol);
    if (new_tick) tick_it->second = terminal.symbol_info_tick(p.symbol);
    const std::optional<mt5::Tick>& tick = tick_it->second;
    if (!info_it->second || !tick) {
      messages.push_back("Gestion " + std::to_string(p.ticket) + " en attente: " + terminal.last_error().text);
      continue;
    }
    const mt5::SymbolInfo& info = *info_it->second;
    MarketMap& candles = candle_maps[p.symbol];
    if (rules.trailing && rules.trailing->mode != Trailing::Mode::POINTS) {
      const std::string& tf = rules.trailing->timeframe;
      if (candles.find(tf) == candles.end()) candles.emplace(tf, read_candles(terminal, p.symbol, tf));
    }
    PositionState state;
    state.ticket = p.ticket;
    state.side = p.type == mt5::POSITION_TYPE_BUY ? Side::BUY : Side::SELL;
    state.volume = p.volume;
    state.price_open = p.price_open;
    state.sl = p.sl;
    state.tp = p.tp;
    const Evaluation due = evaluate(state, rules, symbol_rules(info), MarketNow{tick->bid, tick->ask, &candles});
    for (const std::string& note : due.notes) messages.push_back(note);
    double volume = p.volume;
    for (const Action& a : due.actions) {
      mt5::TradeRequest r;
      r.symbol = p.symbol;
      r.position = p.ticket;
      r.magic = p.magic;
      r.comment = kComment;
      r.deviation = 30;
      if (a.kind == Action::Kind::MOVE_STOP) {
        r.action = mt5::TRADE_ACTION_SLTP;
        r.sl = a.sl;
        r.tp = p.tp;
      } else {
        r.action = mt5::TRADE_ACTION_DEAL;
        r.type = p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
        r.volume = a.volume;
        r.price = p.type == mt5::POSITION_TYPE_BUY ? tick->bid : tick->ask;
        r.type_filling = filling_for(info);
        // Recorded before it leaves: a crash from here on must not let a restart close a second share.
        if (a.scale_out >= 0) store.mark_pending(key, a.scale_out, volume, a.volume);
      }
      const auto sent = terminal.order_send(r);
      if (!sent) {
        messages.push_back(a.reason + ": non confirme (" + terminal.last_error().text + ")");
        break;  // the position's state is unknown now: the next pass reads it again
      }
      if (sent->retcode != mt5::TRADE_RETCODE_DONE) {
        if (a.kind != Action::Kind::MOVE_STOP && a.scale_out >= 0) store.mark_waiting(key, a.scale_out);
        messages.push_back(a.reason + ": " + refusal(*sent));
        continue;
      }
      if (a.kind != Action::Kind::MOVE_STOP) {
        if (a.scale_out >= 0) store.mark_done(key, a.scale_out);
        volume -= a.volume;
      }
      messages.push_back(a.reason);
      if (done != nullptr) done->push_back({p.ticket, a});
      if (a.kind == Action::Kind::CLOSE_ALL) break;
    }
  }
  return messages;
}

}  // namespace veltrano::manage
