#include "terminal_sim/simulated_terminal.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "terminal_sim/market.h"

namespace veltrano::sim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int STATE_FORMAT = 1;
constexpr int COMMENT_LIMIT = 31;

mt5::LastError ok_error() { return {}; }
mt5::LastError no_ipc() { return {mt5::RES_E_INTERNAL_FAIL_CONNECT, "No IPC connection"}; }
mt5::LastError auth_failed() { return {mt5::RES_E_AUTH_FAILED, "Terminal: Authorization failed"}; }
mt5::LastError call_failed() { return {mt5::RES_E_FAIL, "Terminal: Call failed"}; }
mt5::LastError not_found() { return {mt5::RES_E_NOT_FOUND, "Terminal: Not found"}; }
mt5::LastError invalid_params() { return {mt5::RES_E_INVALID_PARAMS, "Terminal: Invalid params"}; }

double round_digits(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::nearbyint(value * scale) / scale;
}

std::string retcode_comment(int code) {
  switch (code) {
    case 0: return "Done";
    case mt5::TRADE_RETCODE_REQUOTE: return "Requote";
    case mt5::TRADE_RETCODE_REJECT: return "Request rejected";
    case mt5::TRADE_RETCODE_CANCEL: return "Request canceled by trader";
    case mt5::TRADE_RETCODE_PLACED: return "Order placed";
    case mt5::TRADE_RETCODE_DONE: return "Request executed";
    case mt5::TRADE_RETCODE_DONE_PARTIAL: return "Request executed partially";
    case mt5::TRADE_RETCODE_ERROR: return "Request processing error";
    case mt5::TRADE_RETCODE_TIMEOUT: return "Request canceled by timeout";
    case mt5::TRADE_RETCODE_INVALID: return "Invalid request";
    case mt5::TRADE_RETCODE_INVALID_VOLUME: return "Invalid volume";
    case mt5::TRADE_RETCODE_INVALID_PRICE: return "Invalid price";
    case mt5::TRADE_RETCODE_INVALID_STOPS: return "Invalid stops";
    case mt5::TRADE_RETCODE_TRADE_DISABLED: return "Trade disabled";
    case mt5::TRADE_RETCODE_MARKET_CLOSED: return "Market closed";
    case mt5::TRADE_RETCODE_NO_MONEY: return "No money";
    case mt5::TRADE_RETCODE_PRICE_CHANGED: return "Prices changed";
    case mt5::TRADE_RETCODE_PRICE_OFF: return "No quotes";
    case mt5::TRADE_RETCODE_NO_CHANGES: return "No changes";
    case mt5::TRADE_RETCODE_SERVER_DISABLES_AT: return "AutoTrading disabled by server";
    case mt5::TRADE_RETCODE_CLIENT_DISABLES_AT: return "AutoTrading disabled by client";
    case mt5::TRADE_RETCODE_FROZEN: return "Frozen";
    case mt5::TRADE_RETCODE_INVALID_FILL: return "Unsupported filling mode";
    case mt5::TRADE_RETCODE_CONNECTION: return "No connection";
    case mt5::TRADE_RETCODE_LIMIT_VOLUME: return "Volume limit reached";
    case mt5::TRADE_RETCODE_INVALID_ORDER: return "Invalid order type";
    case mt5::TRADE_RETCODE_POSITION_CLOSED: return "Position closed";
    case mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME: return "Invalid close volume";
    case mt5::TRADE_RETCODE_LIMIT_POSITIONS: return "Positions limit reached";
    case 10042: return "Long positions only";
    case 10043: return "Short positions only";
    case 10044: return "Close only";
    default: return "Request rejected";
  }
}

// ---- JSON forms of the records (state file and scenarios) ----

json position_json(const mt5::Position& p, int64_t swap_day) {
  return json{{"ticket", p.ticket}, {"time", p.time},       {"type", p.type},
              {"magic", p.magic},   {"identifier", p.identifier}, {"reason", p.reason},
              {"volume", p.volume}, {"price_open", p.price_open}, {"sl", p.sl},
              {"tp", p.tp},         {"swap", p.swap},       {"symbol", p.symbol},
              {"comment", p.comment}, {"swap_day", swap_day}};
}

int side_from_json(const json& v) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "buy" || s == "BUY") return mt5::POSITION_TYPE_BUY;
    if (s == "sell" || s == "SELL") return mt5::POSITION_TYPE_SELL;
    throw Error("type inconnu: " + s);
  }
  return v.get<int>();
}

mt5::Position position_from_json(const json& j, double now) {
  mt5::Position p;
  p.ticket = j.at("ticket").get<int64_t>();
  p.symbol = j.at("symbol").get<std::string>();
  p.type = side_from_json(j.at("type"));
  p.volume = j.at("volume").get<double>();
  p.price_open = j.at("price_open").get<double>();
  p.time = j.value("time", static_cast<int64_t>(now));
  p.magic = j.value("magic", int64_t{0});
  p.identifier = j.value("identifier", p.ticket);
  p.reason = j.value("reason", mt5::DEAL_REASON_EXPERT);
  p.sl = j.value("sl", 0.0);
  p.tp = j.value("tp", 0.0);
  p.swap = j.value("swap", 0.0);
  p.comment = j.value("comment", std::string());
  return p;
}

json deal_json(const mt5::Deal& d) {
  return json{{"ticket", d.ticket},   {"order", d.order},     {"time", d.time},
              {"type", d.type},       {"entry", d.entry},     {"magic", d.magic},
              {"position_id", d.position_id}, {"reason", d.reason}, {"volume", d.volume},
              {"price", d.price},     {"commission", d.commission}, {"swap", d.swap},
              {"profit", d.profit},   {"fee", d.fee},         {"symbol", d.symbol},
              {"comment", d.comment}};
}

mt5::Deal deal_from_json(const json& j) {
  mt5::Deal d;
  d.ticket = j.value("ticket", int64_t{0});
  d.order = j.value("order", int64_t{0});
  d.time = j.at("time").get<int64_t>();
  d.type = j.contains("type") ? side_from_json(j.at("type")) : mt5::DEAL_TYPE_BUY;
  d.entry = j.value("entry", -1);
  d.magic = j.value("magic", int64_t{0});
  d.position_id = j.value("position_id", int64_t{0});
  d.reason = j.value("reason", 0);
  d.volume = j.value("volume", 0.0);
  d.price = j.value("price", 0.0);
  d.commission = j.value("commission", 0.0);
  d.swap = j.value("swap", 0.0);
  d.profit = j.value("profit", 0.0);
  d.fee = j.value("fee", 0.0);
  d.symbol = j.value("symbol", std::string());
  d.comment = j.value("comment", std::string());
  return d;
}

int timeframe_from_text(const std::string& code) {
  static const std::map<std::string, int> codes = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1},   {"W1", mt5::TIMEFRAME_W1}, {"MN", mt5::TIMEFRAME_MN1},
      {"MN1", mt5::TIMEFRAME_MN1}};
  auto it = codes.find(code);
  if (it == codes.end()) throw Error("unite de temps inconnue: " + code);
  return it->second;
}

