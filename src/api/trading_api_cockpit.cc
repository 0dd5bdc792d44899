// TradingApi: what the order ticket, the chart, the budget meters and the trade history read. Every
// operation here only reads; none sends an order. They answer `ok` false with "Compte deconnecte"
// without a gateway, and with "Disponible sur MT5 uniquement" where the MT4 bridge has nothing to serve.
#include "api/trading_api.h"

#include "api/account_guard.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "api/payload.h"
#include "common/error.h"
#include "common/format.h"
#include "gateways/cockpit.h"
#include "gateways/mt5/emergency_stop.h"
#include "gateways/mt5/terminal.h"
#include "market_analysis/indicators.h"

namespace veltrano {
namespace {

constexpr double kMarginLevelFloor = 200.0;  // the risk guard's floor
constexpr int kMaxHistoryBars = 1000;
const char* const kMt5Only = "Disponible sur MT5 uniquement";

std::string cockpit_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

double cockpit_round(double value, int decimals) { return round_half_even(value, decimals); }

// The emergency stop of a protection pass lands 1.25 times the larger of the stops level and 10 points
// from the price.
double emergency_points(const SymbolQuote& q) { return 1.25 * std::max(static_cast<double>(q.stops_level), 10.0); }

// The smallest stop distance of level preparation: the stops level, one tick or 2 points.
double stop_distance(const SymbolQuote& q) {
  return std::max({q.stops_level * q.point, q.tick_size, 2.0 * q.point});
}

Json quote_json(const SymbolQuote& q) {
  const double distance = stop_distance(q);
  Json out = Json::object();
  out["symbol"] = q.symbol;
  out["bid"] = q.bid;
  out["ask"] = q.ask;
  out["spread"] = cockpit_round(q.ask - q.bid, q.digits);
  out["spread_points"] = q.point > 0.0 ? std::round((q.ask - q.bid) / q.point) : 0.0;
  out["digits"] = q.digits;
  out["point"] = q.point;
  out["tick_size"] = q.tick_size;
  out["tick_value"] = q.tick_value;
  out["volume_min"] = q.volume_min;
  out["volume_step"] = q.volume_step;
  out["volume_max"] = q.volume_max;
  out["stops_level_points"] = q.stops_level;
  out["stop_distance"] = cockpit_round(distance, q.digits);
  out["stop_distance_points"] = q.point > 0.0 ? cockpit_round(distance / q.point, 1) : 0.0;
  out["emergency_stop_points"] = emergency_points(q);
  out["symbol_trade_mode"] = q.trade_mode;
  out["algo_trading"] = q.algo_trading;
  out["time"] = q.time;
  out["market_open"] = q.market_open ? Json(*q.market_open) : Json(nullptr);
  out["next_open"] = q.next_open ? Json(*q.next_open) : Json(nullptr);
  return out;
}

// The rule behind a pre-check code, in the words a trader uses.
std::string check_refusal(const MarketCheck& check, const SymbolQuote& q) {
  switch (check.code) {
    case mt5::TRADE_RETCODE_INVALID_VOLUME:
      return "Volume refuse par le broker: minimum " + format_g(q.volume_min) + ", pas " + format_g(q.volume_step) +
             ", maximum " + format_g(q.volume_max) + " lot";
    case mt5::TRADE_RETCODE_INVALID_STOPS:
      return "Stop ou objectif trop proche du prix: distance minimale " + format_g(std::max(q.stops_level, 0)) +
             " points";
    case mt5::TRADE_RETCODE_NO_MONEY:
      return "Marge libre insuffisante pour ce volume";
    case mt5::TRADE_RETCODE_TRADE_DISABLED:
      return "Trading desactive sur ce symbole";
    case mt5::TRADE_RETCODE_MARKET_CLOSED:
      return "Marche ferme";
    case mt5::TRADE_RETCODE_PRICE_OFF:
      return "Aucune cotation pour ce symbole";
    case mt5::TRADE_RETCODE_SERVER_DISABLES_AT:
      return "Trading automatique desactive par le serveur";
    case mt5::TRADE_RETCODE_CLIENT_DISABLES_AT:
      return "Activez le bouton Algo Trading dans MT5 avant tout ordre";
    case mt5::TRADE_RETCODE_INVALID_FILL:
      return "Mode de remplissage refuse par le broker";
    case mt5::TRADE_RETCODE_CONNECTION:
      return "Pas de connexion au serveur de trading";
    case mt5::TRADE_RETCODE_LIMIT_VOLUME:
      return "Limite de volume du symbole atteinte";
    case mt5::TRADE_RETCODE_LIMIT_POSITIONS:
      return "Limite de positions du compte atteinte";
    case 10042:
      return "Ce symbole n'accepte que les achats";
    case 10043:
      return "Ce symbole n'accepte que les ventes";
    case 10044:
      return "Ce symbole n'accepte que la cloture des positions";
    default:
      return "Ordre refuse au precontrole: code " + std::to_string(check.code) + " - " + check.comment;
  }
}

// A volume on the broker's step and bounds, with normalize_volume's tolerance of 1e-9 step.
double fitted_volume(double volume, const SymbolQuote& q) {
  if (!(volume > 0.0) || !(q.volume_step > 0.0)) return volume;
  const double steps = std::floor((volume + q.volume_step * 1e-9) / q.volume_step);
  double fitted = steps * q.volume_step;
  if (q.volume_max > 0.0) fitted = std::min(fitted, q.volume_max);
  return cockpit_round(fitted, 8);
}

// Which of the broker's volume rules a typed volume breaks, and the valid volumes nearest to it (one
// below and one above where both exist), so that the ticket offers a choice rather than a silent cut.
Json volume_rule(double volume, const SymbolQuote& q) {
  Json out = Json{{"valid", true}, {"rule", nullptr}, {"nearest", Json::array()}};
  if (!(volume > 0.0) || !std::isfinite(volume) || !(q.volume_step > 0.0)) return out;
  const double step = q.volume_step;
  auto on_step = [&](double steps) { return cockpit_round(steps * step, 8); };
  if (q.volume_max > 0.0 && volume > q.volume_max * (1.0 + 1e-12)) {
    out["rule"] = "maximum";
    out["nearest"].push_back(fitted_volume(q.volume_max, q));
  } else if (volume < q.volume_min * (1.0 - 1e-12)) {
    out["rule"] = "minimum";
    out["nearest"].push_back(q.volume_min);
  } else {
    const double below = std::floor((volume + step * 1e-9) / step);
    if (std::fabs(on_step(below) - volume) <= step * 1e-9) return out;
    out["rule"] = "step";
    if (on_step(below) >= q.volume_min) out["nearest"].push_back(on_step(below));
    if (q.volume_max <= 0.0 || on_step(below + 1) <= q.volume_max) out["nearest"].push_back(on_step(below + 1));
  }
  out["valid"] = false;
  return out;
}

enum class LevelUnit { price, points, money };

std::optional<LevelUnit> level_unit(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return LevelUnit::price;
  if (!it->is_string()) return std::nullopt;
  const std::string unit = it->get<std::string>();
  if (unit == "price") return LevelUnit::price;
  if (unit == "points") return LevelUnit::points;
  if (unit == "money") return LevelUnit::money;
  return std::nullopt;
}

double request_real(const Json& request, const char* key, std::optional<double> fallback) {
  auto it = request.find(key);
  const std::string where = std::string("Argument '") + key + "' de order_preview";
  if (it == request.end() || it->is_null()) {
    if (fallback) return *fallback;
    throw Error(where + " manquant");
  }
  return json_real(*it, where);
}

std::string request_text(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) {
    throw Error(std::string("Argument '") + key + "' de order_preview invalide: un texte est attendu");
  }
  return it->get<std::string>();
}

// One level of the ticket as a price on the tick grid. `away` is -1 when the level lies below the
// entry (a buy's stop, a sell's target), +1 above. A money amount rounds the distance down to whole
// ticks, so that the money at risk never exceeds what was typed. Negative or non-finite values pass
// through for place_market's own check to refuse.
double level_price(double value, LevelUnit unit, int away, double entry, double volume, const SymbolQuote& q) {
  if (value == 0.0 || !(value > 0.0) || !std::isfinite(value)) return value;
  auto grid = [&q](double price) { return cockpit_round(std::nearbyint(price / q.tick_size) * q.tick_size, q.digits); };
  switch (unit) {
    case LevelUnit::price:
      return grid(value);
    case LevelUnit::points:
      return grid(entry + away * value * q.point);
    case LevelUnit::money: {
      const double per_tick = q.tick_value * volume;
      const double ticks = per_tick > 0.0 ? std::floor(value / per_tick + 1e-9) : 0.0;
      return grid(entry + away * ticks * q.tick_size);
    }
  }
  return value;
}

Json cockpit_nullable(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

Json budget_meter(std::optional<double> limit, std::optional<double> used, std::optional<double> left, bool fired,
           const std::string& reason) {
  return Json{{"limit", cockpit_nullable(limit)}, {"used", cockpit_nullable(used)}, {"left", cockpit_nullable(left)},
              {"fired", fired},           {"reason", fired ? reason : std::string()}};
}

std::string cockpit_currency(const Json& account) {
  auto it = account.find("currency");
  return it != account.end() && it->is_string() ? it->get<std::string>() : "USD";
}

}  // namespace

Json TradingApi::symbol_quote(const std::string& symbol) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::symbol_quote)) return refused_answer(kMt5Only);
  // One refresh of the terminal: the symbol list read for the check below serves the quote too.
  const ReadScope reads(*gateway, nullptr);
  // A ticket never shows the prices of a symbol that an order on the same text would refuse.
  if (auto ambiguous = gateway->order_symbol_refusal(symbol)) return refused_answer(*ambiguous);
  try {
    Json out = Json{{"ok", true}};
    out.update(quote_json(gateway->symbol_quote(symbol)));
    return out;
  } catch (const Error& refused) {
    return refused_answer(refused.what());
  }
}

