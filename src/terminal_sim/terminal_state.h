#pragma once
// The simulated terminal's state behind its lock: clock, symbols and their markets, the account book, the
// switches, injected faults and the state file. Its operations are defined by concept:
// terminal_state.cc  the clock, symbols, markets (ticks, stops hit, rollovers, stop-outs) and faults;
// account_book.cc    money figures, deals, closing positions, opening accounts;
// trade_server.cc    the validation of a request and the gate every trading call passes;
// state_file.cc      the state file and the control file.
// Internal to the simulator.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "terminal_sim/account_book.h"
#include "terminal_sim/market.h"
#include "terminal_sim/simulated_terminal.h"
#include "terminal_sim/state_file.h"
#include "terminal_sim/trade_server.h"

namespace veltrano::sim {

struct SimulatedTerminal::Impl {
  using Account = sim::Account;
  using Figures = sim::Figures;
  using Check = sim::Check;
  struct Symbol {
    SymbolContract contract;
    std::optional<double> anchor;
    std::optional<mt5::Tick> initial_tick;
    std::vector<mt5::Tick> script;
    std::vector<std::pair<int, std::vector<mt5::Rate>>> bars;
    std::optional<ReplayBars> replay;
    std::unique_ptr<SymbolMarket> market;
    // After a restart the prices are drawn again from the start of the minute: ticks up to the last one
    // processed before the restart are history already seen, and no stop is checked against them.
    int64_t replayed_until = std::numeric_limits<int64_t>::min();
  };
  struct Queued {
    std::string operation;
    int retcode;
    std::string comment;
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
  size_t last_found = 0;  // the symbol find_symbol found last: a run asks about the same one again and again
  // What terminal_info answers but its switches, built at its first call (the folder never changes).
  std::optional<mt5::TerminalInfo> terminal_shown;
  std::map<int64_t, Account> accounts;
  std::optional<int64_t> session_login;
  bool connected = false;
  bool trade_allowed = true;
  bool tradeapi_disabled = false;
  int64_t next_order = 5000001;
  int64_t next_deal = 3000001;
  int64_t next_request = 1;
  std::vector<Fault> faults;
  std::vector<mt5::CalendarEvent> calendar;  // the scenario's economic calendar, oldest first
  std::deque<Queued> queued;
  std::map<std::string, double> saved_prices;
  std::map<std::string, int64_t> saved_tick_times;  // the last tick of each symbol before the restart
  bool persistent = false;
  bool dirty = false;
  std::filesystem::path dir;
  std::string write_error;
  std::shared_ptr<StateFiles> files;
  std::string stored_server;  // the server named by the state file
  // What the files on disk hold, piece by piece, so that a change appends only the pieces it changed.
  struct Stored {
    std::string meta, prices;
    struct Book {
      std::string header, positions, orders;
      size_t deals = 0;
      size_t order_history = 0;
    };
    std::map<int64_t, Book> books;
  } stored;
  uint64_t generation = 0;      // of the snapshot; the journal's header names the one it follows
  bool must_compact = true;     // the snapshot must be rewritten before any record is appended
  bool journal_ready = false;   // the journal holds this generation's header and only good records after it
  uint64_t journal_bytes = 0;
  uint64_t snapshot_bytes = 0;
  std::vector<std::string> notices;  // for take_notices()
  double control_checked = -1e18;
  // The control file is replaced atomically, so a new inode tells a new version even within one
  // timestamp tick of the file system.
  struct ControlStamp {
    uint64_t inode = 0;
    int64_t mtime_ns = 0;
    int64_t size = -1;
    bool operator==(const ControlStamp&) const = default;
  } control_stamp;

  // Counts the changes that can alter what sync() finds or what the money figures are: every call that may
  // change the state marks one on entry and on leaving (Changing), so do a market's new ticks, a new
  // version of the control file and a sync that did its work. A read at the same clock time and revision
  // as the last complete sync has nothing to bring up to date.
  uint64_t revision = 0;
  void changed() { ++revision; }
  struct Changing {
    Impl& m;
    explicit Changing(Impl& impl) : m(impl) { m.changed(); }
    ~Changing() { m.changed(); }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
  };
  struct SyncMark {
    bool done = false;
    double at = 0.0;
    uint64_t revision = 0;
  } synced;

  Impl(const Clock& c, SimSettings s);