std::string utc_stamp(double t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

void write_atomically(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Impossible d'ecrire " + tmp.string());
    out << text;
    out.flush();
    if (!out) throw Error("Impossible d'ecrire " + tmp.string());
  }
  ::chmod(tmp.c_str(), 0600);
  fs::rename(tmp, file);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct SimulatedTerminal::Impl {
  struct Account {
    int64_t login = 0;
    std::string password_hash;
    std::string name;
    std::string server;
    std::string currency = "USD";
    int64_t leverage = 100;
    double balance = 0.0;
    double credit = 0.0;
    bool trade_allowed = true;
    bool trade_expert = true;
    double so_call = 100.0;
    double so_so = 50.0;
    std::vector<mt5::Position> positions;
    std::vector<mt5::Deal> deals;
    std::map<int64_t, int64_t> swap_day;  // position ticket -> last day whose rollover was charged
  };
  struct Symbol {
    SymbolContract contract;
    std::optional<double> anchor;
    std::optional<mt5::Tick> initial_tick;
    std::vector<mt5::Tick> script;
    std::vector<std::pair<int, std::vector<mt5::Rate>>> bars;
    std::unique_ptr<SymbolMarket> market;
  };
  struct Queued {
    std::string operation;
    int retcode;
    std::string comment;
  };
  struct Figures {
    double profit = 0, equity = 0, margin = 0, margin_free = 0, margin_level = 0;
  };
  struct Check {
    int retcode = 0;
    double price = 0.0;
    double margin_change = 0.0;
    double commission = 0.0;
    int position_index = -1;
  };

  const Clock& clock;
  SimSettings settings;
  mutable std::mutex mu;
  mt5::LastError last;
  double time_offset = 0.0;
  std::optional<double> frozen_time;
  double start = 0.0;
  std::vector<Symbol> symbols;
  std::map<std::string, size_t> by_name;
  std::map<int64_t, Account> accounts;
  std::optional<int64_t> session_login;
  bool connected = false;
  bool trade_allowed = true;
  bool tradeapi_disabled = false;
  int64_t next_order = 5000001;
  int64_t next_deal = 3000001;
  int64_t next_request = 1;
  std::vector<Fault> faults;
  std::deque<Queued> queued;
  std::map<std::string, double> saved_prices;
  bool persistent = false;
  bool dirty = false;
  fs::path dir;
  std::string write_error;
  double control_checked = -1e18;
  // The control file is replaced atomically, so a new inode tells a new version even within one
  // timestamp tick of the file system.
  struct ControlStamp {
    ino_t inode = 0;
    int64_t mtime_ns = 0;
    off_t size = -1;
    bool operator==(const ControlStamp&) const = default;
  } control_stamp;

  Impl(const Clock& c, SimSettings s) : clock(c), settings(std::move(s)) {
    if (sodium_init() < 0) throw Error("libsodium ne peut pas demarrer");
    start = clock.now();
  }

  double now() const { return frozen_time ? *frozen_time : clock.now() + time_offset; }

  void fail(mt5::LastError e) { last = std::move(e); }

  void add_symbol(SymbolContract contract) {
    by_name[contract.info.name] = symbols.size();
    Symbol s;
    s.contract = std::move(contract);
    symbols.push_back(std::move(s));
  }

  Symbol* find_symbol(const std::string& name) {
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : &symbols[it->second];
  }

  Account* account() {
    if (!session_login) return nullptr;
    auto it = accounts.find(*session_login);
    return it == accounts.end() ? nullptr : &it->second;
  }

  // A fault injected for this call, consumed when it has a count.
  bool faulted(const std::string& operation, const std::string* symbol = nullptr, int timeframe = 0) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->operation != operation) continue;
      if (it->symbol && (symbol == nullptr || *symbol != *it->symbol)) continue;
      if (it->timeframe && *it->timeframe != timeframe) continue;
      last = it->error;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      return true;
    }
    return false;
  }

  // ---- markets ----

  SymbolMarket& market(Symbol& s) {
    if (!s.market) {
      auto anchor = s.anchor;
      if (!anchor) {
        auto saved = saved_prices.find(s.contract.info.name);
        if (saved != saved_prices.end()) anchor = saved->second;
      }
      s.market = std::make_unique<SymbolMarket>(s.contract, settings.seed, start, anchor);
      if (s.initial_tick) s.market->apply_tick(*s.initial_tick);
      for (auto& [tf, bars] : s.bars) s.market->script_bars(tf, std::move(bars));
      s.bars.clear();
      if (!s.script.empty()) s.market->script_ticks(std::move(s.script));
    }
    const double t = now();
    s.market->advance_to(t, [&](const mt5::Tick& tick) { on_tick(s, tick); });
    return *s.market;
  }

  void on_tick(Symbol& s, const mt5::Tick& tick) {
    for (auto& [login, acc] : accounts) {
      for (size_t i = 0; i < acc.positions.size();) {
        const mt5::Position& p = acc.positions[i];
        if (p.symbol != s.contract.info.name) {
          ++i;
          continue;
        }
        const bool buy = p.type == mt5::POSITION_TYPE_BUY;
        const double price = buy ? tick.bid : tick.ask;
        const bool sl_hit = p.sl > 0.0 && (buy ? price <= p.sl : price >= p.sl);
        const bool tp_hit = p.tp > 0.0 && (buy ? price >= p.tp : price <= p.tp);
        if (sl_hit || tp_hit) {
          const int digits = s.contract.info.digits;
          const std::string comment = sl_hit ? "[sl " + format_price(p.sl, digits) + "]"
                                             : "[tp " + format_price(p.tp, digits) + "]";
          close_position(acc, i, p.volume, price, sl_hit ? mt5::DEAL_REASON_SL : mt5::DEAL_REASON_TP, p.magic,
                         comment, tick.time);
          continue;
        }
        ++i;
      }
    }
  }

  static std::string format_price(double value, int digits) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(digits);
    out << value;
    return out.str();
  }

  // Brings every market that holds a position to now, then rollovers and stop-outs.
  void sync() {
    watch_control();
    std::vector<Symbol*> held;
    for (auto& [login, acc] : accounts)
      for (const auto& p : acc.positions)
        if (Symbol* s = find_symbol(p.symbol); s && std::find(held.begin(), held.end(), s) == held.end())
          held.push_back(s);
    for (Symbol* s : held) market(*s);
    const int64_t today = static_cast<int64_t>(std::floor(now() / 86400.0));
    for (auto& [login, acc] : accounts) {
      for (auto& p : acc.positions) {
        auto [it, inserted] = acc.swap_day.try_emplace(p.ticket, static_cast<int64_t>(std::floor(p.time / 86400.0)));
        if (today > it->second) {
          const Symbol* s = find_symbol(p.symbol);
          const double rate = s ? (p.type == mt5::POSITION_TYPE_BUY ? s->contract.swap_long : s->contract.swap_short) : 0.0;
          if (rate != 0.0) {
            p.swap = round_digits(p.swap + rate * p.volume * static_cast<double>(today - it->second), 2);
            dirty = true;
          }
          it->second = today;
        }
      }
      stop_out(acc);
    }
    persist_if_dirty();
  }

  void stop_out(Account& acc) {
    while (!acc.positions.empty()) {
      const Figures f = figures(acc);
      if (f.margin <= 0.0 || acc.so_so <= 0.0 || f.margin_level >= acc.so_so) return;
      size_t worst = 0;
      for (size_t i = 1; i < acc.positions.size(); ++i)
        if (acc.positions[i].profit < acc.positions[worst].profit) worst = i;
      const mt5::Position& p = acc.positions[worst];
      std::ostringstream comment;
      comment << "[so " << format_price(f.margin_level, 2) << "%]";
      close_position(acc, worst, p.volume, p.price_current, mt5::DEAL_REASON_SO, p.magic, comment.str(),
                     static_cast<int64_t>(now()));
    }
  }

  // ---- money ----

  double position_profit(const Symbol& s, int type, double volume, double open, double close) const {
    const double dir = type == mt5::POSITION_TYPE_BUY ? 1.0 : -1.0;
    const double tick = s.contract.info.trade_tick_size > 0 ? s.contract.info.trade_tick_size : s.contract.info.point;
    if (!(tick > 0)) return 0.0;
    return round_digits(dir * (close - open) / tick * s.contract.info.trade_tick_value * volume, 2);
  }

  double margin_for(const Symbol& s, const Account& acc, double volume, double price) const {
    const auto& i = s.contract.info;
    const double lev = acc.leverage > 0 ? static_cast<double>(acc.leverage) : 1.0;
    if (i.currency_base == acc.currency && i.currency_profit != acc.currency)
      return round_digits(volume * i.trade_contract_size / lev, 2);
    return round_digits(volume * i.trade_contract_size * price / lev, 2);
  }

  // Updates each position's current price and profit (markets are already at now) and sums the account.
  Figures figures(Account& acc) {
    Figures f;
    for (auto& p : acc.positions) {
      Symbol* s = find_symbol(p.symbol);
      if (s == nullptr) continue;
      if (s->market) {
        const mt5::Tick& t = s->market->tick();
        p.price_current = p.type == mt5::POSITION_TYPE_BUY ? t.bid : t.ask;
      } else if (p.price_current == 0.0) {
        p.price_current = p.price_open;
      }
      p.profit = position_profit(*s, p.type, p.volume, p.price_open, p.price_current);
      f.profit += p.profit + p.swap;
      f.margin += margin_for(*s, acc, p.volume, p.price_open);
    }
    f.profit = round_digits(f.profit, 2);
    f.margin = round_digits(f.margin, 2);
    f.equity = round_digits(acc.balance + acc.credit + f.profit, 2);
    f.margin_free = round_digits(f.equity - f.margin, 2);
    f.margin_level = f.margin > 0.0 ? round_digits(f.equity / f.margin * 100.0, 2) : 0.0;
    return f;
  }

  mt5::AccountInfo account_record(Account& acc) {
    const Figures f = figures(acc);
    mt5::AccountInfo a;
    a.login = acc.login;
    a.trade_mode = 0;
    a.leverage = acc.leverage;
    a.limit_orders = 200;
    a.margin_so_mode = 0;
    a.trade_allowed = acc.trade_allowed;
    a.trade_expert = acc.trade_expert;
    a.margin_mode = mt5::ACCOUNT_MARGIN_MODE_RETAIL_HEDGING;
    a.currency_digits = 2;
    a.balance = round_digits(acc.balance, 2);
    a.credit = acc.credit;
    a.profit = f.profit;
    a.equity = f.equity;
    a.margin = f.margin;
    a.margin_free = f.margin_free;
    a.margin_level = f.margin_level;
    a.margin_so_call = acc.so_call;
    a.margin_so_so = acc.so_so;
    a.name = acc.name;
    a.server = acc.server;
    a.currency = acc.currency;
    a.company = settings.company;
    return a;
  }

  // ---- orders ----

  int64_t add_deal(Account& acc, mt5::Deal d) {
    d.ticket = next_deal++;
    acc.deals.push_back(d);
    return d.ticket;
  }

  int64_t close_position(Account& acc, size_t index, double volume, double price, int reason, int64_t magic,
                         const std::string& comment, int64_t time) {
    mt5::Position& p = acc.positions[index];
    const Symbol* s = find_symbol(p.symbol);
    const bool whole = volume >= p.volume - 1e-9;
    const double share = whole ? 1.0 : volume / p.volume;
    mt5::Deal d;
    d.order = next_order++;
    d.time = time;
    d.type = p.type == mt5::POSITION_TYPE_BUY ? mt5::DEAL_TYPE_SELL : mt5::DEAL_TYPE_BUY;
    d.entry = mt5::DEAL_ENTRY_OUT;
    d.magic = magic;
    d.position_id = p.identifier;
    d.reason = reason;
    d.volume = volume;
    d.price = price;
    d.commission = s ? round_digits(-s->contract.commission_per_lot * volume, 2) : 0.0;
    d.swap = round_digits(p.swap * share, 2);
    d.profit = s ? position_profit(*s, p.type, volume, p.price_open, price) : 0.0;
    d.symbol = p.symbol;
    d.comment = comment;
    acc.balance = round_digits(acc.balance + d.profit + d.commission + d.swap, 2);
    const int64_t ticket = add_deal(acc, d);
    if (whole) {
      acc.swap_day.erase(p.ticket);
      acc.positions.erase(acc.positions.begin() + static_cast<std::ptrdiff_t>(index));
    } else {
      p.volume = round_digits(p.volume - volume, 8);
      p.swap = round_digits(p.swap - d.swap, 2);
    }
    dirty = true;
    return ticket;
  }

  int position_index(const Account& acc, int64_t ticket) const {
    for (size_t i = 0; i < acc.positions.size(); ++i)
      if (acc.positions[i].ticket == ticket) return static_cast<int>(i);
    return -1;
  }

  static bool volume_fits(double volume, double step) {
    if (!(step > 0)) return true;
    const double k = volume / step;
    return std::abs(k - std::nearbyint(k)) <= 1e-7 * std::max(1.0, std::abs(k));
  }

  // Stops of a position of `type` against the current prices, with the stops level.
  static bool stops_valid(const SymbolContract& contract, const mt5::Tick& t, int type, double sl, double tp) {
    const double level = contract.info.trade_stops_level * contract.info.point;
    const double eps = contract.info.point * 1e-6;
    if (type == mt5::POSITION_TYPE_BUY) {
      if (sl > 0 && !(t.bid - sl >= level - eps && t.bid - sl > eps)) return false;
      if (tp > 0 && !(tp - t.bid >= level - eps && tp - t.bid > eps)) return false;
    } else {
      if (sl > 0 && !(sl - t.ask >= level - eps && sl - t.ask > eps)) return false;
      if (tp > 0 && !(t.ask - tp >= level - eps && t.ask - tp > eps)) return false;
    }
    return true;
  }

  // A position whose price lies within the freeze level of its stops can be neither modified nor closed.
  static bool frozen(const SymbolContract& contract, const mt5::Tick& t, const mt5::Position& p) {
    const double freeze = contract.info.trade_freeze_level * contract.info.point;
    if (!(freeze > 0)) return false;
    if (p.type == mt5::POSITION_TYPE_BUY)
      return (p.sl > 0 && t.bid - p.sl <= freeze) || (p.tp > 0 && p.tp - t.bid <= freeze);
    return (p.sl > 0 && p.sl - t.ask <= freeze) || (p.tp > 0 && t.ask - p.tp <= freeze);
  }

  Check validate(Account& acc, const mt5::TradeRequest& r) {
    Check c;
    auto refuse = [&](int code) {
      c.retcode = code;
      return c;
    };
    if (r.action != mt5::TRADE_ACTION_DEAL && r.action != mt5::TRADE_ACTION_SLTP)
      return refuse(mt5::TRADE_RETCODE_INVALID);
    const bool targets_position = r.position != 0 || r.action == mt5::TRADE_ACTION_SLTP;
    std::string name = r.symbol;
    if (name.empty() && targets_position) {
      const int found = position_index(acc, r.position);
      if (found >= 0) name = acc.positions[static_cast<size_t>(found)].symbol;
    }
    Symbol* s = find_symbol(name);
    // The market moves first: a tick now may close the very position this request is about.
    const mt5::Tick tick = s != nullptr ? market(*s).tick() : mt5::Tick{};
    int pos = -1;
    if (targets_position) {
      pos = position_index(acc, r.position);
      if (pos < 0) return refuse(mt5::TRADE_RETCODE_POSITION_CLOSED);
    }
    if (s == nullptr) return refuse(mt5::TRADE_RETCODE_INVALID);
    if (pos >= 0 && acc.positions[static_cast<size_t>(pos)].symbol != name) return refuse(mt5::TRADE_RETCODE_INVALID);
    const SymbolContract& contract = s->contract;
    if (!trade_allowed) return refuse(mt5::TRADE_RETCODE_CLIENT_DISABLES_AT);
    if (!acc.trade_allowed) return refuse(mt5::TRADE_RETCODE_TRADE_DISABLED);
    if (!acc.trade_expert) return refuse(mt5::TRADE_RETCODE_SERVER_DISABLES_AT);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_DISABLED) return refuse(mt5::TRADE_RETCODE_TRADE_DISABLED);
    if (!session_open(contract.session, static_cast<int64_t>(now()))) return refuse(mt5::TRADE_RETCODE_MARKET_CLOSED);
    c.position_index = pos;

    if (r.action == mt5::TRADE_ACTION_SLTP) {
      const mt5::Position& p = acc.positions[static_cast<size_t>(pos)];
      const double sl = round_digits(r.sl, contract.info.digits);
      const double tp = round_digits(r.tp, contract.info.digits);
      if (sl == p.sl && tp == p.tp) return refuse(mt5::TRADE_RETCODE_NO_CHANGES);
      if (frozen(contract, tick, p)) return refuse(mt5::TRADE_RETCODE_FROZEN);
      if (!stops_valid(contract, tick, p.type, sl, tp)) return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
      return c;
    }

    if (r.type != mt5::ORDER_TYPE_BUY && r.type != mt5::ORDER_TYPE_SELL) return refuse(mt5::TRADE_RETCODE_INVALID_ORDER);
    const double eps = 1e-9;
    if (!(r.volume > 0) || r.volume < contract.info.volume_min - eps || r.volume > contract.info.volume_max + eps ||
        !volume_fits(r.volume, contract.info.volume_step))
      return refuse(mt5::TRADE_RETCODE_INVALID_VOLUME);
    const int flags = contract.info.filling_mode;
    const bool filling_ok =
        (r.type_filling == mt5::ORDER_FILLING_FOK && (flags & mt5::SYMBOL_FILLING_FOK) != 0) ||
        (r.type_filling == mt5::ORDER_FILLING_IOC && (flags & mt5::SYMBOL_FILLING_IOC) != 0) ||
        (r.type_filling == mt5::ORDER_FILLING_RETURN && contract.info.trade_exemode != mt5::SYMBOL_TRADE_EXECUTION_MARKET);
    if (!filling_ok) return refuse(mt5::TRADE_RETCODE_INVALID_FILL);
    const bool buy = r.type == mt5::ORDER_TYPE_BUY;
    c.price = buy ? tick.ask : tick.bid;
    if (contract.info.trade_exemode == mt5::SYMBOL_TRADE_EXECUTION_INSTANT && r.price > 0 &&
        std::abs(r.price - c.price) > r.deviation * contract.info.point + contract.info.point * 1e-6)
      return refuse(mt5::TRADE_RETCODE_REQUOTE);
    c.commission = round_digits(contract.commission_per_lot * r.volume, 2);

    if (pos >= 0) {
      const mt5::Position& p = acc.positions[static_cast<size_t>(pos)];
      const bool closes = (p.type == mt5::POSITION_TYPE_BUY) != buy;
      if (!closes) return refuse(mt5::TRADE_RETCODE_INVALID);
      if (r.volume > p.volume + eps) return refuse(mt5::TRADE_RETCODE_INVALID_CLOSE_VOLUME);
      if (frozen(contract, tick, p)) return refuse(mt5::TRADE_RETCODE_FROZEN);
      c.margin_change = -margin_for(*s, acc, r.volume, p.price_open);
      return c;
    }
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_CLOSEONLY) return refuse(10044);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_LONGONLY && !buy) return refuse(10042);
    if (contract.info.trade_mode == mt5::SYMBOL_TRADE_MODE_SHORTONLY && buy) return refuse(10043);
    if (contract.info.volume_limit > 0) {
      double open_volume = 0.0;
      for (const auto& p : acc.positions)
        if (p.symbol == name) open_volume += p.volume;
      if (open_volume + r.volume > contract.info.volume_limit + eps) return refuse(mt5::TRADE_RETCODE_LIMIT_VOLUME);
    }
    const double sl = round_digits(r.sl, contract.info.digits);
    const double tp = round_digits(r.tp, contract.info.digits);
    if (!stops_valid(contract, tick, buy ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL, sl, tp))
      return refuse(mt5::TRADE_RETCODE_INVALID_STOPS);
    c.margin_change = margin_for(*s, acc, r.volume, c.price);
    const Figures f = figures(acc);
    if (f.margin_free - c.margin_change - c.commission < 0.0) return refuse(mt5::TRADE_RETCODE_NO_MONEY);
    return c;
  }

  // Shared start of order_check and order_send: an absent answer, or the account to trade on.
  Account* trade_gate(const mt5::TradeRequest& r, const std::string& operation) {
    // The terminal counts characters, not bytes.
    const auto characters = std::count_if(r.comment.begin(), r.comment.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    if (characters > COMMENT_LIMIT) {
      fail({mt5::RES_E_INVALID_PARAMS, "Invalid \"comment\" argument"});
      return nullptr;
    }
    if (!connected) {
      fail(no_ipc());
      return nullptr;
    }
    if (faulted(operation, &r.symbol)) return nullptr;
    watch_control();
    if (tradeapi_disabled) {
      fail({mt5::RES_E_AUTO_TRADING_DISABLED, "Terminal: Trading via API disabled"});
      return nullptr;
    }
    Account* acc = account();
    if (acc == nullptr) fail(auth_failed());
    return acc;
  }

  std::optional<Queued> take_queued(const std::string& operation) {
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->operation == operation) {
        Queued q = *it;
        queued.erase(it);
        return q;
      }
    }
    return std::nullopt;
  }

  // ---- persistence ----

  fs::path state_path() const { return dir / STATE_FILE; }

  json state_json() {
    json accs = json::array();
    for (auto& [login, acc] : accounts) {
      json positions = json::array();
      for (const auto& p : acc.positions) {
        auto it = acc.swap_day.find(p.ticket);
        positions.push_back(position_json(p, it == acc.swap_day.end() ? p.time / 86400 : it->second));
      }
      json deals = json::array();
      for (const auto& d : acc.deals) deals.push_back(deal_json(d));
      accs.push_back(json{{"login", acc.login},       {"password_hash", acc.password_hash},
                          {"name", acc.name},         {"server", acc.server},
                          {"currency", acc.currency}, {"leverage", acc.leverage},
                          {"balance", acc.balance},   {"credit", acc.credit},
                          {"positions", positions},   {"deals", deals}});
    }
    json prices = saved_prices;
    json selected = json::array();
    for (auto& s : symbols) {
      if (s.market) prices[s.contract.info.name] = s.market->tick().bid;
      if (s.contract.info.visible) selected.push_back(s.contract.info.name);
    }
    return json{{"format", STATE_FORMAT},
                {"server", settings.server},
                {"session_login", session_login ? json(*session_login) : json(nullptr)},
                {"next_order", next_order},
                {"next_deal", next_deal},
                {"accounts", accs},
                {"prices", prices},
                {"market_watch", selected}};
  }

  // False when the state file could not be written; the change stays pending and is written by the next
  // call that succeeds. A terminal call never throws for it: the trade itself has been made.
  bool persist_if_dirty() {
    if (!dirty) return true;
    if (!persistent) {
      dirty = false;
      return true;
    }
    try {
      write_atomically(state_path(), state_json().dump(2));
      dirty = false;
      write_error.clear();
      return true;
    } catch (const std::exception& e) {
      write_error = e.what();
      return false;
    }
  }

  void load_state() {
    const fs::path file = state_path();
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    std::string reason;
    try {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const json j = parse_bounded_json(text.str());
      if (j.at("format").get<int>() != STATE_FORMAT) throw Error("format inconnu");
      for (const auto& a : j.at("accounts")) {
        Account acc;
        acc.login = a.at("login").get<int64_t>();
        acc.password_hash = a.at("password_hash").get<std::string>();
        acc.name = a.at("name").get<std::string>();
        acc.server = a.at("server").get<std::string>();
        acc.currency = a.at("currency").get<std::string>();
        acc.leverage = a.at("leverage").get<int64_t>();
        acc.balance = a.at("balance").get<double>();
        acc.credit = a.value("credit", 0.0);
        for (const auto& p : a.at("positions")) {
          mt5::Position pos = position_from_json(p, now());
          acc.swap_day[pos.ticket] = p.value("swap_day", pos.time / 86400);
          acc.positions.push_back(pos);
        }
        for (const auto& d : a.at("deals")) acc.deals.push_back(deal_from_json(d));
        accounts[acc.login] = std::move(acc);
      }
      const json& sl = j.at("session_login");
      if (!sl.is_null()) session_login = sl.get<int64_t>();
      next_order = j.at("next_order").get<int64_t>();
      next_deal = j.at("next_deal").get<int64_t>();
      for (const auto& [name, price] : j.at("prices").items()) saved_prices[name] = price.get<double>();
      if (j.contains("market_watch")) {
        for (auto& s : symbols) s.contract.info.visible = s.contract.info.select = false;
        for (const auto& name : j.at("market_watch"))
          if (Symbol* s = find_symbol(name.get<std::string>())) s->contract.info.visible = s->contract.info.select = true;
      }
      return;
    } catch (const json::exception& e) {
      reason = e.what();
    } catch (const Error& e) {
      reason = e.what();
    }
    // Kept aside, never overwritten: the user may want the account back.
    const fs::path aside = file.parent_path() / (file.filename().string() + ".damaged-" + utc_stamp(clock.now()));
    fs::rename(file, aside, ec);
    throw Error("Le fichier d'etat du simulateur " + file.string() + " est endommage (" + reason +
                "); il a ete mis de cote sous " + (ec ? file.string() : aside.string()));
  }

  void watch_control() {
    if (!persistent) return;
    const double mono = clock.monotonic();
    if (mono - control_checked < 0.5 && mono >= control_checked) return;
    control_checked = mono;
    const fs::path file = dir / CONTROL_FILE;
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return;
    const ControlStamp stamp{st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                             st.st_size};
    if (stamp == control_stamp) return;
    control_stamp = stamp;
    try {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const json j = parse_bounded_json(text.str());
      trade_allowed = j.value("trade_allowed", trade_allowed);
      tradeapi_disabled = j.value("tradeapi_disabled", tradeapi_disabled);
    } catch (const json::exception&) {
      // A half-written or hand-broken control file leaves the switches as they are; veltrano-sim
      // writes it atomically, so this only follows a manual edit.
    } catch (const JsonTooDeep&) {
    }
  }

  // ---- accounts ----

  std::string hash_password(const std::string& password) const {
    char out[crypto_pwhash_STRBYTES];
    const auto ops = settings.fast_password_hash ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const auto mem = settings.fast_password_hash ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
      throw Error("Memoire insuffisante pour proteger le mot de passe");
    return out;
  }

  static bool password_matches(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  }

  Account& open_account(int64_t login, const std::string& password, double balance) {
    Account acc;
    acc.login = login;
    acc.password_hash = hash_password(password);
    acc.name = "Demo " + std::to_string(login);
    acc.server = settings.server;
    acc.currency = settings.currency;
    acc.leverage = settings.leverage;
    acc.balance = balance;
    Account& stored = accounts[login] = std::move(acc);
    if (balance != 0.0) {
      mt5::Deal d;
      d.time = static_cast<int64_t>(now());
      d.type = mt5::DEAL_TYPE_BALANCE;
      d.entry = mt5::DEAL_ENTRY_IN;
      d.profit = balance;
      d.comment = "Depot initial";
      add_deal(stored, d);
    }
    dirty = true;
    return stored;
  }
};

