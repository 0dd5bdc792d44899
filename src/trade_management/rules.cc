#include "trade_management/rules.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "common/format.h"
#include "market_analysis/indicators.h"
#include "market_analysis/structure.h"

namespace veltrano::manage {

namespace {

// Float noise on prices and volumes, far below any point or step.
constexpr double kGridNoise = 1e-6;

std::string ticket_text(const PositionState& p) { return "Position " + std::to_string(p.ticket); }

std::string stop_text(double sl, int digits) { return sl > 0 ? price_text(sl, digits) : "aucun"; }

std::string threshold_text(const Threshold& t) {
  switch (t.unit) {
    case Threshold::Unit::R: return format_g(t.at) + "R";
    case Threshold::Unit::POINTS: return format_g(t.at) + " points";
    case Threshold::Unit::NONE: break;
  }
  return "des l'ouverture";
}

struct Candidate {
  double sl = 0.0;
  std::string reason;
  bool trailing = false;
};

class Evaluator {
 public:
  Evaluator(const PositionState& p, const Rules& r, const SymbolRules& s, const MarketNow& m)
      : p_(p), r_(r), s_(s), m_(m), buy_(p.side == Side::BUY), price_(buy_ ? m.bid : m.ask) {}

  Evaluation run() {
    if (!(s_.point > 0) || !(price_ > 0) || !(p_.volume > 0)) {
      out_.notes.push_back(ticket_text(p_) + ": prix ou contrat du symbole inconnus, aucune regle appliquee");
      return std::move(out_);
    }
    const double freeze = s_.freeze_level * s_.point;
    if (freeze > 0 && ((p_.sl > 0 && std::abs(price_ - p_.sl) <= freeze) ||
                       (p_.tp > 0 && std::abs(p_.tp - price_) <= freeze))) {
      out_.notes.push_back(ticket_text(p_) + ": le prix est dans la zone de gel (" +
                           std::to_string(s_.freeze_level) + " points) du stop ou de l'objectif, rien n'est envoye");
      return std::move(out_);
    }
    if (!scale_outs()) return std::move(out_);
    stops();
    return std::move(out_);
  }

 private:
  double profit() const { return buy_ ? price_ - p_.price_open : p_.price_open - price_; }
  double dir() const { return buy_ ? 1.0 : -1.0; }
  // Whether a stop at `sl` is tighter than `than` (0: none).
  bool tighter(double sl, double than) const {
    if (than <= 0) return true;
    return buy_ ? sl > than + s_.point * kGridNoise : sl < than - s_.point * kGridNoise;
  }

  bool reached(const Threshold& t, const std::string& rule) {
    switch (t.unit) {
      case Threshold::Unit::NONE: return true;
      case Threshold::Unit::POINTS: return profit() >= t.at * s_.point - s_.point * kGridNoise;
      case Threshold::Unit::R: {
        const double risk = r_.initial_sl > 0 ? std::abs(p_.price_open - r_.initial_sl) : 0.0;
        if (!(risk > 0)) {
          out_.notes.push_back(ticket_text(p_) + ": " + rule + " en R impossible sans stop initial");
          return false;
        }
        return profit() >= t.at * risk - s_.point * kGridNoise;
      }
    }
    return false;
  }

