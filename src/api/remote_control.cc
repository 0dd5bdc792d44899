#include "api/remote_control.h"

#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "alerts/events.h"
#include "common/text.h"

namespace veltrano {
namespace {

constexpr const char* kRemoteDisconnected = "Compte deconnecte: aucune action possible";

std::string remote_side_word(const std::string& side) {
  const std::string folded = casefold(side);
  if (folded.rfind("buy", 0) == 0) return "achat";
  if (folded.rfind("sell", 0) == 0) return "vente";
  return side;
}

std::string remote_lots(double volume) {
  // Two decimals at least, as the page shows lots.
  const std::string three = alerts::french_number(volume, 3);
  return (three.back() == '0' ? alerts::french_number(volume, 2) : three) + " lot";
}

// A number as the terminal gives it, with the page's decimal comma (prices keep their digits).
std::string remote_price(double value) {
  if (value == 0.0) return "aucun";
  for (int decimals = 0; decimals <= 8; ++decimals) {
    const std::string text = alerts::french_number(value, decimals);
    std::string back = text;
    for (char& c : back) c = c == ',' ? '.' : c;
    std::erase(back, ' ');
    try {
      if (std::stod(back) == value) return text;
    } catch (const std::exception&) {
    }
  }
  return alerts::french_number(value, 8);
}

// AUTO TRADE's states in the page's words.
std::string remote_state_label(const std::string& state) {
  static const std::map<std::string, std::string> labels = {
      {"OFF", "arrete"},
      {"MONITORING", "en surveillance"},
      {"RISK_PAUSED", "en pause sur une limite de risque"},
      {"PAUSED", "en pause (/pause)"},
      {"NEWS_PAUSED", "en pause autour d'une annonce economique"},
      {"UNSUPPORTED", "indisponible (MT5 uniquement)"},
      {"MT5_BLOCKED", "bloque par MT5"},
      {"DISCONNECTED", "compte deconnecte"},
      {"POSITION_LIMIT", "limite de positions atteinte"},
      {"WAITING", "en attente"},
      {"WAITING_SIGNAL", "en attente d'un signal"},
      {"ORDER_EXECUTED", "ordre execute"},
      {"ORDER_REFUSED", "ordre refuse"},
      {"ORDER_UNKNOWN", "resultat d'ordre inconnu"},
      {"ORDER_BLOCKED", "ordre bloque"},
      {"ERROR", "en erreur"},
  };
  const auto it = labels.find(state);
  return it == labels.end() ? state : it->second;
}

std::string remote_outcome_text(const Json& answer) {
  return answer.is_object() ? answer.value("message", std::string()) : std::string();
}

}  // namespace

std::string TradingRemote::status_text() {
  try {
    const std::optional<LiveSnapshot> live = api_.live_account();
    if (!live) return "Compte deconnecte";
    const std::string currency = api_.alert_currency();
    const AutoStatusRecord status = api_._auto_status_record();
    double floating = 0.0;
    for (const PositionView& p : live->positions) floating += p.profit;
    std::string text = "Solde " + alerts::french_money(live->balance, currency) + ", equity " +
                       alerts::french_money(live->equity, currency) + "\n" +
                       std::to_string(live->positions.size()) + " position(s) ouverte(s), resultat latent " +
                       alerts::french_money(floating, currency) + "\n";
    if (!status.enabled) {
      text += "AUTO TRADE desactive";
    } else {
      text += "AUTO TRADE " + remote_state_label(status.state) + ": " + status.message;
    }
    return text;
  } catch (const std::exception& failure) {
    return std::string("Etat illisible: ") + failure.what();
  }
}

std::string TradingRemote::positions_text() {
  try {
    const std::optional<LiveSnapshot> live = api_.live_account();
    if (!live) return "Compte deconnecte";
    if (live->positions.empty()) return "Aucune position ouverte";
    const std::string currency = api_.alert_currency();
    std::string text;
    for (const PositionView& p : live->positions) {
      if (!text.empty()) text += "\n";
      // Appended piece by piece: GCC 12's -O3 sees a false overlap in "#" + std::to_string(...).
      text += '#';
      text += std::to_string(p.ticket);
      text += ' ' + p.symbol + ' ' + remote_side_word(p.side) + ' ' + remote_lots(p.volume);
      text += " a " + remote_price(p.entry) + ", SL " + remote_price(p.stop_loss) + ", TP " + remote_price(p.take_profit);
      text += ", " + alerts::french_money(p.profit, currency) + (p.magic == AUTO_MAGIC ? " (AUTO)" : "");
    }
    return text;
  } catch (const std::exception& failure) {
    return std::string("Positions illisibles: ") + failure.what();
  }
}

// The commands that change anything leave a line in the journal first, so that the desk sees where
// the pause or the close that follows came from.
std::string TradingRemote::pause() {
  api_.journal_line("SYSTEME", "Commande Telegram: /pause");
  return api_.pause_auto_remotely();
}

std::string TradingRemote::lift_pause() {
  api_.journal_line("SYSTEME", "Commande Telegram: /reprendre");
  return api_.lift_remote_pause();
}

std::string TradingRemote::close_position(int64_t ticket) {
  if (!api_.is_connected()) return kRemoteDisconnected;
  api_.journal_line("SYSTEME", "Commande Telegram confirmee: /fermer " + std::to_string(ticket));
  try {
    const Json answer = api_.close_position_remotely(ticket);
    const bool ok = answer.is_object() && answer.value("ok", false);
    return (ok ? "Position #" + std::to_string(ticket) + " fermee: " : "Cloture #" + std::to_string(ticket) + " refusee: ") +
           remote_outcome_text(answer);
  } catch (const std::exception& failure) {
    return "Cloture #" + std::to_string(ticket) + " refusee: " + failure.what();
  }
}

std::string TradingRemote::close_all() {
  std::vector<int64_t> tickets;
  try {
    const std::optional<LiveSnapshot> live = api_.live_account();
    if (!live) return kRemoteDisconnected;
    for (const PositionView& p : live->positions) tickets.push_back(p.ticket);
  } catch (const std::exception& failure) {
    return std::string("Positions illisibles, rien n'a ete ferme: ") + failure.what();
  }
  if (tickets.empty()) return "Aucune position ouverte";
  api_.journal_line("SYSTEME", "Commande Telegram confirmee: /fermer_tout (" + std::to_string(tickets.size()) +
                                   " position(s))");
  // The basket close: one refusal or failure never keeps the others open.
  Json answer;
  try {
    answer = api_.close_all_remotely(tickets);
  } catch (const std::exception& failure) {
    return std::string("Cloture groupee impossible: ") + failure.what();
  }
  if (!answer.is_object() || !answer.contains("results")) return "Cloture groupee refusee: " + remote_outcome_text(answer);
  int closed = 0;
  std::string refusals;
  for (const Json& one : answer["results"]) {
    if (one.value("ok", false)) {
      ++closed;
      continue;
    }
    refusals += "\n#" + std::to_string(one.value("ticket", int64_t{0})) + ": " + one.value("message", std::string());
  }
  // A position closed elsewhere since the read is no longer in the basket, nor in the count.
  const size_t total = answer["results"].size();
  const size_t failed = total - static_cast<size_t>(closed);
  std::string text = std::to_string(closed) + " position(s) fermee(s) sur " + std::to_string(total);
  if (failed > 0) text += ", " + std::to_string(failed) + " refusee(s):" + refusals;
  return text;
}

}  // namespace veltrano
