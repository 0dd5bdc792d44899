// The session side of MT5Gateway: connect (taking over a terminal already logged in to the account),
// shutdown, account figures, execution permission and the three symbol services.
#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/text.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace {

constexpr int kReuseTimeoutMs = 8000;
constexpr int kLoginTimeoutMs = 15000;

// Words that bring a symbol to the head of the list, tested in the case-folded name.
constexpr std::array<std::string_view, 6> kPreferredWords = {"volatility", "xau", "gold", "boom", "crash", "step"};
// Exact names tried first for the default symbol, in this order.
constexpr std::array<std::string_view, 4> kPreferredDefaults = {"Volatility 75 Index", "Volatility 75 (1s) Index",
                                                                "XAUUSD", "GOLD"};

// Length in characters (code points) of UTF-8 text; a stray byte counts as one character.
size_t char_length(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool lacks_preferred_word(const std::string& folded) {
  return std::none_of(kPreferredWords.begin(), kPreferredWords.end(),
                      [&](std::string_view word) { return folded.find(word) != std::string::npos; });
}

}  // namespace

MT5Gateway::MT5Gateway(std::unique_ptr<mt5::MT5Terminal> terminal, const Clock& clock)
    : terminal_(std::move(terminal)), clock_(clock) {
  if (!terminal_) throw Error("Le composant MetaTrader5 ne peut pas demarrer: aucun terminal");
}

std::string MT5Gateway::last_error_text() const { return terminal_->last_error().text; }

ConnectionStatus MT5Gateway::connect(const BrokerConfig& config, const std::string& password) {
  const ReadScope reads(*this, nullptr);
  mt5::InitializeOptions reuse;
  reuse.path = config.terminal_path();
  reuse.timeout = kReuseTimeoutMs;
  // A running terminal already logged in to this account is taken over without the password.
  if (terminal_->initialize(reuse)) {
    const auto account = terminal_->account_info();
    if (account && account->login == config.login() && account->server == config.server()) {
      const auto term = terminal_->terminal_info();
      std::string message = "Session MT5 ouverte reutilisee";
      if (term && !term->trade_allowed) message += " - connexion valide, mais Algo Trading est desactive dans MT5";
      return ConnectionStatus{true, message, account->balance, account->equity, account->server};
    }
    terminal_->shutdown();
  }

  mt5::InitializeOptions login;
  login.login = config.login();
  login.password = password;
  login.server = config.server();
  login.path = config.terminal_path();
  login.timeout = kLoginTimeoutMs;
  if (!terminal_->initialize(login)) return ConnectionStatus{false, "Connexion refusee: " + last_error_text()};

  const auto account = terminal_->account_info();
  if (!account) {
    terminal_->shutdown();
    return ConnectionStatus{false, "Informations du compte indisponibles"};
  }
  const auto term = terminal_->terminal_info();
  std::string message = "Connexion MT5 validee";
  if (term && !term->trade_allowed) message += " - activez Algo Trading dans MT5 avant toute execution";
  return ConnectionStatus{true, message, account->balance, account->equity, account->server,
                          terminal_->take_notices()};
}

void MT5Gateway::shutdown() { terminal_->shutdown(); }

LiveSnapshot MT5Gateway::snapshot() {
  const auto account = terminal_->account_info();
  if (!account) throw Error("Compte MT5 deconnecte");
  // Unreadable positions are said as such: an empty list would tell a trader that nothing is open.
  const auto positions = terminal_->positions_get();
  if (!positions) throw Error("Positions MT5 illisibles: " + last_error_text());
  std::vector<PositionView> views;
  views.reserve(positions->size());
  for (const mt5::Position& p : *positions) {
    views.push_back(PositionView{p.ticket, p.symbol, p.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL", p.volume,
                                 p.price_open, p.price_current, p.sl, p.tp, p.profit, p.magic});
  }
  return LiveSnapshot{account->balance, account->equity, account->margin_free, std::move(views)};
}

Json MT5Gateway::account_metadata() {
  const auto account = terminal_->account_info();
  const auto term = terminal_->terminal_info();
  if (!account) return Json::object();
  Json out = Json::object();
  out["login"] = account->login;
  out["server"] = account->server;
  out["company"] = account->company;
  out["currency"] = account->currency;
  // The terminal's Algo Trading switch, not the account's permission.
  out["trade_allowed"] = term ? term->trade_allowed : false;
  out["leverage"] = account->leverage;
  return out;
}

Outcome MT5Gateway::execution_status() {
  const auto term = terminal_->terminal_info();
  const auto account = terminal_->account_info();
  if (!term || !account) return {false, "Terminal ou compte MT5 indisponible"};
  if (term->tradeapi_disabled) return {false, "L'API de trading est desactivee dans MT5"};
  if (!term->trade_allowed) return {false, "Activez le bouton Algo Trading dans MT5"};
  if (!account->trade_allowed) return {false, "Le broker interdit le trading sur ce compte"};
  if (!account->trade_expert) return {false, "Le compte interdit les ordres des Expert Advisors"};
  return {true, "Execution MT5 autorisee"};
}

