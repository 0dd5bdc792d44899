// The order ticket's reads of MT5Gateway: a symbol's quote and rules, the pre-check of a market order
// without sending it, older bars for the chart, and the raw deal history. Nothing here sends an order.
//
// check_market runs place_market's own checks and builds its request with the same code
// (_market_request), then asks the terminal's order_check on that very request: a preview that passes is
// an order that passes the same checks a moment later, prices permitting.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
// Named, so that its constants stay apart from mt5_orders.cc's in a unity build.
namespace mt5_cockpit {

constexpr size_t kHistoryBarCap = 200000;  // the furthest back one page of history looks

int history_timeframe(const std::string& code) {
  static const std::pair<const char*, int> table[] = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1},
  };
  for (const auto& [name, frame] : table) {
    if (code == name) return frame;
  }
  throw Error("Unite de temps invalide: M1, M5, M15, M30, H1, H4 ou D1 attendu");
}

Json bar_json(const mt5::Rate& r) {
  Json bar = Json::object();
  bar["time"] = static_cast<double>(r.time);
  bar["open"] = r.open;
  bar["high"] = r.high;
  bar["low"] = r.low;
  bar["close"] = r.close;
  bar["volume"] = static_cast<double>(r.tick_volume);
  return bar;
}

}  // namespace mt5_cockpit


SymbolQuote MT5Gateway::symbol_quote(const std::string& symbol) {
  const std::string name = resolve_symbol(symbol);
  // The ticket asks for its quote after every refresh: through the link its reads go as one batch.
  struct Reads {
    mt5::MT5Terminal& terminal;
    ~Reads() { terminal.end_reads(); }
  } reads{*terminal_};
  terminal_->begin_reads();
  if (terminal_->reads_ahead()) {
    mt5::ReadAhead ahead;
    ahead.terminal = true;
    ahead.select = ahead.symbol_info = ahead.ticks = ahead.sessions = {name};
    terminal_->read_ahead(ahead);
  }
  if (!terminal_->symbol_select(name, true)) throw Error("Symbole introuvable dans MT5");
  const auto info = terminal_->symbol_info(name);
  if (!info) throw Error("Symbole introuvable dans MT5");
  const auto tick = terminal_->symbol_info_tick(name);
  if (!tick || (tick->bid <= 0.0 && tick->ask <= 0.0)) throw Error("Prix indisponible");
  const auto term = terminal_->terminal_info();
  SymbolQuote quote;
  quote.symbol = name;
  quote.bid = tick->bid;
  quote.ask = tick->ask;
  quote.digits = info->digits;
  quote.point = info->point;
  quote.tick_size = info->trade_tick_size > 0.0 ? info->trade_tick_size : info->point;
  quote.tick_value = info->trade_tick_value;
  quote.volume_min = info->volume_min;
  quote.volume_step = info->volume_step;
  quote.volume_max = info->volume_max;
  quote.stops_level = info->trade_stops_level;
  quote.trade_mode = info->trade_mode;
  quote.time = tick->time;
  // No terminal record lets orders through in place_market, so the ticket says the same.
  quote.algo_trading = !term || term->trade_allowed;
  if (const auto session = terminal_->symbol_session(name)) {
    quote.market_open = session->open;
    if (!session->open) quote.next_open = session->next_open;
  }
  return quote;
}

MarketCheck MT5Gateway::check_market(const std::string& side, const std::string& symbol, double volume,
                                     double stop_loss, double take_profit) {
  MarketCheck out;
  auto prepared = _market_request(side, symbol, volume, stop_loss, take_profit, /*is_auto=*/false);
  if (auto* refused = std::get_if<Outcome>(&prepared)) {
    out.refusal = refused->message;
    return out;
  }
  const mt5::TradeRequest& request = std::get<mt5::TradeRequest>(prepared);
  const auto check = terminal_->order_check(request);
  if (!check) {
    out.refusal = "Verification MT5 impossible: " + last_error_text();
    return out;
  }
  out.answered = true;
  out.code = check->retcode;
  out.comment = check->comment;
  out.equity = check->equity;
  out.margin = check->margin;
  out.margin_free = check->margin_free;
  out.margin_level = check->margin_level;
  return out;
}

ChartHistory MT5Gateway::chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                                       int count) {
  const int frame = mt5_cockpit::history_timeframe(timeframe);
  ChartHistory out;
  const std::string name = resolve_symbol(symbol);
  if (count < 1 || !terminal_->symbol_select(name, true)) return out;
  // The terminal counts bars back from the newest, so the window grows until it reaches `count` bars
  // older than `before` or the start of the history. Once the window reaches `before`, the number of
  // newer bars is known and one more request is enough.
  size_t window = static_cast<size_t>(count) + 1;
  while (true) {
    const auto rates = terminal_->copy_rates_from_pos(name, frame, 0, static_cast<int>(window));
    if (!rates) return out;
    const auto first_newer =
        before <= 0 ? rates->end()
                    : std::lower_bound(rates->begin(), rates->end(), before,
                                       [](const mt5::Rate& r, int64_t t) { return r.time < t; });
    const size_t older = static_cast<size_t>(first_newer - rates->begin());
    const bool exhausted = rates->size() < window;
    if (older > static_cast<size_t>(count) || exhausted || window >= mt5_cockpit::kHistoryBarCap) {
      const size_t take = std::min(older, static_cast<size_t>(count));
      for (auto it = first_newer - static_cast<std::ptrdiff_t>(take); it != first_newer; ++it) {
        out.candles.push_back(mt5_cockpit::bar_json(*it));
      }
      out.complete = exhausted && older <= static_cast<size_t>(count);
      return out;
    }
    const size_t newer = rates->size() - older;
    window = older > 0 ? newer + static_cast<size_t>(count) + 1 : window * 2;
    window = std::min(window, mt5_cockpit::kHistoryBarCap);
  }
}

std::vector<DealRecord> MT5Gateway::deal_history(double from, double to) {
  // A failed read is an empty list here, as the risk guard reads it.
  std::optional<std::vector<DealRecord>> deals = deal_history_read(from, to);
  return deals ? std::move(*deals) : std::vector<DealRecord>{};
}

AccountFacts MT5Gateway::account_facts() {
  const auto account = terminal_->account_info();
  if (!account) throw Error("Compte MT5 deconnecte");
  const auto term = terminal_->terminal_info();
  AccountFacts facts;
  facts.trade_mode = account->trade_mode;
  facts.algo_trading = !term || term->trade_allowed;
  facts.balance = account->balance;
  facts.equity = account->equity;
  facts.margin = account->margin;
  facts.margin_free = account->margin_free;
  facts.margin_level = account->margin_level;
  return facts;
}

}  // namespace veltrano
