// The MQL4 built-ins over an MT5Terminal: an MT4 market order is the market's position of the same ticket.
#include "runtime/mql4.h"

namespace veltrano::mql::mql4 {

Terminal::Terminal(mt5::MT5Terminal& market, TerminalOptions options)
    : Environment(Environment::Options{options.clock, options.files, options.common, options.echo}),
      market_(market),
      options_(std::move(options)) {}

std::optional<int> Terminal::take_close_error() {
  if (close_errors_.empty()) return std::nullopt;
  const int error = close_errors_.front();
  close_errors_.pop_front();
  return error;
}

Program::Program(Terminal& terminal) : ProgramBase(terminal), terminal_(terminal) {
  if (const auto info = terminal.market().symbol_info(terminal.options().chart_symbol)) Digits = info->digits;
}

bool Program::IsTradeAllowed() {
  const auto t = terminal_.market().terminal_info();
  return t && t->trade_allowed && !t->tradeapi_disabled;
}

bool Program::RefreshRates() {
  series_.clear();
  return true;
}

int Program::AccountNumber() {
  const auto a = terminal_.market().account_info();
  return a ? static_cast<int>(a->login) : 0;
}

String Program::AccountServer() {
  const auto a = terminal_.market().account_info();
  return a ? String::from_utf8(a->server) : String();
}

double Program::AccountBalance() {
  const auto a = terminal_.market().account_info();
  return a ? a->balance : 0;
}

double Program::AccountEquity() {
  const auto a = terminal_.market().account_info();
  return a ? a->equity : 0;
}

double Program::AccountFreeMargin() {
  const auto a = terminal_.market().account_info();
  return a ? a->margin_free : 0;
}

int Program::OrdersTotal() {
  const auto all = terminal_.market().positions_get();
  return all ? static_cast<int>(all->size()) : 0;
}

bool Program::OrderSelect(int index, int select, int pool) {
  if (pool != MODE_TRADES) return false;
  if (select == SELECT_BY_POS) {
    const auto all = terminal_.market().positions_get();
    if (!all || index < 0 || index >= static_cast<int>(all->size())) return false;
    selected_ = (*all)[static_cast<size_t>(index)];
    return true;
  }
  mt5::PositionFilter filter;
  filter.ticket = index;
  const auto found = terminal_.market().positions_get(filter);
  if (!found || found->empty()) {
    SetError(ERR_INVALID_TICKET);
    return false;
  }
  selected_ = found->front();
  return true;
}

bool Program::OrderClose(int ticket, double lots, double price, int slippage, color) {
  if (const auto error = terminal_.take_close_error()) {
    SetError(*error);
    return false;
  }
  mt5::PositionFilter filter;
  filter.ticket = ticket;
  const auto found = terminal_.market().positions_get(filter);
  if (!found || found->empty()) {
    SetError(ERR_INVALID_TICKET);
    return false;
  }
  const mt5::Position& p = found->front();
  const auto info = terminal_.market().symbol_info(p.symbol);
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = p.symbol;
  request.volume = lots;
  request.type = p.type == mt5::POSITION_TYPE_BUY ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  request.price = price;
  request.deviation = slippage;
  request.magic = p.magic;
  request.position = ticket;
  request.type_filling = info && (info->filling_mode & mt5::SYMBOL_FILLING_IOC) ? mt5::ORDER_FILLING_IOC
                         : info && (info->filling_mode & mt5::SYMBOL_FILLING_FOK) ? mt5::ORDER_FILLING_FOK
                                                                                   : mt5::ORDER_FILLING_RETURN;
  const auto sent = terminal_.market().order_send(request);
  if (!sent || sent->retcode != mt5::TRADE_RETCODE_DONE) {
    SetError(sent && sent->retcode == mt5::TRADE_RETCODE_REQUOTE ? ERR_REQUOTE : ERR_TRADE_DISABLED);
    return false;
  }
  return true;
}

double Program::MarketInfo(const String& symbol, int type) {
  const std::string name = symbol.utf8();
  if (type == MODE_BID || type == MODE_ASK) {
    const auto tick = terminal_.market().symbol_info_tick(name);
    if (!tick) return 0;
    return type == MODE_BID ? tick->bid : tick->ask;
  }
  const auto info = terminal_.market().symbol_info(name);
  if (!info) return 0;
  switch (type) {
    case MODE_POINT: return info->point;
    case MODE_DIGITS: return info->digits;
    case MODE_LOTSTEP: return info->volume_step;
    case MODE_MINLOT: return info->volume_min;
  }
  return 0;
}

const std::vector<mt5::Rate>& Program::series(const String& symbol, int timeframe) {
  const auto key = std::make_pair(symbol.utf8(), timeframe);
  auto it = series_.find(key);
  if (it == series_.end()) {
    // The chart's history: the terminal keeps a few thousand bars; 1000 is plenty for the bridge.
    auto bars = terminal_.market().copy_rates_from_pos(key.first, timeframe, 0, 1000);
    it = series_.emplace(key, bars ? *bars : std::vector<mt5::Rate>{}).first;
  }
  return it->second;
}

int Program::iBars(const String& symbol, int timeframe) { return static_cast<int>(series(symbol, timeframe).size()); }

double Program::iClose(const String& symbol, int timeframe, int shift) {
  const auto& bars = series(symbol, timeframe);
  if (shift < 0 || shift >= static_cast<int>(bars.size())) return 0;
  return bars[bars.size() - 1 - static_cast<size_t>(shift)].close;
}

String Program::StringTrimRight(const String& text) const {
  std::u16string units = text.units();
  while (!units.empty() && (units.back() == u' ' || units.back() == u'\t' || units.back() == u'\r' || units.back() == u'\n')) {
    units.pop_back();
  }
  return String(std::move(units));
}

}  // namespace veltrano::mql::mql4