  // False when the whole position is closed: no stop is moved then.
  bool scale_outs() {
    const double base = r_.initial_volume > 0 ? r_.initial_volume : p_.volume;
    double left = p_.volume;
    for (size_t i = 0; i < r_.scale_outs.size(); ++i) {
      const ScaleOut& so = r_.scale_outs[i];
      const std::string name = "prise partielle " + std::to_string(i + 1);
      if (so.state == ScaleOut::State::DONE) {
        if (so.then_break_even) break_even_candidate(so.break_even_offset_points, "apres la " + name);
        continue;
      }
      if (so.state == ScaleOut::State::PENDING) {
        out_.notes.push_back(ticket_text(p_) + ": " + name +
                             " envoyee sans confirmation du terminal; elle n'est pas renvoyee");
        continue;
      }
      const double level = so.at == ScaleOut::At::TP1 ? r_.tp1 : so.price;
      if (!(level > 0)) {
        out_.notes.push_back(ticket_text(p_) + ": " + name + " sans niveau (TP1 absent)");
        continue;
      }
      if (buy_ ? price_ < level : price_ > level) continue;
      const double wanted = so.share == ScaleOut::Share::PERCENT ? base * so.percent / 100.0 : so.volume;
      const FittedVolume fitted = fit_close_volume(wanted, left, s_);
      if (!(fitted.volume > 0)) {
        out_.notes.push_back(ticket_text(p_) + ": " + name + " de " + format_g(wanted) +
                             " lot impossible (volume minimum " + format_g(s_.volume_min) + ")");
        continue;
      }
      Action a;
      a.scale_out = static_cast<int>(i);
      a.volume = fitted.volume;
      const std::string at = (so.at == ScaleOut::At::TP1 ? "au TP1 " : "a ") + price_text(level, s_.digits);
      if (fitted.whole) {
        a.kind = Action::Kind::CLOSE_ALL;
        a.reason = "Prise partielle " + std::to_string(i + 1) + " " + at + ": cloture de toute la position (" +
                   format_g(fitted.volume) + " lot)";
        if (fitted.rest_below_minimum > 0)
          a.reason += ", le reste (" + format_g(fitted.rest_below_minimum) + " lot) serait sous le minimum de " +
                      format_g(s_.volume_min) + " lot";
        out_.actions.push_back(std::move(a));
        return false;
      }
      a.kind = Action::Kind::CLOSE_PART;
      a.reason = "Prise partielle " + std::to_string(i + 1) + " " + at + ": " + format_g(fitted.volume) +
                 " lot sur " + format_g(left);
      out_.actions.push_back(std::move(a));
      left = round_half_even(left - fitted.volume, 8);
      if (so.then_break_even) break_even_candidate(so.break_even_offset_points, "apres la " + name);
    }
    return true;
  }

  void break_even_candidate(double offset_points, const std::string& why) {
    const double target = p_.price_open + dir() * offset_points * s_.point;
    consider(target, "Break-even " + why + ": stop " + stop_text(p_.sl, s_.digits) + " -> {sl} (entree " +
                         (offset_points >= 0 ? "+ " : "- ") + format_g(std::abs(offset_points)) + " points)",
             0.0);
  }

  void stops() {
    if (r_.break_even && reached(r_.break_even->trigger, "break-even"))
      break_even_candidate(r_.break_even->offset_points, "a " + threshold_text(r_.break_even->trigger));
    if (r_.trailing && reached(r_.trailing->start, "stop suiveur")) trailing(*r_.trailing);
    if (!best_) return;
    Action a;
    a.kind = Action::Kind::MOVE_STOP;
    a.sl = best_->sl;
    a.reason = best_->reason;
    a.trailing = best_->trailing;
    const auto at = a.reason.find("{sl}");
    if (at != std::string::npos) a.reason.replace(at, 4, price_text(a.sl, s_.digits));
    out_.actions.push_back(std::move(a));
  }

  void trailing(const Trailing& t) {
    double target = 0.0;
    std::string how;
    if (t.mode == Trailing::Mode::POINTS) {
      target = price_ - dir() * t.distance_points * s_.point;
      how = "a " + format_g(t.distance_points) + " points";
    } else {
      const CandleSeries* candles = nullptr;
      if (m_.candles != nullptr)
        if (auto it = m_.candles->find(t.timeframe); it != m_.candles->end()) candles = &it->second;
      if (candles == nullptr) {
        out_.notes.push_back(ticket_text(p_) + ": stop suiveur sans bougies " + t.timeframe);
        return;
      }
      if (t.mode == Trailing::Mode::ATR) {
        const double range = atr(std::span<const Candle>(*candles), t.atr_period);
        if (!(range > 0)) {
          out_.notes.push_back(ticket_text(p_) + ": stop suiveur sans ATR " + t.timeframe + " (trop peu de bougies)");
          return;
        }
        target = price_ - dir() * t.atr_multiple * range;
        how = "a " + format_g(t.atr_multiple) + " ATR " + t.timeframe;
      } else {
        const auto swing =
            buy_ ? last_swing_low(*candles, t.swing_strength) : last_swing_high(*candles, t.swing_strength);
        if (!swing) {
          out_.notes.push_back(ticket_text(p_) + ": stop suiveur sans " + (buy_ ? "creux" : "sommet") + " " +
                               t.timeframe);
          return;
        }
        target = *swing - dir() * t.offset_points * s_.point;
        how = std::string("derriere le dernier ") + (buy_ ? "creux " : "sommet ") + t.timeframe + " (" +
              price_text(*swing, s_.digits) + ")";
      }
    }
    consider(target, "Stop suiveur " + how + ": stop " + stop_text(p_.sl, s_.digits) + " -> {sl}",
             t.step_points, true);
  }