Json TradingApi::order_preview(const Json& request) {
  std::lock_guard guard(lock);
  return _order_preview_locked(request);
}

Json TradingApi::_order_preview_locked(const Json& request) {
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::check_market) ||
      !gateway->offers(Mt5Operation::symbol_quote)) {
    return refused_answer(kMt5Only);
  }
  const std::string side = cockpit_upper(request_text(request, "side"));
  const std::string symbol = request_text(request, "symbol");
  const double volume = request_real(request, "volume", std::nullopt);
  const double stop_value = request_real(request, "stop_loss", 0.0);
  const double target_value = request_real(request, "take_profit", 0.0);
  if (side != "BUY" && side != "SELL") return refused_answer("Sens d'ordre invalide: BUY ou SELL attendu");
  const auto stop_unit = level_unit(request, "stop_unit");
  const auto target_unit = level_unit(request, "target_unit");
  if (!stop_unit || !target_unit) return refused_answer("Unite de niveau invalide: price, points ou money attendu");

  if (auto ambiguous = gateway->order_symbol_refusal(symbol)) return refused_answer(*ambiguous);
  SymbolQuote q;
  try {
    q = gateway->symbol_quote(symbol);
  } catch (const Error& refused) {
    return refused_answer(refused.what());
  }
  if (!(q.tick_size > 0.0) || !(q.point > 0.0)) return refused_answer("Prix ou symbole indisponible pour preparer l'ordre");
  const AccountFacts account = gateway->account_facts();
  const std::string currency = cockpit_currency(gateway->account_metadata());

  const bool buy = side == "BUY";
  const double entry = buy ? q.ask : q.bid;
  const double lots = fitted_volume(volume, q);
  const double stop = level_price(stop_value, *stop_unit, buy ? -1 : 1, entry, lots, q);
  const double target = level_price(target_value, *target_unit, buy ? 1 : -1, entry, lots, q);

  std::string message = "Ordre accepte au precontrole MT5";
  bool allowed = true;
  std::optional<MarketCheck> check;
  if (volume > 0.0 && std::isfinite(volume) && (lots < q.volume_min || !(lots > 0.0))) {
    allowed = false;
    message = "Volume inferieur au minimum du broker: " + format_g(q.volume_min) + " lot";
  } else {
    check = gateway->check_market(side, q.symbol, lots, stop, target);
    if (!check->refusal.empty()) {
      allowed = false;
      message = check->refusal;
    } else if (check->code != 0 && check->code != mt5::TRADE_RETCODE_DONE) {
      allowed = false;
      message = check_refusal(*check, q);
    }
  }
  const bool answered = check && check->refusal.empty() && check->answered;
  // A refused pre-check's account figures describe no order that could exist.
  const bool figures = answered && allowed;

  const double stop_distance_price = stop > 0.0 ? std::fabs(entry - stop) : 0.0;
  const double target_distance_price = target > 0.0 ? std::fabs(target - entry) : 0.0;
  auto money = [&](double distance) { return cockpit_round(distance / q.tick_size * q.tick_value * lots, 2); };
  std::optional<double> risk_money;
  std::optional<double> risk_percent;
  std::optional<double> reward_money;
  std::optional<double> reward_risk;
  if (stop > 0.0) {
    risk_money = money(stop_distance_price);
    if (account.equity > 0.0) risk_percent = cockpit_round(*risk_money / account.equity * 100.0, 4);
  }
  // A level on the wrong side of the price is named with its side; a target there promises no gain.
  const bool stop_wrong = stop > 0.0 && (buy ? stop >= entry : stop <= entry);
  const bool target_wrong = target > 0.0 && (buy ? target <= entry : target >= entry);
  if (target > 0.0 && !target_wrong) reward_money = money(target_distance_price);
  if (stop_distance_price > 0.0 && target_distance_price > 0.0 && !stop_wrong && !target_wrong) {
    reward_risk = cockpit_round(target_distance_price / stop_distance_price, 2);
  }

  // Without a stop, the protection pass adds the emergency stop at its next refresh: the same level,
  // computed by the same function, from the price the position would close at.
  Json emergency = nullptr;
  if (stop == 0.0) {
    const double close_price = buy ? q.bid : q.ask;
    const double level = emergency_stop_price(buy, close_price, q.stops_level, q.point, q.tick_size, q.digits);
    const double points = cockpit_round(std::fabs(close_price - level) / q.point, 1);
    emergency = Json{{"price", level},
                     {"points", points},
                     {"entry_points", cockpit_round(std::fabs(entry - level) / q.point, 1)},
                     {"risk_money", money(std::fabs(entry - level))},
                     {"atr_m1", nullptr},
                     {"atr_multiple", nullptr}};
    // How soon it may be reached: the distance in true ranges of the last M1 bars.
    const Json bars = gateway->chart_candles(q.symbol, "M1", 15);
    if (bars.is_array() && bars.size() == 15) {
      std::vector<double> high, low, close;
      for (const Json& bar : bars) {
        high.push_back(bar.value("high", 0.0));
        low.push_back(bar.value("low", 0.0));
        close.push_back(bar.value("close", 0.0));
      }
      const double range = atr(PriceColumns{high, low, close}, 14);
      if (range > 0.0) {
        emergency["atr_m1"] = cockpit_round(range, q.digits);
        emergency["atr_multiple"] = cockpit_round(std::fabs(entry - level) / range, 1);
      }
    }
  }

  Json warnings = Json::array();
  if (stop == 0.0) {
    warnings.push_back("Aucun stop: un stop d'urgence sera place a " + format_g(emergency["points"].get<double>()) +
                       " points");
  }
  if (risk_percent && config && *risk_percent > config->max_risk_percent()) {
    warnings.push_back("Risque " + format_g(cockpit_round(*risk_percent, 2)) + "% superieur au risque configure " +
                       format_g(config->max_risk_percent()) + "%");
  }
  auto wrong_side = [&](const char* name, double level, bool below_wanted) {
    return std::string(name) + " " + format_repr(level) + (below_wanted ? " au-dessus" : " en dessous") +
           " du prix " + format_repr(entry) + ": pour un " + side + " il doit etre " +
           (below_wanted ? "en dessous" : "au-dessus");
  };
  Json wrong = Json::array();
  if (stop_wrong) {
    warnings.push_back(wrong_side("Stop loss", stop, buy));
    wrong.push_back("stop_loss");
  }
  if (target_wrong) {
    warnings.push_back(wrong_side("Take profit", target, !buy));
    wrong.push_back("take_profit");
  }
  // The money-management stops bind AUTO only: a manual order is told, not blocked.
  if (config) {
    const Outcome guard_answer = _risk_guard_locked();
    if (!guard_answer.ok) {
      warnings.push_back(guard_answer.message == "Limite de perte journaliere atteinte"
                             ? std::string("la limite de perte journaliere d'AUTO est atteinte; cet ordre manuel "
                                           "n'est pas bloque")
                             : "AUTO en pause (" + guard_answer.message + "); cet ordre manuel n'est pas bloque");
    }
  }
  // The account guard binds manual orders too when the user chose so: its margin before the limit meets
  // the order's risk, and a halt that refuses manual orders refuses this one.
  Json guard_view = nullptr;
  if (guard_->enabled()) {
    const GuardOrderCheck g = guard_->check_order(*gateway, risk_money, currency);
    if (!g.message.empty()) warnings.push_back(g.message);
    if (g.refused && allowed) {
      allowed = false;
      message = g.message;
    }
    guard_view = Json{{"message", g.message}, {"refused", g.refused}, {"figures", g.figures}};
  }
  _news_preview_locked(q.symbol, allowed, message, warnings);
  const Json rule = volume_rule(volume, q);
  if (volume > 0.0 && lots >= q.volume_min && lots > 0.0 && lots != volume) {
    warnings.push_back(std::string("Volume ajuste au ") + (rule["rule"] == "maximum" ? "maximum" : "pas") +
                       " du broker: " + format_g(lots) + " lot");
  }

  Json out = Json::object();
  out["ok"] = true;
  out["allowed"] = allowed;
  out["message"] = message;
  out["warnings"] = std::move(warnings);
  out["side"] = side;
  out["symbol"] = q.symbol;
  out["volume_requested"] = volume;
  out["volume"] = lots;
  out["entry"] = entry;
  out["stop_loss"] = stop;
  out["take_profit"] = target;
  out["stop_points"] = cockpit_round(stop_distance_price / q.point, 1);
  out["target_points"] = cockpit_round(target_distance_price / q.point, 1);
  out["risk_money"] = cockpit_nullable(risk_money);
  out["risk_percent"] = cockpit_nullable(risk_percent);
  out["reward_money"] = cockpit_nullable(reward_money);
  out["reward_risk"] = cockpit_nullable(reward_risk);
  out["equity"] = account.equity;
  out["currency"] = currency;
  out["margin"] = figures ? Json(cockpit_round(check->margin - account.margin, 2)) : Json(nullptr);
  out["margin_free_after"] = figures ? Json(check->margin_free) : Json(nullptr);
  out["margin_level_after"] = figures ? Json(check->margin_level) : Json(nullptr);
  out["check_code"] = answered ? Json(check->code) : Json(nullptr);
  out["check_comment"] = answered ? Json(check->comment) : Json(nullptr);
  out["quote"] = quote_json(q);
  out["volume_rule"] = rule;
  out["wrong_side"] = std::move(wrong);
  out["emergency_stop"] = std::move(emergency);
  if (!guard_view.is_null()) out["guard"] = std::move(guard_view);
  return out;
}

