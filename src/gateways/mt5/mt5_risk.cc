// Money management of MT5Gateway: performance figures, the risk guard, volume sizing and the count of
// automatic positions. Read-only: nothing here sends an order.
#include <algorithm>
#include <cmath>
#include <string>

#include "common/error.h"
#include "common/format.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr double kMarginLevelFloor = 200.0;
constexpr int kVolumeDecimals = 8;

bool is_closed(const mt5::Deal& deal) { return deal.entry == mt5::DEAL_ENTRY_OUT; }
double net_result(const mt5::Deal& deal) { return deal.profit + deal.commission + deal.swap; }

std::vector<double> closed_results(const std::vector<mt5::Deal>& deals) {
  std::vector<double> results;
  for (const mt5::Deal& d : deals) {
    if (is_closed(d)) results.push_back(net_result(d));
  }
  return results;
}

double sum(const std::vector<double>& values) {
  double total = 0.0;
  for (double v : values) total += v;
  return total;
}

// A position's entry deals share its position_id; older records may carry only the order or the ticket.
int64_t entry_identity(const mt5::Deal& deal) {
  if (deal.position_id != 0) return deal.position_id;
  if (deal.order != 0) return deal.order;
  return deal.ticket;
}

}  // namespace

std::vector<mt5::Deal> MT5Gateway::deals_between(double from, double to) {
  auto deals = terminal_->history_deals_get(from, to);
  return deals ? std::move(*deals) : std::vector<mt5::Deal>{};
}

Json MT5Gateway::performance_metrics(int days) {
  const double from = clock_.now() - days * kSecondsPerDay;
  const double to = clock_.now();
  const std::vector<double> results = closed_results(deals_between(from, to));

  double cumulative = 0.0;
  double peak = 0.0;  // the period's start is a peak: a first loss is already a drawdown
  double drawdown = 0.0;
  double gross_win = 0.0;
  double gross_loss_sum = 0.0;
  int wins = 0;
  for (double r : results) {
    cumulative += r;
    peak = std::max(peak, cumulative);
    drawdown = std::max(drawdown, peak - cumulative);
    if (r > 0) {
      ++wins;
      gross_win += r;
    } else if (r < 0) {
      gross_loss_sum += r;
    }
  }
  const double net_profit = sum(results);
  const auto account = terminal_->account_info();
  const double balance = account ? account->balance : 0.0;
  const double base = std::max(balance - net_profit, 0.01);
  const double gross_loss = std::abs(gross_loss_sum);
  const double count = static_cast<double>(results.size());

  Json out = Json::object();
  out["net_profit"] = net_profit;
  out["win_rate"] = results.empty() ? 0.0 : wins / count * 100.0;
  out["profit_factor"] = gross_loss == 0.0 ? gross_win : gross_win / gross_loss;
  out["drawdown"] = drawdown / base * 100.0;
  out["roi"] = net_profit / base * 100.0;
  out["trades"] = count;
  return out;
}

Outcome MT5Gateway::risk_guard(double daily_loss_percent) { return risk_guard(daily_loss_percent, 3, 0); }

Outcome MT5Gateway::risk_guard(double daily_loss_percent, int max_consecutive_losses, int max_daily_auto_trades) {
  if (!std::isfinite(daily_loss_percent) || daily_loss_percent < 0.1 || daily_loss_percent > 10.0) {
    return {false, "Limite de perte journaliere invalide"};
  }
  if (max_consecutive_losses < 1 || max_consecutive_losses > 20 || max_daily_auto_trades < 0) {
    return {false, "Parametres de money management invalides"};
  }
  const auto account = terminal_->account_info();
  if (!account) return {false, "Compte indisponible"};

  // The trading day is the local calendar day of the injected clock.
  const double now = clock_.now();
  const std::vector<mt5::Deal> deals = deals_between(local_day_start(clock_, now), now);
  // One pass over the day's closing deals, asked at every cycle: their sum in the terminal's order and
  // the run of losses they end with.
  double day_result = 0.0;
  size_t losing_run = 0;
  for (const mt5::Deal& d : deals) {
    if (!is_closed(d)) continue;
    const double r = net_result(d);
    day_result += r;
    losing_run = r < 0 ? losing_run + 1 : 0;
  }
  const double day_start_balance = std::max(account->balance - day_result, 0.01);
  const double floating = account->equity - account->balance;
  if (day_result + floating <= -(day_start_balance * daily_loss_percent / 100.0)) {
    return {false, "Limite de perte journaliere atteinte"};
  }

  if (losing_run >= static_cast<size_t>(max_consecutive_losses)) {
    return {false, std::to_string(max_consecutive_losses) + " pertes consecutives: AUTO TRADE suspendu"};
  }

  if (max_daily_auto_trades > 0) {
    std::vector<int64_t> entries;
    for (const mt5::Deal& d : deals) {
      if (d.magic == AUTO_MAGIC && d.entry == mt5::DEAL_ENTRY_IN) entries.push_back(entry_identity(d));
    }
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    // An automatic order whose outcome is unknown counts as a trade until it is settled.
    if (entries.size() + static_cast<size_t>(unknown_auto_opens("")) >= static_cast<size_t>(max_daily_auto_trades)) {
      return {false, "Limite de " + std::to_string(max_daily_auto_trades) + " trades AUTO atteinte aujourd'hui"};
    }
  }

  if (account->margin_level != 0.0 && account->margin_level < kMarginLevelFloor) {
    return {false, "Niveau de marge inferieur a 200%"};
  }
  return {true, "Risque autorise"};
}