// ---------------------------------------------------------------------------------------------------

SimulatedTerminal::SimulatedTerminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SimulatedTerminal::SimulatedTerminal(const Clock& clock, SimSettings settings)
    : impl_(std::make_unique<Impl>(clock, std::move(settings))) {
  for (auto& contract : default_catalog()) impl_->add_symbol(std::move(contract));
  if (impl_->settings.data_dir) {
    impl_->persistent = true;
    impl_->dir = *impl_->settings.data_dir;
    impl_->load_state();
  }
}

SimulatedTerminal::~SimulatedTerminal() {
  try {
    std::lock_guard lock(impl_->mu);
    impl_->dirty = true;
    impl_->persist_if_dirty();
  } catch (...) {
    // The last prices only; the account itself was written at each change.
  }
}

fs::path SimulatedTerminal::default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "veltrano";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local" / "share" / "veltrano";
}

void SimulatedTerminal::write_control(const fs::path& data_dir, bool trade_allowed, bool tradeapi_disabled) {
  const json j{{"trade_allowed", trade_allowed}, {"tradeapi_disabled", tradeapi_disabled}};
  write_atomically(data_dir / CONTROL_FILE, j.dump(2) + "\n");
}

SimulatedTerminal::Switches SimulatedTerminal::read_control(const fs::path& data_dir) {
  Switches out;
  const fs::path file = data_dir / CONTROL_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const json j = parse_bounded_json(text.str());
    out.trade_allowed = j.at("trade_allowed").get<bool>();
    out.tradeapi_disabled = j.at("tradeapi_disabled").get<bool>();
  } catch (const json::exception& e) {
    throw Error("Le fichier de commande du simulateur " + file.string() + " est endommage (" + e.what() + ")");
  }
  return out;
}