Json TradingApi::_place_checked_locked(const std::string& side, const std::string& symbol, double volume,
                                       double stop_value, double target_value, const std::string& stop_unit,
                                       const std::string& target_unit, const Json& previewed) {
  auto refuse = [&](const std::string& message) {
    _event("ORDRE", "Ordre manuel " + side + " " + symbol + " " + format_g(volume) + " lot refuse: " + message);
    return refused_answer(message);
  };
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::check_market) ||
      !gateway->offers(Mt5Operation::symbol_quote)) {
    return refuse(kMt5Only);
  }
  // The levels from the newest tick, checked as the preview checks them, just before the order leaves.
  const Json request = Json{{"side", side},           {"symbol", symbol},         {"volume", volume},
                            {"stop_loss", stop_value}, {"stop_unit", stop_unit},   {"take_profit", target_value},
                            {"target_unit", target_unit}};
  const Json now = _order_preview_locked(request);
  if (!now.value("ok", false)) return refuse(now.value("message", std::string()));
  if (previewed.is_object()) {
    const auto then_risk = previewed.find("risk_money");
    const bool had_risk = then_risk != previewed.end() && then_risk->is_number();
    const bool has_risk = now["risk_money"].is_number();
    bool moved = previewed.value("allowed", true) != now["allowed"].get<bool>() || had_risk != has_risk;
    if (had_risk && has_risk) {
      const double before = then_risk->get<double>();
      moved = moved || std::fabs(now["risk_money"].get<double>() - before) > 0.10 * std::fabs(before);
    }
    if (moved) {
      const std::string message = "Le prix a bouge depuis l'apercu: confirmez les nouveaux chiffres";
      _event("ORDRE", "Ordre manuel " + side + " " + symbol + " " + format_g(volume) + " lot non envoye: " + message);
      Json out = refused_answer(message);
      out["requote"] = true;
      out["preview"] = now;
      return out;
    }
  }
  if (!now["allowed"].get<bool>()) return refuse(now["message"].get<std::string>());

  const double anchor = now["entry"].get<double>();
  const double stop = now["stop_loss"].get<double>();
  const double target = now["take_profit"].get<double>();
  const Outcome sent = gateway->place_market(side, symbol, volume, stop, target);
  Json out = Json{{"ok", sent.ok}, {"message", sent.message}};
  out["entry"] = anchor;
  out["stop_loss"] = stop;
  out["take_profit"] = target;
  out["fill"] = nullptr;
  out["corrected"] = false;
  std::string journal = sent.message;

  // A fill more than one tick away from the tick the levels came from moves the relative levels with it:
  // the distance or the money typed holds from the fill, not from a price nobody traded at.
  const auto unit_stop = level_unit(request, "stop_unit");
  const auto unit_target = level_unit(request, "target_unit");
  const bool relative = *unit_stop != LevelUnit::price || *unit_target != LevelUnit::price;
  const std::string marker = " - ticket ";
  const size_t at = sent.message.find(marker);
  if (sent.ok && relative && at != std::string::npos) {
    const int64_t ticket = std::atoll(sent.message.c_str() + at + marker.size());
    const Json& qj = now["quote"];
    SymbolQuote q;
    q.symbol = qj["symbol"].get<std::string>();
    q.digits = qj["digits"].get<int>();
    q.point = qj["point"].get<double>();
    q.tick_size = qj["tick_size"].get<double>();
    q.tick_value = qj["tick_value"].get<double>();
    for (const PositionView& p : gateway->snapshot().positions) {
      if (p.ticket != ticket) continue;
      out["fill"] = p.entry;
      if (std::fabs(p.entry - anchor) <= q.tick_size * (1.0 + 1e-6)) break;
      const bool buy = side == "BUY";
      const double lots = now["volume"].get<double>();
      const double new_stop =
          *unit_stop == LevelUnit::price ? stop : level_price(stop_value, *unit_stop, buy ? -1 : 1, p.entry, lots, q);
      const double new_target = *unit_target == LevelUnit::price
                                    ? target
                                    : level_price(target_value, *unit_target, buy ? 1 : -1, p.entry, lots, q);
      if (new_stop == stop && new_target == target) break;
      const Outcome changed = gateway->modify_position(ticket, new_stop, new_target);
      out["corrected"] = changed.ok;
      if (changed.ok) {
        out["stop_loss"] = new_stop;
        out["take_profit"] = new_target;
        out["message"] = sent.message + " - niveaux recales sur l'execution a " + format_repr(p.entry) + ": SL " +
                         format_repr(new_stop) + " TP " + format_repr(new_target);
      } else {
        out["message"] = sent.message + " - recalage des niveaux sur l'execution a " + format_repr(p.entry) +
                         " refuse: " + changed.message + " (SL " + format_repr(stop) + " TP " + format_repr(target) +
                         " gardes)";
      }
      journal = out["message"].get<std::string>();
      break;
    }
  }
  _event("ORDRE", sent.ok ? "Ordre manuel: " + journal
                          : "Ordre manuel " + side + " " + symbol + " " + format_g(volume) + " lot refuse: " + journal);
  return out;
}

