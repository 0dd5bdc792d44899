#pragma once
// The simulated MetaTrader 5 terminal: a terminal logged in to a demo broker of ours, with synthetic
// indices, gold, forex, crypto and an index, validating orders as a trade server does.
//
// Two ways to build one:
// - the demo broker (SimSettings): accounts open at their first login and survive restarts in a state
//   file of the user's data folder;
// - a scenario (JSON, see docs/simulator.md) that fixes symbols, prices, bars, account, switches, clock
//   and faults, for tests, demos and bug reports.
//
// Thread-safe: every call takes the simulator's own lock, so a second driver (the simulated MT4 bridge)
// may call it from another thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "gateways/mt5/terminal.h"
#include "terminal_sim/market.h"

namespace veltrano::sim {

class StateFiles;

struct SimSettings {
  std::string server = "Veltrano-Demo";
  std::string company = "Veltrano Demo Broker";
  double starting_balance = 10000.0;
  std::string currency = "USD";
  int64_t leverage = 100;
  uint64_t seed = 20260101;
  // Folder of the state file and the control file; none keeps everything in memory.
  std::optional<std::filesystem::path> data_dir;
  // Interactive limits for real use; minimal limits keep tests fast.
  bool fast_password_hash = false;
  // The file operations of the state store (terminal_sim/state_file.h); none means the real files.
  std::shared_ptr<StateFiles> state_files;
};

// The operations a fault can target, named as the terminal names them ("order_send", ...).
struct Fault {
  std::string operation;
  mt5::LastError error;
  int count = -1;                    // calls that fail; -1 for every call
  std::optional<std::string> symbol;  // only calls about this symbol
  std::optional<int> timeframe;       // copy_rates_from_pos only
  // order_send only: the request executes, then the call answers nothing with `error` (an answer lost
  // on its way back).
  bool after_execution = false;
};

class SimulatedTerminal final : public mt5::MT5Terminal {
 public:
  SimulatedTerminal(const Clock& clock, SimSettings settings);
  ~SimulatedTerminal() override;

  // Scenarios hold a few symbols with their price paths: 64 Mio is far more than any needs.
  static constexpr std::size_t kMaxScenarioBytes = 64 * 1024 * 1024;

  // A simulator fixed by a scenario. Throws veltrano::Error with a French text on a malformed scenario
  // (nested beyond 64 levels included), or on a scenario file that is not a regular file of at most
  // kMaxScenarioBytes.
  static std::unique_ptr<SimulatedTerminal> from_scenario_json(const Clock& clock, std::string_view json);
  static std::unique_ptr<SimulatedTerminal> from_scenario_file(const Clock& clock,
                                                              const std::filesystem::path& file);

  // On Windows %LOCALAPPDATA%\VELTRANO AI TRADING\simulateur; elsewhere $XDG_DATA_HOME/veltrano, else
  // ~/.local/share/veltrano.
  static std::filesystem::path default_data_dir();
  static constexpr const char* STATE_FILE = "simulator-state.json";
  // The changes made since the state file was last written whole, one checked line each.
  static constexpr const char* JOURNAL_FILE = "simulator-state.journal";
  // Caps of the files the simulator reads: the state file, its journal (compacted long before) and the
  // control file.
  static constexpr std::size_t kMaxStateBytes = 256 * 1024 * 1024;
  static constexpr std::size_t kMaxJournalBytes = 512 * 1024 * 1024;
  static constexpr std::size_t kMaxControlBytes = 64 * 1024;
  // The documented password of the demonstration accounts.
  static constexpr const char* kDemoPassword = "demo";
  static constexpr int64_t kDemoLogin = 5001;
  static constexpr const char* CONTROL_FILE = "simulator-control.json";
  // Writes the control file that a running simulator in `data_dir` watches (the veltrano-sim command).
  static void write_control(const std::filesystem::path& data_dir, bool trade_allowed, bool tradeapi_disabled);
  // Asks the simulator of `data_dir` to forget one demo account (its balance, positions and deals): the
  // next login to it opens it afresh. A running simulator does it at its next call and takes the request
  // out of the control file; a simulator built on the folder later does it at its start.
  static void request_account_reset(const std::filesystem::path& data_dir, int64_t login);
  // Whether a reset request is still waiting in the control file.
  static bool account_reset_pending(const std::filesystem::path& data_dir);
  // Forgets one account now (the command's way when no simulator runs on the folder). Answers whether
  // the account existed.
  bool reset_account(int64_t login);
  struct Switches {
    bool trade_allowed = true;
    bool tradeapi_disabled = false;
  };
  // The switches of the control file in `data_dir` (the defaults without one). Throws veltrano::Error
  // when the file is damaged.
  static Switches read_control(const std::filesystem::path& data_dir);
  // The demo accounts kept in `data_dir` (state file and journal), read without changing any file.
  struct AccountSummary {
    int64_t login = 0;
    double balance = 0.0;
    std::string currency;
    size_t positions = 0;
    size_t orders = 0;  // pending
    size_t deals = 0;
  };
  struct StateSummary {
    bool exists = false;
    std::string server;
    std::optional<int64_t> session_login;
    std::vector<AccountSummary> accounts;
  };
  static StateSummary read_state_summary(const std::filesystem::path& data_dir);