std::vector<std::string> MT5Gateway::available_symbols() { return *available_symbols_shared(); }

std::shared_ptr<const std::vector<std::string>> MT5Gateway::available_symbols_shared() {
  const auto symbols = terminal_->symbols_get();
  if (!symbols || symbols->empty()) return std::make_shared<const std::vector<std::string>>();
  const bool same = listed_order_ && listed_names_.size() == symbols->size() &&
                    std::equal(symbols->begin(), symbols->end(), listed_names_.begin(),
                               [](const mt5::SymbolInfo& s, const std::string& name) { return s.name == name; });
  if (same) return listed_order_;

  std::vector<std::string> listed;
  listed.reserve(symbols->size());
  for (const mt5::SymbolInfo& s : *symbols) listed.push_back(s.name);
  std::vector<std::string> names = listed;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // Names holding a preferred word first, then by case-folded name; the stable sort keeps the exact-text
  // order between names that fold alike (EURUSD before eurusd).
  std::vector<std::pair<std::pair<bool, std::string>, std::string>> keyed;
  keyed.reserve(names.size());
  for (std::string& name : names) {
    std::string folded = casefold(name);
    const bool lacks = lacks_preferred_word(folded);
    keyed.push_back({{lacks, std::move(folded)}, std::move(name)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto out = std::make_shared<std::vector<std::string>>();
  out->reserve(keyed.size());
  for (auto& entry : keyed) out->push_back(std::move(entry.second));
  listed_names_ = std::move(listed);
  listed_order_ = std::move(out);
  return listed_order_;
}

const std::vector<std::string>& MT5Gateway::compact_names(const std::vector<mt5::SymbolInfo>& symbols) {
  const bool same = folded_names_.size() == symbols.size() &&
                    std::equal(symbols.begin(), symbols.end(), folded_names_.begin(),
                               [](const mt5::SymbolInfo& s, const std::string& name) { return s.name == name; });
  if (!same) {
    folded_names_.clear();
    compact_names_.clear();
    folded_names_.reserve(symbols.size());
    compact_names_.reserve(symbols.size());
    for (const mt5::SymbolInfo& s : symbols) {
      folded_names_.push_back(s.name);
      compact_names_.push_back(compact_symbol(s.name));
    }
  }
  return compact_names_;
}

const std::vector<std::string>& MT5Gateway::compact_names(const std::vector<std::string>& names) {
  if (folded_names_ != names) {
    folded_names_ = names;
    compact_names_.clear();
    compact_names_.reserve(names.size());
    for (const std::string& name : names) compact_names_.push_back(compact_symbol(name));
  }
  return compact_names_;
}

std::string MT5Gateway::resolve_symbol(const std::string& query) { return _match_symbol(query).name; }

MT5Gateway::SymbolMatch MT5Gateway::_match_symbol(const std::string& query) {
  const auto symbols = terminal_->symbols_get();
  if (!symbols) {
    SymbolMatch unresolved;
    unresolved.name = query;
    return unresolved;
  }
  const std::vector<std::string>& compact = compact_names(*symbols);
  // compact_names keeps the names it folded, which are the terminal's just read.
  return match_in(query, folded_names_, compact);
}

MT5Gateway::SymbolMatch MT5Gateway::match_in(const std::string& query, const std::vector<std::string>& names,
                                             const std::vector<std::string>& compact) {
  SymbolMatch match;
  match.name = query;
  // The same few names are resolved at every cycle: the last query's fold is kept.
  if (!folded_query_ || *folded_query_ != query) {
    folded_query_ = query;
    compact_query_ = compact_symbol(query);
  }
  const std::string& wanted = compact_query_;
  for (size_t i = 0; i < names.size(); ++i) {
    if (compact[i] == wanted) {
      match.name = names[i];
      match.exact = true;
      return match;
    }
  }
  if (wanted.empty()) return match;
  const std::string* best = nullptr;
  size_t best_length = 0;
  const std::string* counted = nullptr;  // a name listed twice counts once
  for (size_t i = 0; i < names.size(); ++i) {
    if (compact[i].find(wanted) == std::string::npos) continue;
    if (counted == nullptr || *counted != names[i]) ++match.containing;
    counted = &names[i];
    const size_t length = char_length(names[i]);
    if (!best || length < best_length) {
      best = &names[i];
      best_length = length;
    }
  }
  if (best) match.name = *best;
  return match;
}

std::string MT5Gateway::default_symbol() {
  const auto symbols = terminal_->symbols_get();
  if (!symbols) return "";
  for (std::string_view preferred : kPreferredDefaults) {
    const bool exists = std::any_of(symbols->begin(), symbols->end(),
                                    [&](const mt5::SymbolInfo& s) { return s.name == preferred; });
    if (exists && terminal_->symbol_select(std::string(preferred), true)) return std::string(preferred);
  }
  for (const mt5::SymbolInfo& s : *symbols) {
    if (s.visible && terminal_->symbol_select(s.name, true)) return s.name;
  }
  return "";
}

}  // namespace veltrano