fs::path SimulatedTerminal::state_file() const { return impl_->state_path(); }

bool SimulatedTerminal::initialize(const mt5::InitializeOptions& options) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  m.last = ok_error();
  if (m.faulted("initialize")) return false;
  if (options.login) {
    const std::string server = options.server.value_or(m.settings.server);
    if (server != m.settings.server || *options.login <= 0) {
      m.fail(auth_failed());
      return false;
    }
    auto it = m.accounts.find(*options.login);
    if (it != m.accounts.end()) {
      const bool same_session = m.session_login == *options.login;
      const bool ok = options.password ? Impl::password_matches(it->second.password_hash, *options.password)
                                       : same_session;
      if (!ok) {
        m.fail(auth_failed());
        return false;
      }
    } else {
      if (!options.password || options.password->empty()) {
        m.fail(auth_failed());
        return false;
      }
      m.open_account(*options.login, *options.password, m.settings.starting_balance);
    }
    if (m.session_login != *options.login) m.dirty = true;
    m.session_login = *options.login;
  } else if (m.account() == nullptr) {
    m.fail(auth_failed());
    return false;
  }
  m.connected = true;
  m.sync();
  if (!m.persist_if_dirty()) {
    // An account that cannot be kept would vanish at the next start: refuse the login instead.
    m.connected = false;
    m.fail({mt5::RES_E_FAIL, "Simulateur: etat du compte non enregistre (" + m.write_error + ")"});
    return false;
  }
  m.last = ok_error();
  return true;
}