Json TradingApi::chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                               int64_t count) {
  std::lock_guard guard(lock);
  if (!gateway) return disconnected_answer();
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::chart_history)) return refused_answer(kMt5Only);
  if (count < 1 || count > kMaxHistoryBars) return refused_answer("Nombre de bougies invalide: entre 1 et 1000");
  if (before < 0) return refused_answer("Date de depart invalide");
  const std::string frame = cockpit_upper(timeframe);
  static const std::set<std::string> frames = {"M1", "M5", "M15", "M30", "H1", "H4", "D1"};
  if (frames.count(frame) == 0) return refused_answer("Unite de temps invalide: M1, M5, M15, M30, H1, H4 ou D1 attendu");
  const std::string name = gateway->resolve_symbol(symbol);
  ChartHistory history = gateway->chart_history(name, frame, before, static_cast<int>(count));
  Json out = Json::object();
  out["ok"] = true;
  out["symbol"] = name;
  out["timeframe"] = frame;
  out["complete"] = history.complete;
  out["candles"] = std::move(history.candles);
  return out;
}

Json TradingApi::day_budget() {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  if (!gateway->is_mt5() || !gateway->offers(Mt5Operation::deal_history) ||
      !gateway->offers(Mt5Operation::account_facts)) {
    return refused_answer(kMt5Only);
  }
  const AccountFacts account = gateway->account_facts();
  const double now = clock_.now();
  const std::vector<DealRecord> deals = gateway->deal_history(local_day_start(clock_, now), now);
  // The risk guard's arithmetic: closed deals are those of entry "out", in the terminal's order.
  std::vector<double> results;
  std::set<int64_t> auto_entries;
  for (const DealRecord& d : deals) {
    if (d.entry == mt5::DEAL_ENTRY_OUT) results.push_back(d.net());
    if (d.magic == AUTO_MAGIC && d.entry == mt5::DEAL_ENTRY_IN) {
      auto_entries.insert(d.position_id != 0 ? d.position_id : d.order != 0 ? d.order : d.ticket);
    }
  }
  double closed = 0.0;
  for (double r : results) closed += r;
  const double day_start_balance = std::max(account.balance - closed, 0.01);
  const double day_result = closed + (account.equity - account.balance);
  const Outcome guard_answer = _risk_guard_locked();

  Json meters = Json::object();
  {
    const double limit = day_start_balance * config->daily_loss_percent() / 100.0;
    const double used = std::max(0.0, -day_result);
    meters["daily_loss"] = budget_meter(cockpit_round(limit, 2), cockpit_round(used, 2), cockpit_round(limit - used, 2),
                                 day_result <= -limit, "Limite de perte journaliere atteinte");
  }
  {
    const int64_t limit = config->max_daily_auto_trades();
    const auto used = static_cast<double>(auto_entries.size());
    if (limit > 0) {
      meters["auto_trades"] = budget_meter(static_cast<double>(limit), used, static_cast<double>(limit) - used,
                                    used >= static_cast<double>(limit),
                                    "Limite de " + std::to_string(limit) + " trades AUTO atteinte aujourd'hui");
    } else {
      meters["auto_trades"] = budget_meter(std::nullopt, used, std::nullopt, false, "");
    }
  }
  {
    const int64_t limit = config->max_auto_positions();
    const auto used = static_cast<double>(gateway->auto_position_count(""));
    meters["positions"] = budget_meter(static_cast<double>(limit), used, static_cast<double>(limit) - used,
                                used >= static_cast<double>(limit),
                                "limite globale de " + std::to_string(limit) + " positions AUTO atteinte");
  }
  {
    const int64_t limit = config->max_consecutive_losses();
    int64_t run = 0;
    for (auto it = results.rbegin(); it != results.rend() && *it < 0; ++it) ++run;
    meters["losses_in_row"] = budget_meter(static_cast<double>(limit), static_cast<double>(run),
                                    static_cast<double>(limit - run), run >= limit,
                                    std::to_string(limit) + " pertes consecutives: AUTO TRADE suspendu");
  }
  {
    const double limit = static_cast<double>(config->auto_cooldown_minutes()) * 60.0;
    std::optional<double> newest;
    double longest = 0.0;
    std::string waiting;
    Json symbols = Json::array();
    for (const auto& [name, at] : cooldown) {
      newest = newest ? std::max(*newest, at) : at;
      const double left = limit - (now - at);
      if (left <= 0.0) continue;
      symbols.push_back(Json{{"symbol", name}, {"left", std::ceil(left)}});
      if (left > longest) {
        longest = left;
        waiting = name;
      }
    }
    Json m = budget_meter(limit, newest ? std::optional<double>(std::floor(now - *newest)) : std::nullopt, std::ceil(longest),
                   !waiting.empty(),
                   waiting + " en pause encore " + format_g(std::ceil(longest / 60.0)) + " min");
    m["symbols"] = std::move(symbols);
    meters["cooldown"] = std::move(m);
  }
  {
    const double level = account.margin_level;
    meters["margin_level"] =
        budget_meter(kMarginLevelFloor, cockpit_round(level, 2),
              level != 0.0 ? std::optional<double>(cockpit_round(level - kMarginLevelFloor, 2)) : std::nullopt,
              level != 0.0 && level < kMarginLevelFloor, "Niveau de marge inferieur a 200%");
  }

  Json out = Json::object();
  out["ok"] = true;
  out["currency"] = cockpit_currency(gateway->account_metadata());
  out["day_start_balance"] = cockpit_round(day_start_balance, 2);
  out["day_result"] = cockpit_round(day_result, 2);
  out["allowed"] = guard_answer.ok;
  out["guard_message"] = guard_answer.message;
  out["meters"] = std::move(meters);
  return out;
}

