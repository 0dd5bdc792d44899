#include "alerts/events.h"

#include <cmath>
#include <ctime>

#include "common/format.h"

namespace veltrano::alerts {

namespace {

struct KindName {
  EventKind kind;
  std::string_view name;
};

constexpr KindName kNames[] = {
    {EventKind::order_filled, "order_filled"},       {EventKind::position_closed, "position_closed"},
    {EventKind::stop_moved, "stop_moved"},           {EventKind::auto_paused, "auto_paused"},
    {EventKind::auto_blocked, "auto_blocked"},       {EventKind::auto_resumed, "auto_resumed"},
    {EventKind::money_stop, "money_stop"},           {EventKind::guard_fired, "guard_fired"},
    {EventKind::link_lost, "link_lost"},             {EventKind::link_back, "link_back"},
    {EventKind::algo_trading_off, "algo_trading_off"}, {EventKind::unknown_outcome, "unknown_outcome"},
    {EventKind::daily_summary, "daily_summary"},     {EventKind::test, "test"},
};

// Decimals of the shortest text of the value, at most 8: what a price shows when its symbol's digits
// are not known.
int decimals_needed(double value) {
  const std::string text = format_fixed(value, 8);
  const auto point = text.find('.');
  if (point == std::string::npos) return 0;
  auto last = text.find_last_not_of('0');
  return last <= point ? 0 : static_cast<int>(last - point);
}

std::string price_text(double value, int digits) {
  if (!std::isfinite(value) || value == 0) return "aucun";
  return french_number(value, digits >= 0 ? digits : decimals_needed(value));
}

std::string lots_text(double volume) {
  const int needed = decimals_needed(volume);
  return french_number(volume, needed < 2 ? 2 : needed) + " lot";
}

std::string side_text(const std::string& side) {
  if (side == "buy") return "achat";
  if (side == "sell") return "vente";
  return side;
}

std::string exit_reason_text(const std::string& reason) {
  if (reason == "stop") return "Stop loss";
  if (reason == "target") return "Objectif (TP)";
  if (reason == "emergency_stop") return "Stop d'urgence";
  if (reason == "break_even") return "Break-even";
  if (reason == "stop_out") return "Stop-out (marge)";
  if (reason == "manual") return "Fermeture manuelle";
  if (reason == "remote") return "Fermeture a distance";
  return reason.empty() ? "raison inconnue" : reason;
}

std::string with_reason(std::string text, const std::string& reason) {
  if (!reason.empty()) text += ": " + reason;
  return text;
}

std::string ticket_text(int64_t ticket) { return ticket > 0 ? " #" + std::to_string(ticket) : ""; }

std::string currency_of(const Event& event) { return event.currency.empty() ? "USD" : event.currency; }

}  // namespace

std::string_view event_name(EventKind kind) {
  for (const auto& entry : kNames)
    if (entry.kind == kind) return entry.name;
  return "test";
}

std::optional<EventKind> parse_event_name(std::string_view name) {
  for (const auto& entry : kNames)
    if (entry.name == name) return entry.kind;
  return std::nullopt;
}

Priority priority_of(EventKind kind) {
  switch (kind) {
    case EventKind::daily_summary:
    case EventKind::stop_moved:
    case EventKind::test:
      return Priority::summary;
    case EventKind::auto_paused:
    case EventKind::auto_resumed:
    case EventKind::link_back:
      return Priority::ordinary;
    default:
      return Priority::critical;
  }
}

std::string french_number(double value, int decimals) {
  if (!std::isfinite(value)) return "-";
  std::string text = format_fixed(value, decimals);
  if (text.find_first_not_of("-0.") == std::string::npos) text.erase(0, text[0] == '-' ? 1 : 0);  // no "-0,00"
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  const auto point = text.find('.');
  std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ' ';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + (fraction.empty() ? "" : "," + fraction);
}

std::string french_money(double value, const std::string& currency) {
  if (!std::isfinite(value)) return "-";
  return french_number(value, 2) + " " + (currency.empty() ? "USD" : currency);
}

std::string iso_utc(double wall) {
  const std::time_t seconds = static_cast<std::time_t>(std::floor(wall));
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &seconds);
#else
  gmtime_r(&seconds, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string french_message(const Event& e) {
  const std::string who = e.by_auto ? "AUTO" : "manuel";
  switch (e.kind) {
    case EventKind::order_filled:
      return "Ordre execute (" + who + "): " + side_text(e.side) + " " + lots_text(e.volume) + " " + e.symbol +
             " a " + price_text(e.price, e.digits) + ", SL " + price_text(e.stop, e.digits) + ", TP " +
             price_text(e.target, e.digits) + ticket_text(e.ticket);
    case EventKind::position_closed:
      return "Position fermee: " + e.symbol + ticket_text(e.ticket) + " " + side_text(e.side) + " " +
             lots_text(e.volume) + ", resultat " + french_money(e.result, currency_of(e)) + " (" +
             exit_reason_text(e.exit_reason) + ")";
    case EventKind::stop_moved:
      return "Stop deplace (" + (e.mover.empty() ? std::string("protection") : e.mover) + "): " + e.symbol +
             ticket_text(e.ticket) + " de " + price_text(e.old_stop, e.digits) + " a " +
             price_text(e.stop, e.digits);
    case EventKind::auto_paused:
      return with_reason("AUTO TRADE en pause", e.reason);
    case EventKind::auto_blocked:
      return with_reason("AUTO TRADE bloque", e.reason);
    case EventKind::auto_resumed:
      return with_reason("AUTO TRADE repris", e.reason);
    case EventKind::money_stop:
      return with_reason("Stop money management" + (e.rule.empty() ? "" : " (" + e.rule + ")"), e.reason);
    case EventKind::guard_fired:
      return with_reason("Regle de garde declenchee" + (e.rule.empty() ? "" : " (" + e.rule + ")"), e.reason);
    case EventKind::link_lost:
      return with_reason("Liaison avec le terminal perdue", e.reason);
    case EventKind::link_back:
      return "Liaison avec le terminal retablie";
    case EventKind::algo_trading_off:
      return "Algo Trading desactive dans le terminal: AUTO TRADE ne peut plus passer d'ordres";
    case EventKind::unknown_outcome:
      return "Issue inconnue d'un ordre: " + side_text(e.side) + " " + lots_text(e.volume) + " " + e.symbol +
             ticket_text(e.ticket) + ", a verifier dans le terminal";
    case EventKind::daily_summary: {
      std::string text = "Bilan du " + e.day + ": resultat " + french_money(e.result, currency_of(e)) + ", " +
                         std::to_string(e.trades) + " trade(s)";
      if (e.trades > 0) text += ", " + french_number(100.0 * e.wins / e.trades, 2) + " % gagnants";
      if (e.budget_left) text += ", budget du jour restant " + french_money(*e.budget_left, currency_of(e));
      return text;
    }
    case EventKind::test:
      return "Test des alertes Veltrano: cette destination les recoit";
  }
  return "";
}

nlohmann::json webhook_body(const Event& e) {
  nlohmann::json body = {{"event", event_name(e.kind)}, {"at", iso_utc(e.at)}, {"text", french_message(e)}};
  auto order_fields = [&] {
    if (e.ticket > 0) body["ticket"] = e.ticket;
    body["symbol"] = e.symbol;
    body["side"] = e.side;
    body["volume"] = e.volume;
  };
  switch (e.kind) {
    case EventKind::order_filled:
      order_fields();
      body["price"] = e.price;
      body["stop"] = e.stop;
      body["target"] = e.target;
      body["auto"] = e.by_auto;
      break;
    case EventKind::position_closed:
      order_fields();
      body["result"] = e.result;
      body["currency"] = currency_of(e);
      body["exit_reason"] = e.exit_reason;
      break;
    case EventKind::stop_moved:
      if (e.ticket > 0) body["ticket"] = e.ticket;
      body["symbol"] = e.symbol;
      body["old_stop"] = e.old_stop;
      body["stop"] = e.stop;
      body["by"] = e.mover.empty() ? "protection" : e.mover;
      break;
    case EventKind::unknown_outcome:
      order_fields();
      break;
    case EventKind::money_stop:
    case EventKind::guard_fired:
      body["rule"] = e.rule;
      body["reason"] = e.reason;
      break;
    case EventKind::auto_paused:
    case EventKind::auto_blocked:
    case EventKind::auto_resumed:
    case EventKind::link_lost:
      body["reason"] = e.reason;
      break;
    case EventKind::daily_summary:
      body["day"] = e.day;
      body["result"] = e.result;
      body["currency"] = currency_of(e);
      body["trades"] = e.trades;
      body["wins"] = e.wins;
      body["win_rate"] = e.trades > 0 ? nlohmann::json(static_cast<double>(e.wins) / e.trades) : nlohmann::json();
      body["budget_left"] = e.budget_left ? nlohmann::json(*e.budget_left) : nlohmann::json();
      break;
    case EventKind::link_back:
    case EventKind::algo_trading_off:
    case EventKind::test:
      break;
  }
  return body;
}

}  // namespace veltrano::alerts