  bool initialize(const mt5::InitializeOptions& options) override;
  void shutdown() override;
  mt5::LastError last_error() const override;
  std::vector<std::string> take_notices() override;
  std::optional<mt5::SymbolSession> symbol_session(const std::string& name) override;
  // The symbol's weekly trading sessions (UTC) and the terminal's time now, for a peer that tells them
  // as a terminal does; nullopt for an unknown name.
  struct TradingWeek {
    Session session;
    int64_t now = 0;  // UTC seconds
  };
  std::optional<TradingWeek> trading_week(const std::string& name);
  std::optional<mt5::AccountInfo> account_info() override;
  std::optional<mt5::TerminalInfo> terminal_info() override;
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get() override;
  bool symbol_select(const std::string& name, bool enable) override;
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& name) override;
  std::optional<mt5::Tick> symbol_info_tick(const std::string& name) override;
  std::optional<std::vector<mt5::Position>> positions_get(const mt5::PositionFilter& filter = {}) override;
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                            int count) override;
  // Closed bars never change here: only those opened after `after` are copied, when the bar opened at
  // `after` is still in the window (else the whole window, as for a caller that holds nothing).
  std::optional<ClosedRates> copy_closed_rates_after(const std::string& symbol, int timeframe, int64_t after,
                                                     int count) override;
  std::optional<std::vector<mt5::Deal>> history_deals_get(double from, double to) override;
  std::optional<mt5::OrderCheckResult> order_check(const mt5::TradeRequest& request) override;
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& request) override;
  bool supports_orders() const override { return true; }
  std::optional<std::vector<mt5::Order>> orders_get(const mt5::OrderFilter& filter = {}) override;
  std::optional<std::vector<mt5::Order>> history_orders_get(double from, double to) override;
  // The scenario's calendar (the demo broker has none: an empty answer).
  bool supports_calendar() const override { return true; }
  std::optional<std::vector<mt5::CalendarEvent>> calendar_events(const mt5::CalendarQuery& query) override;

  // Controls for tests, demos and the bridge.
  void set_trade_allowed(bool allowed);     // the Algo Trading button
  void set_tradeapi_disabled(bool disabled);
  // A tick now on `symbol` (stops and limits are checked against it).
  void push_tick(const std::string& symbol, double bid, double ask);
  void inject_fault(Fault fault);
  // Prices of `symbol` replayed from recorded bars from now on (the strategy tester). Must come before
  // the symbol's first use; throws veltrano::Error for an unknown symbol or one already in use.
  void replay_history(const std::string& symbol, ReplayBars bars);
  // The next order_send (or order_check) answers this retcode and comment instead of executing.
  void queue_retcode(const std::string& operation, int retcode, std::string comment);
  // Bytes held by the generated price histories (for the memory benchmark).
  size_t market_memory_bytes();
  std::filesystem::path state_file() const;
  // account_info() followed by positions_get({}) for a caller that reads the equity and the positions
  // after every step (the strategy tester): the same checks, faults, side effects and figures, in the same
  // order, handed to `visit` without building the account's record or copying the positions. False, and
  // `visit` not called, where account_info() would have failed; `positions_read` is false where only
  // positions_get would have.
  struct AccountReading {
    double equity = 0.0;
    bool positions_read = false;
    std::span<const mt5::Position> positions;
  };
  bool read_account(const std::function<void(const AccountReading&)>& visit);

 private:
  struct Impl;
  explicit SimulatedTerminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::sim