void SimulatedTerminal::shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->connected = false;
  impl_->dirty = true;
  impl_->persist_if_dirty();
}

mt5::LastError SimulatedTerminal::last_error() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last;
}

std::optional<mt5::AccountInfo> SimulatedTerminal::account_info() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("account_info")) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  m.last = ok_error();
  return m.account_record(*acc);
}

std::optional<mt5::TerminalInfo> SimulatedTerminal::terminal_info() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("terminal_info")) return std::nullopt;
  m.watch_control();
  mt5::TerminalInfo t;
  t.connected = true;
  t.trade_allowed = m.trade_allowed;
  t.tradeapi_disabled = m.tradeapi_disabled;
  t.build = 4755;
  t.maxbars = 100000;
  t.ping_last = 18000;
  t.company = m.settings.company;
  t.name = "Veltrano MetaTrader 5 (simulateur)";
  t.language = "French";
  t.path = m.persistent ? m.dir.string() : "";
  t.data_path = t.path;
  m.last = ok_error();
  return t;
}

std::optional<std::vector<mt5::SymbolInfo>> SimulatedTerminal::symbols_get() {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbols_get")) return std::nullopt;
  std::vector<mt5::SymbolInfo> out;
  out.reserve(m.symbols.size());
  for (const auto& s : m.symbols) out.push_back(s.contract.info);
  m.last = ok_error();
  return out;
}