  double now() const { return frozen_time ? *frozen_time : clock.now() + time_offset; }
  void fail(mt5::LastError e) { last = std::move(e); }
  // The call succeeded: last_error() answers success (nothing rebuilt when it already does).
  void succeed() {
    if (last.code != mt5::RES_S_OK || last.text.size() != 7 || last.text.compare(0, 7, "Success", 7) != 0)
      last = mt5::LastError{};
  }
  void add_symbol(SymbolContract contract);
  Symbol* find_symbol(const std::string& name);
  Account* account();
  // A fault injected for this call, consumed when it has a count.
  bool faulted(std::string_view operation, const std::string* symbol = nullptr, int timeframe = 0,
               bool after_execution = false);

  // ---- markets (terminal_state.cc) ----
  SymbolMarket& market(Symbol& s);
  void on_tick(Symbol& s, const mt5::Tick& tick);
  // Pending orders of `s` that expire before the tick, then those that it triggers (filled at its price).
  void on_tick_orders(Symbol& s, const mt5::Tick& tick);
  // Pending orders of every account whose expiry has passed by `t`.
  void expire_orders(int64_t t);
  // A pending order leaves the book for the history in `state` at `t`.
  void retire_order(Account& acc, size_t index, int state, int64_t t);
  // Brings every market that holds a position to now, then rollovers and stop-outs.
  void sync();
  void stop_out(Account& acc);

  // ---- money and the book (account_book.cc) ----
  double position_profit(const Symbol& s, const Account& acc, int type, double volume, double open,
                         double close) const;
  double margin_for(const Symbol& s, const Account& acc, double volume, double price) const;
  // Updates each position's current price and profit (markets are already at now) and sums the account.
  Figures figures(Account& acc);
  // The same for the reads that answer them (account_info, positions_get): kept while the revision
  // stays, since nothing they depend on can change without marking one. Never for the trading rules,
  // which change the book between two calls.
  Figures read_figures(Account& acc);
  struct FiguresMark {
    const Account* account = nullptr;
    uint64_t revision = 0;
    Figures figures;
  } figured;
  mt5::AccountInfo account_record(Account& acc);
  int64_t add_deal(Account& acc, mt5::Deal d);
  int64_t close_position(Account& acc, size_t index, double volume, double price, int reason, int64_t magic,
                         const std::string& comment, int64_t time);
  std::string hash_password(const std::string& password) const;
  static bool password_matches(const std::string& hash, const std::string& password);
  Account& open_account(int64_t login, const std::string& password, double balance);

  // ---- the trade server (trade_server.cc) ----
  Check validate(Account& acc, const mt5::TradeRequest& r);
  // The part of validate for pending orders (place, modify, remove), after the gates they share.
  Check validate_order(Account& acc, const mt5::TradeRequest& r, Symbol& s, const mt5::Tick& tick, Check c);
  // Carries out a validated request on a pending order; the answer's order and deal.
  void execute_order(Account& acc, const mt5::TradeRequest& r, const Check& c, mt5::OrderSendResult& out);
  // Shared start of order_check and order_send: an absent answer, or the account to trade on.
  Account* trade_gate(const mt5::TradeRequest& r, const std::string& operation);
  std::optional<Queued> take_queued(const std::string& operation);

  // ---- persistence (state_file.cc) ----
  std::filesystem::path state_path() const { return dir / STATE_FILE; }
  std::filesystem::path journal_path() const { return dir / JOURNAL_FILE; }
  // The pieces of the state as the files hold them.
  nlohmann::json meta_json();
  nlohmann::json prices_json();
  static nlohmann::json header_json(const Account& acc);
  static nlohmann::json positions_json(const Account& acc);
  static nlohmann::json orders_json(const std::vector<mt5::Order>& orders, size_t from = 0);
  Stored image();
  // False when the change could not be made safe on disk; it stays pending (written by the next call
  // that succeeds) and write_error tells why. With `compact`, the snapshot is rewritten whole.
  bool persist_if_dirty(bool compact = false);
  void compact_state();   // throws Error
  void append_changes();  // throws Error
  // Reads the snapshot and its journal. Damaged files are renamed for inspection and reported; with
  // `inspect_only` (veltrano-sim status) they are only reported and nothing changes.
  void load_state(bool inspect_only = false);
  void watch_control();
};

}  // namespace veltrano::sim
