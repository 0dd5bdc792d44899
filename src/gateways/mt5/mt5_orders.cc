// Order execution of MT5Gateway: level preparation, market orders, closes and SL/TP changes. Each check
// runs in a fixed order and the first refusal is the answer; the terminal's code and comment reach the
// user unchanged, so the broker's own reason is visible. Nothing is retried.
#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "common/error.h"
#include "common/format.h"
#include "common/text.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace {

constexpr int kDeviationPoints = 30;
constexpr size_t kSymbolPositionLimit = 3;
const char* const kAutoComment = "Veltrano auto trade";
const char* const kManualComment = "Veltrano manual trade";
const char* const kCloseComment = "Veltrano manual close";

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Onto the tick grid (ties to even), then to the symbol's digits (ties to even) so that the price prints
// as the broker quotes it.
double normalize_price(double price, double tick_size, int digits) {
  return round_half_even(std::nearbyint(price / tick_size) * tick_size, digits);
}

// The broker checks a buy's stop and target against the bid and a sell's against the ask: the minimum
// distance is measured from there. A level that the tick grid pulled back inside it moves one tick
// farther. The tolerance only absorbs float noise and stays below the server's own.
double keep_distance(double level, double reference, bool below, double min_distance, double tick_size,
                     double tolerance, int digits) {
  const double distance = below ? reference - level : level - reference;
  if (distance >= min_distance - tolerance) return level;
  return normalize_price(below ? level - tick_size : level + tick_size, tick_size, digits);
}

const char* const kAmbiguousSymbol = "Symbole ambigu: precisez le nom exact";