bool SimulatedTerminal::symbol_select(const std::string& name, bool enable) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), false;
  if (m.faulted("symbol_select", &name)) return false;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), false;
  if (!enable) {
    // A symbol with open positions stays in the Market Watch, as on a real terminal.
    if (Impl::Account* acc = m.account())
      for (const auto& p : acc->positions)
        if (p.symbol == name) return m.fail(call_failed()), false;
  }
  if (s->contract.info.visible != enable) m.dirty = true;
  s->contract.info.visible = s->contract.info.select = enable;
  m.persist_if_dirty();
  m.last = ok_error();
  return true;
}

std::optional<mt5::SymbolInfo> SimulatedTerminal::symbol_info(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbol_info", &name)) return std::nullopt;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  if (!s->contract.info.visible) return m.fail(not_found()), std::nullopt;
  mt5::SymbolInfo info = s->contract.info;
  const mt5::Tick& t = m.market(*s).tick();
  info.spread = static_cast<int>(std::llround((t.ask - t.bid) / info.point));
  m.last = ok_error();
  return info;
}

std::optional<mt5::Tick> SimulatedTerminal::symbol_info_tick(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("symbol_info_tick", &name)) return std::nullopt;
  Impl::Symbol* s = m.find_symbol(name);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  if (!s->contract.info.visible) return m.fail(not_found()), std::nullopt;
  const mt5::Tick t = m.market(*s).tick();
  m.persist_if_dirty();
  m.last = ok_error();
  return t;
}

std::optional<std::vector<mt5::Position>> SimulatedTerminal::positions_get(const mt5::PositionFilter& filter) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("positions_get", filter.symbol ? &*filter.symbol : nullptr)) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  m.figures(*acc);
  std::vector<mt5::Position> out;
  for (const auto& p : acc->positions) {
    if (filter.ticket && p.ticket != *filter.ticket) continue;
    if (filter.symbol && p.symbol != *filter.symbol) continue;
    out.push_back(p);
  }
  m.last = ok_error();
  return out;
}

std::optional<std::vector<mt5::Rate>> SimulatedTerminal::copy_rates_from_pos(const std::string& symbol, int timeframe,
                                                                             int start, int count) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("copy_rates_from_pos", &symbol, timeframe)) return std::nullopt;
  const int tf = timeframe_index(timeframe);
  if (tf < 0 || start < 0 || count < 1) return m.fail(invalid_params()), std::nullopt;
  Impl::Symbol* s = m.find_symbol(symbol);
  if (s == nullptr) return m.fail(call_failed()), std::nullopt;
  const auto& bars = m.market(*s).bars(tf);
  m.persist_if_dirty();
  const size_t n = bars.size();
  if (n == 0) {
    m.last = ok_error();
    return std::vector<mt5::Rate>{};
  }
  if (static_cast<size_t>(start) >= n) return m.fail(call_failed()), std::nullopt;
  const size_t end = n - static_cast<size_t>(start);
  const size_t begin = end > static_cast<size_t>(count) ? end - static_cast<size_t>(count) : 0;
  m.last = ok_error();
  return std::vector<mt5::Rate>(bars.begin() + static_cast<std::ptrdiff_t>(begin),
                                bars.begin() + static_cast<std::ptrdiff_t>(end));
}

std::optional<std::vector<mt5::Deal>> SimulatedTerminal::history_deals_get(double from, double to) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  if (!m.connected) return m.fail(no_ipc()), std::nullopt;
  if (m.faulted("history_deals_get")) return std::nullopt;
  m.sync();
  Impl::Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), std::nullopt;
  std::vector<mt5::Deal> out;
  for (const auto& d : acc->deals)
    if (static_cast<double>(d.time) >= from && static_cast<double>(d.time) <= to) out.push_back(d);
  m.last = ok_error();
  return out;
}

std::optional<mt5::OrderCheckResult> SimulatedTerminal::order_check(const mt5::TradeRequest& request) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  Impl::Account* acc = m.trade_gate(request, "order_check");
  if (acc == nullptr) return std::nullopt;
  m.sync();
  mt5::OrderCheckResult out;
  Impl::Check c;
  std::string comment;
  if (auto q = m.take_queued("order_check")) {
    c.retcode = q->retcode;
    comment = q->comment;
  } else {
    c = m.validate(*acc, request);
    comment = retcode_comment(c.retcode);
  }
  const Impl::Figures f = m.figures(*acc);
  out.retcode = c.retcode;
  out.comment = comment;
  out.balance = round_digits(acc->balance, 2);
  out.profit = f.profit;
  out.equity = f.equity;
  out.margin = f.margin;
  out.margin_free = f.margin_free;
  out.margin_level = f.margin_level;
  if (c.retcode == 0) {
    out.equity = round_digits(f.equity - c.commission, 2);
    out.margin = round_digits(std::max(0.0, f.margin + c.margin_change), 2);
    out.margin_free = round_digits(out.equity - out.margin, 2);
    out.margin_level = out.margin > 0 ? round_digits(out.equity / out.margin * 100.0, 2) : 0.0;
  }
  m.persist_if_dirty();
  m.last = ok_error();
  return out;
}

std::optional<mt5::OrderSendResult> SimulatedTerminal::order_send(const mt5::TradeRequest& request) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  Impl::Account* acc = m.trade_gate(request, "order_send");
  if (acc == nullptr) return std::nullopt;
  m.sync();
  mt5::OrderSendResult out;
  out.request_id = m.next_request++;
  if (Impl::Symbol* s = m.find_symbol(request.symbol)) {
    const mt5::Tick& t = m.market(*s).tick();
    out.bid = t.bid;
    out.ask = t.ask;
  }
  if (auto q = m.take_queued("order_send")) {
    out.retcode = q->retcode;
    out.comment = q->comment;
    m.last = ok_error();
    return out;
  }
  const Impl::Check c = m.validate(*acc, request);
  out.retcode = c.retcode;
  out.comment = retcode_comment(c.retcode);
  if (c.retcode != 0) {
    m.persist_if_dirty();
    m.last = ok_error();
    return out;
  }
  out.retcode = mt5::TRADE_RETCODE_DONE;
  out.comment = retcode_comment(mt5::TRADE_RETCODE_DONE);
  const int64_t now = static_cast<int64_t>(m.now());
  if (request.action == mt5::TRADE_ACTION_SLTP) {
    mt5::Position& p = acc->positions[static_cast<size_t>(c.position_index)];
    const int digits = m.find_symbol(p.symbol)->contract.info.digits;
    p.sl = round_digits(request.sl, digits);
    p.tp = round_digits(request.tp, digits);
    m.dirty = true;
  } else if (c.position_index >= 0) {
    out.order = m.next_order;
    out.deal = m.close_position(*acc, static_cast<size_t>(c.position_index), request.volume, c.price,
                                mt5::DEAL_REASON_EXPERT, request.magic, request.comment, now);
    out.volume = request.volume;
    out.price = c.price;
  } else {
    Impl::Symbol* s = m.find_symbol(request.symbol);
    const int digits = s->contract.info.digits;
    mt5::Position p;
    p.ticket = p.identifier = m.next_order++;
    p.time = now;
    p.type = request.type == mt5::ORDER_TYPE_BUY ? mt5::POSITION_TYPE_BUY : mt5::POSITION_TYPE_SELL;
    p.magic = request.magic;
    p.reason = mt5::DEAL_REASON_EXPERT;
    p.volume = request.volume;
    p.price_open = c.price;
    p.price_current = p.type == mt5::POSITION_TYPE_BUY ? out.bid : out.ask;
    p.sl = round_digits(request.sl, digits);
    p.tp = round_digits(request.tp, digits);
    p.symbol = request.symbol;
    p.comment = request.comment;
    mt5::Deal d;
    d.order = p.ticket;
    d.time = now;
    d.type = request.type;
    d.entry = mt5::DEAL_ENTRY_IN;
    d.magic = request.magic;
    d.position_id = p.ticket;
    d.reason = mt5::DEAL_REASON_EXPERT;
    d.volume = request.volume;
    d.price = c.price;
    d.commission = -c.commission;
    d.symbol = request.symbol;
    d.comment = request.comment;
    acc->balance = round_digits(acc->balance + d.commission, 2);
    acc->positions.push_back(p);
    acc->swap_day[p.ticket] = now / 86400;
    out.order = p.ticket;
    out.deal = m.add_deal(*acc, d);
    out.volume = request.volume;
    out.price = c.price;
    m.dirty = true;
  }
  m.persist_if_dirty();
  m.last = ok_error();
  return out;
}