double MT5Gateway::risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) {
  const auto info = terminal_->symbol_info(resolve_symbol(symbol));
  const auto account = terminal_->account_info();
  if (!info || !account || !(risk_percent >= 0.1 && risk_percent <= 2.0)) {
    throw Error("Calcul du volume indisponible");
  }
  const double distance = std::abs(entry - stop_loss);
  const double tick_size = info->trade_tick_size == 0.0 ? info->point : info->trade_tick_size;
  const double tick_value = info->trade_tick_value;
  if (!(distance > 0) || !(tick_size > 0) || !(tick_value > 0)) {
    throw Error("Valeur du point ou distance SL invalide");
  }
  const double money_at_risk = account->equity * (risk_percent / 100.0);
  const double raw = money_at_risk / ((distance / tick_size) * tick_value);
  // An unreadable equity would otherwise slip through every comparison below and size at the maximum.
  if (!std::isfinite(raw)) throw Error("Calcul du volume indisponible");
  // Never raised to the broker's minimum: that would risk more than allowed.
  if (raw < info->volume_min) throw Error("Le volume minimum du broker depasse le risque autorise");
  if (!(info->volume_step > 0)) throw Error("Pas de volume broker indisponible");
  // No tolerance here: rounding down must never risk more than asked.
  const double steps = std::floor(raw / info->volume_step);
  const double volume = std::min(info->volume_max, steps * info->volume_step);
  return round_half_even(volume, kVolumeDecimals);
}

double MT5Gateway::normalize_volume(const std::string& symbol, double volume) {
  const auto info = terminal_->symbol_info(resolve_symbol(symbol));
  // A NaN or infinite volume is as invalid as a non-positive one.
  if (!info || !(volume > 0) || !std::isfinite(volume)) throw Error("Volume ou symbole invalide");
  if (!(info->volume_step > 0)) throw Error("Pas de volume broker indisponible");
  // A volume a billionth of a step below a multiple counts as that multiple (0.3 / 0.1 = 2.9999...).
  const double steps = std::floor((volume + info->volume_step * 1e-9) / info->volume_step);
  const double normalized = std::min(info->volume_max, steps * info->volume_step);
  if (normalized < info->volume_min) throw Error("Le plafond de volume est inferieur au volume minimum du broker");
  return round_half_even(normalized, kVolumeDecimals);
}

int MT5Gateway::auto_position_count(const std::string& symbol) {
  std::optional<std::string> resolved;
  if (!symbol.empty()) resolved = resolve_symbol(symbol);
  return auto_positions_of(resolved);
}

int MT5Gateway::listed_auto_position_count(const std::string& listed) {
  // Nothing listed yet, or a name the list never held: the usual count, which reads the list.
  if (listed.empty() || std::find(listed_names_.begin(), listed_names_.end(), listed) == listed_names_.end()) {
    return auto_position_count(listed);
  }
  const std::vector<std::string>& compact = compact_names(listed_names_);
  return auto_positions_of(match_in(listed, listed_names_, compact).name);
}

int MT5Gateway::auto_positions_of(const std::optional<std::string>& resolved) {
  mt5::PositionFilter filter;
  filter.symbol = resolved;
  const auto positions = terminal_->positions_get(filter);
  // An automatic order whose outcome is unknown counts as an open position until it is settled.
  const int unknown = unknown_auto_opens(filter.symbol.value_or(""));
  if (!positions) return unknown;
  return unknown + static_cast<int>(std::count_if(positions->begin(), positions->end(),
                                                  [](const mt5::Position& p) { return p.magic == AUTO_MAGIC; }));
}

int MT5Gateway::manual_position_count(const std::string& symbol) {
  mt5::PositionFilter filter;
  filter.symbol = resolve_symbol(symbol);
  const auto positions = terminal_->positions_get(filter);
  int count = positions ? static_cast<int>(std::count_if(positions->begin(), positions->end(),
                                                         [](const mt5::Position& p) { return p.magic != AUTO_MAGIC; }))
                        : 0;
  // A pending order of the user's is a position to come: AUTO treats its symbol as manually traded.
  if (terminal_->supports_orders()) {
    mt5::OrderFilter on_symbol;
    on_symbol.symbol = filter.symbol;
    if (const auto orders = terminal_->orders_get(on_symbol)) {
      count += static_cast<int>(std::count_if(orders->begin(), orders->end(),
                                              [](const mt5::Order& o) { return o.magic != AUTO_MAGIC; }));
    }
  }
  return count;
}

bool MT5Gateway::has_auto_position(const std::string& symbol) { return auto_position_count(symbol) > 0; }

}  // namespace veltrano