size_t utf8_length(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An order names its symbol: a query that several names contain is ambiguous ("jump" would otherwise
// trade Jump 25 Index, "75 Index" Jump 75 Index), and so is a query of digits alone or of fewer than
// three letters and digits that one name contains (" 5 " would trade Jump 25 Index). An exact match
// (after folding) always passes; a query that matches nothing goes on as given and is refused by the
// terminal.
bool ambiguous_order_symbol(const std::string& query, const MT5Gateway::SymbolMatch& match) {
  if (match.exact || match.containing == 0) return false;
  if (match.containing > 1) return true;
  const std::string wanted = compact_symbol(query);
  const bool digits_only = std::all_of(wanted.begin(), wanted.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits_only || utf8_length(wanted) < 3;
}

bool accepted_send_code(int retcode) {
  return retcode == mt5::TRADE_RETCODE_DONE || retcode == mt5::TRADE_RETCODE_PLACED ||
         retcode == mt5::TRADE_RETCODE_DONE_PARTIAL;
}

}  // namespace

std::optional<std::string> MT5Gateway::order_symbol_refusal(const std::string& query) {
  if (ambiguous_order_symbol(query, _match_symbol(query))) return std::string(kAmbiguousSymbol);
  return std::nullopt;
}

int MT5Gateway::_filling_mode(const std::string& symbol) {
  const auto info = terminal_->symbol_info(symbol);
  const int flags = info ? info->filling_mode : 0;
  if (flags & mt5::SYMBOL_FILLING_IOC) return mt5::ORDER_FILLING_IOC;
  if (flags & mt5::SYMBOL_FILLING_FOK) return mt5::ORDER_FILLING_FOK;
  return mt5::ORDER_FILLING_RETURN;
}

TradePreparation MT5Gateway::prepare_market_levels(const std::string& side_text, const std::string& symbol,
                                                   double invalidation, double reward_risk) {
  const std::string side = ascii_upper(side_text);
  const SymbolMatch match = _match_symbol(symbol);
  if (ambiguous_order_symbol(symbol, match)) throw Error(kAmbiguousSymbol);
  const std::string& name = match.name;
  const auto info = terminal_->symbol_info(name);
  const auto tick = terminal_->symbol_info_tick(name);
  const bool buy = side == "BUY";
  if ((!buy && side != "SELL") || !info || !tick) throw Error("Prix ou symbole indisponible pour preparer l'ordre");
  if (!(reward_risk >= 1.0)) throw Error("Ratio risque/rendement invalide");

  const double entry = buy ? tick->ask : tick->bid;
  const double reference = buy ? tick->bid : tick->ask;  // the price the server checks the stops against
  const double point = info->point;
  const double tick_size = info->trade_tick_size == 0.0 ? point : info->trade_tick_size;
  const int digits = info->digits;
  const double min_distance = std::max({info->trade_stops_level * point, tick_size, 2.0 * point});
  if (!(invalidation > 0)) throw Error("Niveau d'invalidation absent");

  // The stop is pushed away from a too-close invalidation, never pulled in towards the entry.
  const double stop =
      buy ? std::min(invalidation, reference - min_distance) : std::max(invalidation, reference + min_distance);
  const double risk = buy ? entry - stop : stop - entry;
  if (!(risk > 0)) throw Error("Niveau d'invalidation incoherent avec le prix actuel");
  const double target = buy ? entry + risk * reward_risk : entry - risk * reward_risk;

  // A symbol without a point or a tick size has no price grid to put the levels on.
  if (!(tick_size > 0) || !std::isfinite(tick_size)) {
    throw Error("Pas de prix du symbole indisponible: niveaux impossibles a normaliser");
  }
  const double tolerance = (point > 0 ? std::min(point, tick_size) : tick_size) * 1e-7;
  const double n_entry = normalize_price(entry, tick_size, digits);
  const double grid_stop = normalize_price(stop, tick_size, digits);
  const double n_stop = keep_distance(grid_stop, reference, buy, min_distance, tick_size, tolerance, digits);
  // A stop moved one tick farther widens the risk: the target follows the stop that is sent, so the
  // order keeps the reward/risk it was prepared with.
  const double sent_target =
      n_stop == grid_stop ? target : (buy ? entry + (entry - n_stop) * reward_risk : entry - (n_stop - entry) * reward_risk);
  const double n_target = keep_distance(normalize_price(sent_target, tick_size, digits), reference, !buy, min_distance,
                                        tick_size, tolerance, digits);
  // A level at or below zero never triggers, and a stop of 0 would even send the order without a stop.
  const bool sides_ok = n_stop > 0 && n_target > 0 &&
                        (buy ? (n_stop < n_entry && n_target > n_entry) : (n_stop > n_entry && n_target < n_entry));
  if (!sides_ok) throw Error("SL ou TP invalide apres normalisation broker");
  return TradePreparation{name, side, n_entry, n_stop, n_target};
}

Outcome MT5Gateway::place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                                 double take_profit) {
  return place_market(side, symbol, volume, stop_loss, take_profit, false);
}

std::variant<Outcome, mt5::TradeRequest> MT5Gateway::_market_request(const std::string& side,
                                                                     const std::string& symbol, double volume,
                                                                     double stop_loss, double take_profit,
                                                                     bool is_auto) {
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return Outcome{false, "Activez le bouton Algo Trading dans MT5 avant tout ordre"};
  const SymbolMatch match = _match_symbol(symbol);
  if (ambiguous_order_symbol(symbol, match)) return Outcome{false, kAmbiguousSymbol};
  const std::string& name = match.name;
  const bool buy = side == "BUY";
  // NaN or infinite figures are refused like negative ones rather than sent to the broker.
  if ((!buy && side != "SELL") || !(volume > 0) || !std::isfinite(volume) || !(stop_loss >= 0) ||
      !(take_profit >= 0) || !std::isfinite(stop_loss) || !std::isfinite(take_profit)) {
    return Outcome{false, "Parametres d'ordre invalides"};
  }
  mt5::PositionFilter on_symbol;
  on_symbol.symbol = name;
  const auto open = terminal_->positions_get(on_symbol);
  open_before_.clear();
  if (open) {
    for (const mt5::Position& p : *open) open_before_.push_back(p.identifier != 0 ? p.identifier : p.ticket);
  }
  if (open && open->size() >= kSymbolPositionLimit) {
    return Outcome{false, "Limite de 3 positions simultanees atteinte sur cet actif"};
  }
  if (!terminal_->symbol_select(name, true)) return Outcome{false, "Symbole introuvable dans MT5"};
  const auto tick = terminal_->symbol_info_tick(name);
  if (!tick) return Outcome{false, "Prix indisponible"};

  const double price = buy ? tick->ask : tick->bid;
  const bool stop_ok = stop_loss == 0.0 || (buy ? stop_loss < price : stop_loss > price);
  const bool target_ok = take_profit == 0.0 || (buy ? take_profit > price : take_profit < price);
  if (!stop_ok || !target_ok) return Outcome{false, "SL et TP incoherents avec le prix actuel"};

  // Filled in the order of the request table; a level of 0 stays 0, which the terminal reads as none.
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = name;
  request.volume = volume;
  request.type = buy ? mt5::ORDER_TYPE_BUY : mt5::ORDER_TYPE_SELL;
  request.price = price;
  request.deviation = kDeviationPoints;
  request.magic = is_auto ? AUTO_MAGIC : MANUAL_MAGIC;
  request.comment = is_auto ? kAutoComment : kManualComment;
  request.type_time = mt5::ORDER_TIME_GTC;
  request.type_filling = _filling_mode(name);
  if (stop_loss != 0.0) request.sl = stop_loss;
  if (take_profit != 0.0) request.tp = take_profit;
  return request;
}

Outcome MT5Gateway::place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                                 double take_profit, bool is_auto) {
  auto prepared = _market_request(side, symbol, volume, stop_loss, take_profit, is_auto);
  if (auto* refused = std::get_if<Outcome>(&prepared)) return *refused;
  const mt5::TradeRequest& request = std::get<mt5::TradeRequest>(prepared);
  const auto check = terminal_->order_check(request);
  if (!check) return {false, "Verification MT5 impossible: " + last_error_text()};
  // Both 0 (a real terminal's "Done" of a pre-check) and 10009 mean that the request would pass.
  if (check->retcode != 0 && check->retcode != mt5::TRADE_RETCODE_DONE) {
    return {false, "Ordre refuse au precontrole: code " + std::to_string(check->retcode) + " - " + check->comment};
  }
  UnknownOrder order{UnknownOrder::Kind::Open, request, side, clock_.now(), 0, is_auto, open_before_};
  const auto result = terminal_->order_send(request);
  if (!result) return after_lost_answer(std::move(order), "Ordre non envoye: ");

  const int64_t ticket = result->order != 0 ? result->order : result->deal;
  std::string message = side + " " + request.symbol + " " + format_g(volume) + " lot";
  if (ticket != 0) message += " - ticket " + std::to_string(ticket);
  message += " - code MT5 " + std::to_string(result->retcode) + ": " + result->comment;
  const bool accepted = accepted_send_code(result->retcode);
  // A market order opens a position under the order's ticket.
  if (accepted && result->order != 0 && (request.sl > 0 || request.tp > 0)) {
    const LevelOrigin origin = is_auto ? LevelOrigin::AutoPlan : LevelOrigin::Order;
    PositionLevels levels;
    levels.ticket = result->order;
    if (request.sl > 0) levels.stop_loss = LevelMark{request.sl, origin};
    if (request.tp > 0) levels.take_profit = LevelMark{request.tp, origin};
    record_levels(levels);
  }
  return {accepted, message};
}