Json TradingApi::account_state() {
  std::lock_guard guard(lock);
  if (!gateway || !config) return disconnected_answer();
  Json out = Json::object();
  out["ok"] = true;
  out["platform"] = config->platform();
  if (gateway->is_mt5() && gateway->offers(Mt5Operation::account_facts)) {
    const AccountFacts facts = gateway->account_facts();
    out["trade_mode"] = facts.trade_mode == 0 ? "DEMO" : facts.trade_mode == 1 ? "CONCOURS" : "REEL";
    out["trade_mode_source"] = "terminal";
    out["algo_trading"] = facts.algo_trading;
  } else {
    out["trade_mode"] = config->account_mode() == "demo" ? "DEMO" : "REEL";
    out["trade_mode_source"] = "configuration";
    out["algo_trading"] = nullptr;
  }
  struct StateFlags {
    const char* state;
    bool operational;
    bool paused;
    bool stops_auto;
  };
  static const StateFlags states[] = {
      {"OFF", false, false, true},           {"MONITORING", true, false, false},
      {"WAITING", false, false, false},      {"WAITING_SIGNAL", true, false, false},
      {"ORDER_EXECUTED", true, false, false}, {"ORDER_REFUSED", false, false, false},
      {"ORDER_UNKNOWN", false, false, false},
      {"RISK_PAUSED", false, true, false},   {"POSITION_LIMIT", false, true, false},
      {"MT5_BLOCKED", false, true, false},   {"UNSUPPORTED", false, false, true},
      {"DISCONNECTED", false, false, true},
  };
  Json list = Json::array();
  for (const StateFlags& s : states) {
    list.push_back(Json{{"state", s.state}, {"operational", s.operational}, {"paused", s.paused},
                        {"stops_auto", s.stops_auto}});
  }
  out["auto_states"] = std::move(list);
  return out;
}

}  // namespace veltrano