void SimulatedTerminal::set_trade_allowed(bool allowed) {
  std::lock_guard lock(impl_->mu);
  impl_->trade_allowed = allowed;
  if (impl_->persistent) write_control(impl_->dir, impl_->trade_allowed, impl_->tradeapi_disabled);
}

void SimulatedTerminal::set_tradeapi_disabled(bool disabled) {
  std::lock_guard lock(impl_->mu);
  impl_->tradeapi_disabled = disabled;
  if (impl_->persistent) write_control(impl_->dir, impl_->trade_allowed, impl_->tradeapi_disabled);
}

void SimulatedTerminal::push_tick(const std::string& symbol, double bid, double ask) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  Impl::Symbol* s = m.find_symbol(symbol);
  if (s == nullptr) throw Error("Symbole inconnu du simulateur: " + symbol);
  SymbolMarket& market = m.market(*s);
  mt5::Tick t;
  t.time = std::max(static_cast<int64_t>(m.now()), market.tick().time);
  t.time_msc = t.time * 1000;
  t.bid = bid;
  t.ask = ask;
  market.apply_tick(t);
  m.on_tick(*s, market.tick());
  m.sync();
}

void SimulatedTerminal::inject_fault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void SimulatedTerminal::queue_retcode(const std::string& operation, int retcode, std::string comment) {
  std::lock_guard lock(impl_->mu);
  impl_->queued.push_back({operation, retcode, std::move(comment)});
}

size_t SimulatedTerminal::market_memory_bytes() {
  std::lock_guard lock(impl_->mu);
  size_t total = 0;
  for (auto& s : impl_->symbols)
    if (s.market) total += s.market->memory_bytes();
  return total;
}

}  // namespace veltrano::sim

// ---- scenarios ----------------------------------------------------------------------------------