Outcome MT5Gateway::close_position(int64_t ticket) {
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5"};
  mt5::PositionFilter by_ticket;
  by_ticket.ticket = ticket;
  const auto found = terminal_->positions_get(by_ticket);
  if (!found || found->empty()) return {false, "Position introuvable ou deja fermee"};
  const mt5::Position& position = found->front();
  const auto tick = terminal_->symbol_info_tick(position.symbol);
  if (!tick) return {false, "Prix actuel indisponible"};

  const bool buy = position.type == mt5::POSITION_TYPE_BUY;
  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = position.symbol;
  request.volume = position.volume;
  request.type = buy ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  request.position = position.ticket;
  request.price = buy ? tick->bid : tick->ask;
  request.deviation = kDeviationPoints;
  // Closing deals carry the automatic number whoever opened the position.
  request.magic = AUTO_MAGIC;
  request.comment = kCloseComment;
  request.type_time = mt5::ORDER_TIME_GTC;
  request.type_filling = _filling_mode(position.symbol);

  UnknownOrder order{UnknownOrder::Kind::Close, request, buy ? "BUY" : "SELL", clock_.now(), 0, false, {}};
  const auto result = terminal_->order_send(request);
  if (!result) return after_lost_answer(std::move(order), "Ordre non envoye: ");
  // Only a completed close counts: a placed or partial close leaves the position open.
  return {result->retcode == mt5::TRADE_RETCODE_DONE,
          "Code MT5: " + std::to_string(result->retcode) + " - " + result->comment};
}

Outcome MT5Gateway::modify_position(int64_t ticket, double stop_loss, double take_profit) {
  const auto term = terminal_->terminal_info();
  if (term && !term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5 pour modifier le SL / TP"};
  mt5::PositionFilter by_ticket;
  by_ticket.ticket = ticket;
  const auto found = terminal_->positions_get(by_ticket);
  if (!found || found->empty()) return {false, "Position introuvable ou deja fermee"};
  const mt5::Position& position = found->front();

  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_SLTP;
  request.position = ticket;
  request.symbol = position.symbol;
  request.sl = stop_loss > 0 ? stop_loss : position.sl;
  request.tp = take_profit > 0 ? take_profit : position.tp;

  UnknownOrder order{UnknownOrder::Kind::Modify, request, position.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL",
                     clock_.now(), 0, false, {}};
  const auto result = terminal_->order_send(request);
  if (!result) return after_lost_answer(std::move(order), "Modification non envoyee: ");
  const bool done = result->retcode == mt5::TRADE_RETCODE_DONE;
  if (done && (stop_loss > 0 || take_profit > 0)) {
    // Only the levels given change hands; a 0 kept the level and its origin.
    PositionLevels levels;
    levels.ticket = ticket;
    if (stop_loss > 0) levels.stop_loss = LevelMark{request.sl, LevelOrigin::User};
    if (take_profit > 0) levels.take_profit = LevelMark{request.tp, LevelOrigin::User};
    record_levels(levels);
  }
  return {done, "SL / TP modifies - Code MT5: " + std::to_string(result->retcode) + " - " + result->comment};
}

}  // namespace veltrano