  // A stop proposed by one rule: put on the grid and outside the stops level, kept when it tightens the
  // stop by at least `step_points` and beats the other rules' proposals.
  void consider(double target, std::string reason, double step_points, bool trailing = false) {
    const auto sl = normalized_stop(target, p_.side, s_, m_);
    if (!sl || !tighter(*sl, p_.sl)) return;
    const double distance = s_.stops_level * s_.point;
    if (distance > 0 && (buy_ ? target > m_.bid - distance : target < m_.ask + distance))
      reason += ", tenu a " + std::to_string(s_.stops_level) + " points du prix (niveau de stops)";
    if (p_.sl > 0 && step_points > 0 && dir() * (*sl - p_.sl) < step_points * s_.point - s_.point * kGridNoise) return;
    if (best_ && !tighter(*sl, best_->sl)) return;
    best_ = Candidate{*sl, std::move(reason), trailing};
  }

  const PositionState& p_;
  const Rules& r_;
  const SymbolRules& s_;
  const MarketNow& m_;
  const bool buy_;
  const double price_;
  Evaluation out_;
  std::optional<Candidate> best_;
};

}  // namespace

std::string price_text(double price, int digits) { return format_fixed(price, std::clamp(digits, 0, 15)); }

FittedVolume fit_close_volume(double wanted, double open, const SymbolRules& symbol) {
  FittedVolume out;
  if (!(wanted > 0) || !(open > 0) || !std::isfinite(wanted)) return out;
  const double step = symbol.volume_step;
  double v = step > 0 ? std::floor(wanted / step + kGridNoise) * step : wanted;
  v = round_half_even(std::max(v, symbol.volume_min), 8);
  const double noise = (step > 0 ? step : 1e-8) * kGridNoise;
  if (v >= open - noise || open - v < symbol.volume_min - noise) {
    if (v < open - noise) out.rest_below_minimum = round_half_even(open - v, 8);
    out.volume = open;
    out.whole = true;
    return out;
  }
  out.volume = v;
  return out;
}

std::optional<double> normalized_stop(double level, Side side, const SymbolRules& symbol, const MarketNow& market) {
  const double tick = symbol.tick_size > 0 ? symbol.tick_size : symbol.point;
  if (!(tick > 0) || !std::isfinite(level)) return std::nullopt;
  const double distance = symbol.stops_level * symbol.point;
  double sl = 0.0;
  if (side == Side::BUY) {
    const double limit = market.bid - distance;
    sl = std::floor(std::min(level, limit) / tick + kGridNoise) * tick;
    // A stop at the price itself would trigger at once; the server wants it strictly beyond.
    if (sl >= market.bid - tick * kGridNoise) sl -= tick;
  } else {
    const double limit = market.ask + distance;
    sl = std::ceil(std::max(level, limit) / tick - kGridNoise) * tick;
    if (sl <= market.ask + tick * kGridNoise) sl += tick;
  }
  sl = round_half_even(sl, std::clamp(symbol.digits, 0, 15));
  if (!(sl > 0)) return std::nullopt;
  return sl;
}

Evaluation evaluate(const PositionState& position, const Rules& rules, const SymbolRules& symbol,
                    const MarketNow& market) {
  return Evaluator(position, rules, symbol, market).run();
}

}  // namespace veltrano::manage