namespace veltrano::sim {

namespace {

void apply_symbol_overrides(SymbolContract& contract, const json& j) {
  auto& i = contract.info;
  if (j.contains("digits")) {
    i.digits = j.at("digits").get<int>();
    i.point = 1.0 / std::pow(10.0, i.digits);
    i.trade_tick_size = i.point;
    i.trade_tick_value = i.point * i.trade_contract_size;
  }
  if (j.contains("trade_contract_size")) {
    i.trade_contract_size = j.at("trade_contract_size").get<double>();
    i.trade_tick_value = i.trade_tick_size * i.trade_contract_size;
  }
  auto num = [&](const char* key, double& field) {
    if (j.contains(key)) field = j.at(key).get<double>();
  };
  auto integer = [&](const char* key, int& field) {
    if (j.contains(key)) field = j.at(key).get<int>();
  };
  auto text = [&](const char* key, std::string& field) {
    if (j.contains(key)) field = j.at(key).get<std::string>();
  };
  num("point", i.point);
  num("trade_tick_size", i.trade_tick_size);
  num("trade_tick_value", i.trade_tick_value);
  num("volume_min", i.volume_min);
  num("volume_max", i.volume_max);
  num("volume_step", i.volume_step);
  num("volume_limit", i.volume_limit);
  integer("spread", i.spread);
  integer("trade_stops_level", i.trade_stops_level);
  integer("trade_freeze_level", i.trade_freeze_level);
  integer("trade_mode", i.trade_mode);
  integer("trade_exemode", i.trade_exemode);
  integer("filling_mode", i.filling_mode);
  text("currency_base", i.currency_base);
  text("currency_profit", i.currency_profit);
  text("path", i.path);
  text("description", i.description);
  if (j.contains("visible")) i.visible = i.select = j.at("visible").get<bool>();
  num("sigma", contract.sigma);
  integer("tick_seconds", contract.tick_seconds);
  num("price", contract.start_price);
  integer("spread_jitter", contract.spread_jitter);
  num("swap_long", contract.swap_long);
  num("swap_short", contract.swap_short);
  num("commission_per_lot", contract.commission_per_lot);
  if (j.contains("session")) {
    const std::string s = j.at("session").get<std::string>();
    if (s == "always") contract.session = Session::Always;
    else if (s == "weekdays") contract.session = Session::Weekdays;
    else throw Error("session inconnue: " + s);
  }
  if (j.contains("model")) {
    static const std::map<std::string, PriceModel> models = {
        {"volatility", PriceModel::Volatility}, {"boom", PriceModel::Boom}, {"crash", PriceModel::Crash},
        {"step", PriceModel::Step},             {"jump", PriceModel::Jump}, {"walk", PriceModel::Walk}};
    const std::string m = j.at("model").get<std::string>();
    if (m == "static") {
      contract.frozen = true;
    } else {
      auto it = models.find(m);
      if (it == models.end()) throw Error("modele de prix inconnu: " + m);
      contract.model = it->second;
      contract.frozen = false;
    }
  }
  if (j.contains("spike_period")) contract.spike_period = j.at("spike_period").get<int>();
  if ((contract.model == PriceModel::Boom || contract.model == PriceModel::Crash) && contract.spike_period < 2)
    contract.spike_period = 1000;
  if (!(i.point > 0) || contract.tick_seconds < 1) throw Error("contrat invalide pour " + i.name);
}

mt5::Rate rate_from_json(const json& b) {
  mt5::Rate r;
  if (b.is_array()) {
    r.time = b.at(0).get<int64_t>();
    r.open = b.at(1).get<double>();
    r.high = b.at(2).get<double>();
    r.low = b.at(3).get<double>();
    r.close = b.at(4).get<double>();
    r.tick_volume = b.size() > 5 ? b.at(5).get<int64_t>() : 0;
  } else {
    r.time = b.at("time").get<int64_t>();
    r.open = b.at("open").get<double>();
    r.high = b.at("high").get<double>();
    r.low = b.at("low").get<double>();
    r.close = b.at("close").get<double>();
    r.tick_volume = b.value("tick_volume", int64_t{0});
    r.spread = b.value("spread", 0);
    r.real_volume = b.value("real_volume", int64_t{0});
  }
  return r;
}

mt5::Tick tick_from_json(const json& t) {
  mt5::Tick k;
  if (t.is_array()) {
    k.time = t.at(0).get<int64_t>();
    k.bid = t.at(1).get<double>();
    k.ask = t.at(2).get<double>();
  } else {
    k.time = t.at("time").get<int64_t>();
    k.bid = t.at("bid").get<double>();
    k.ask = t.at("ask").get<double>();
  }
  k.time_msc = k.time * 1000;
  return k;
}

mt5::LastError error_from_json(const json& f) {
  if (f.contains("error")) {
    const json& e = f.at("error");
    if (e.is_array()) return {e.at(0).get<int>(), e.at(1).get<std::string>()};
    return {e.at("code").get<int>(), e.at("text").get<std::string>()};
  }
  return {f.at("code").get<int>(), f.value("text", std::string("Terminal: Call failed"))};
}

}  // namespace

std::unique_ptr<SimulatedTerminal> SimulatedTerminal::from_scenario_json(const Clock& clock, std::string_view text) {
  json j;
  try {
    j = parse_bounded_json(text);
  } catch (const JsonTooDeep& e) {
    throw Error(std::string("Scenario du simulateur illisible: ") + e.what());
  } catch (const json::exception& e) {
    throw Error(std::string("Scenario du simulateur illisible: ") + e.what());
  }
  if (!j.is_object()) throw Error("Scenario du simulateur invalide: un objet JSON est attendu");
  try {
    SimSettings st;
    // The password of a scenario is written in clear in the scenario itself: a slow hash protects nothing.
    st.fast_password_hash = true;
    // A scenario that names only its account's server makes that the broker's server.
    st.server = j.value("server", j.contains("account") ? j.at("account").value("server", st.server) : st.server);
    st.company = j.value("company", st.company);
    st.seed = j.value("seed", st.seed);
    if (j.contains("account")) {
      const json& a = j.at("account");
      st.currency = a.value("currency", st.currency);
      st.leverage = a.value("leverage", st.leverage);
      st.starting_balance = a.value("balance", st.starting_balance);
    }
    auto impl = std::make_unique<Impl>(clock, st);
    Impl& m = *impl;
    if (j.contains("clock")) {
      const json& c = j.at("clock");
      if (c.contains("start")) m.time_offset = c.at("start").get<double>() - clock.now();
      if (c.value("frozen", false)) m.frozen_time = m.now();
    }
    m.start = m.now();

    const std::vector<SymbolContract> catalog = default_catalog();
    if (j.value("default_symbols", true))
      for (const auto& contract : catalog) m.add_symbol(contract);
    for (const json& sj : j.value("symbols", json::array())) {
      const std::string name = sj.at("name").get<std::string>();
      Impl::Symbol* existing = m.find_symbol(name);
      SymbolContract contract;
      if (existing != nullptr) {
        contract = existing->contract;
      } else {
        const std::string like = sj.value("like", name);
        auto base = std::find_if(catalog.begin(), catalog.end(), [&](const SymbolContract& s) { return s.info.name == like; });
        if (base != catalog.end()) {
          contract = *base;
        } else {
          contract.info.digits = 2;
          contract.info.point = contract.info.trade_tick_size = 0.01;
          contract.info.trade_contract_size = 1.0;
          contract.info.trade_tick_value = 0.01;
          contract.info.volume_min = contract.info.volume_step = 0.01;
          contract.info.volume_max = 100.0;
          contract.info.filling_mode = mt5::SYMBOL_FILLING_FOK | mt5::SYMBOL_FILLING_IOC;
          contract.info.spread = 10;
          contract.info.currency_base = contract.info.currency_profit = "USD";
          contract.start_price = 100.0;
        }
        contract.info.name = name;
        contract.info.visible = contract.info.select = true;
        contract.info.description = name;
      }
      apply_symbol_overrides(contract, sj);
      Impl::Symbol* target = existing;
      if (target == nullptr) {
        m.add_symbol(contract);
        target = m.find_symbol(name);
      } else {
        target->contract = contract;
      }
      if (sj.contains("bid")) {
        mt5::Tick t;
        t.time = static_cast<int64_t>(m.now());
        t.time_msc = t.time * 1000;
        t.bid = sj.at("bid").get<double>();
        t.ask = sj.value("ask", t.bid + contract.info.spread * contract.info.point);
        target->anchor = t.bid;
        target->initial_tick = t;
        target->contract.info.spread = static_cast<int>(std::llround((t.ask - t.bid) / contract.info.point));
        if (!sj.contains("model")) target->contract.frozen = true;
      }
      if (sj.contains("bars")) {
        for (const auto& [code, list] : sj.at("bars").items()) {
          std::vector<mt5::Rate> bars;
          for (const json& b : list) bars.push_back(rate_from_json(b));
          target->bars.emplace_back(timeframe_index(timeframe_from_text(code)), std::move(bars));
        }
      }
      if (sj.contains("ticks"))
        for (const json& t : sj.at("ticks")) target->script.push_back(tick_from_json(t));
    }

    if (j.contains("account")) {
      const json& a = j.at("account");
      const int64_t login = a.value("login", int64_t{5001});
      Impl::Account& acc = m.open_account(login, a.value("password", std::string("demo")), st.starting_balance);
      acc.name = a.value("name", acc.name);
      acc.server = a.value("server", acc.server);
      acc.credit = a.value("credit", 0.0);
      acc.trade_allowed = a.value("trade_allowed", true);
      acc.trade_expert = a.value("trade_expert", true);
      acc.so_call = a.value("margin_so_call", acc.so_call);
      acc.so_so = a.value("margin_so_so", acc.so_so);
      if (a.value("logged_in", true)) m.session_login = login;
      int64_t top_order = m.next_order - 1;
      int64_t top_deal = m.next_deal - 1;
      for (const json& p : j.value("positions", json::array())) {
        mt5::Position pos = position_from_json(p, m.now());
        if (m.find_symbol(pos.symbol) == nullptr) throw Error("position sur un symbole inconnu: " + pos.symbol);
        acc.swap_day[pos.ticket] = p.value("swap_day", pos.time / 86400);
        acc.positions.push_back(pos);
        top_order = std::max(top_order, pos.ticket);
      }
      if (j.contains("deals")) {
        acc.deals.clear();
        for (const json& d : j.at("deals")) {
          mt5::Deal deal = deal_from_json(d);
          acc.deals.push_back(deal);
          top_deal = std::max(top_deal, deal.ticket);
          top_order = std::max(top_order, deal.order);
        }
      }
      m.next_order = top_order + 1;
      m.next_deal = top_deal + 1;
    } else if (j.contains("positions") || j.contains("deals")) {
      throw Error("des positions ou des transactions demandent un compte (\"account\")");
    }
    m.connected = j.value("connected", false);
    if (j.contains("terminal")) {
      const json& t = j.at("terminal");
      m.trade_allowed = t.value("trade_allowed", true);
      m.tradeapi_disabled = t.value("tradeapi_disabled", false);
    }
    for (const json& f : j.value("faults", json::array())) {
      Fault fault;
      fault.operation = f.at("operation").get<std::string>();
      fault.error = error_from_json(f);
      fault.count = f.value("count", -1);
      if (f.contains("symbol")) fault.symbol = f.at("symbol").get<std::string>();
      if (f.contains("timeframe")) fault.timeframe = timeframe_from_text(f.at("timeframe").get<std::string>());
      m.faults.push_back(std::move(fault));
    }
    for (const json& r : j.value("retcodes", json::array())) {
      const int code = r.at("retcode").get<int>();
      m.queued.push_back({r.value("operation", std::string("order_send")), code,
                          r.value("comment", retcode_comment(code))});
    }
    m.dirty = false;
    return std::unique_ptr<SimulatedTerminal>(new SimulatedTerminal(std::move(impl)));
  } catch (const json::exception& e) {
    throw Error(std::string("Scenario du simulateur invalide: ") + e.what());
  } catch (const Error& e) {
    throw Error(std::string("Scenario du simulateur invalide: ") + e.what());
  }
}

std::unique_ptr<SimulatedTerminal> SimulatedTerminal::from_scenario_file(const Clock& clock, const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) throw Error("Scenario du simulateur introuvable: " + file.string());
  return from_scenario_json(clock, read_regular_file(file, kMaxScenarioBytes, "le scenario " + file.string()));
}

}  // namespace veltrano::sim
