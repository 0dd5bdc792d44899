#pragma once
// TradingApi: the one backend object that the dashboard page calls. It owns the settings store, at most
// one gateway, the current configuration, the automatic trading state with its status record and
// journal, one re-entrant lock and the automatic trading worker thread.
//
// Thread safety: every public operation may be called from any thread, also while others run. The lock
// serialises every access to the gateway, the configuration and the automatic state; see the member
// table below for what it guards. Most operations hold it for their whole run; analyze and scan hold it
// only while they read the gateway (one hold per symbol) and evaluate outside it, so that a dashboard
// refresh never waits for more than one symbol's candle reads.
//
// Results: every public operation except scan (an array) and shutdown (nothing) answers one JSON
// object, keys in their documented order. A failure that an operation does not catch leaves it as an
// exception (Error carries the French message); the dispatcher turns it into a failed call.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/events.h"
#include "api/basket.h"
#include "api/event_journal.h"
#include "api/news_blackout.h"
#include "api/terminal_switch.h"
#include "common/clock.h"
#include "config/broker_config.h"
#include "config/config_store.h"
#include "gateways/gateway.h"
#include "guard/evaluation.h"
#include "market_analysis/domain.h"

namespace veltrano {

namespace manage {
struct DoneAction;
}

// Which gateway a connect builds: MT5 for the platform text exactly "MT5", MT4 for anything else.
enum class GatewayKind { MT5, MT4 };

// Builds a fresh, unconnected gateway. A failure to build (the terminal component cannot start)
// throws; _connect then leaves the API disconnected.
using GatewayFactory = std::function<std::unique_ptr<BrokerGateway>(GatewayKind kind, const Clock& clock)>;

// Reads one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup process_environment();

// The answer of an operation that refuses: `ok` false and its French message.
Json refused_answer(const std::string& message);
// The refusal of every operation that needs a connection while there is none: "Compte deconnecte".
Json disconnected_answer();

// The systematic strategy's plan as the API reads it (signal as its text: "BUY", "SELL", "AUCUN TRADE").
struct PlanView {
  std::string signal = "AUCUN TRADE";
  int confidence = 0;
  std::optional<double> entry;
  std::optional<double> invalidation;
  std::vector<double> take_profits;
  std::vector<std::string> reasons;
};

// The engine report as the API publishes it: `fields` holds the ten report keys in their order
// (symbol, direction, confidence, entry, zone, stop_loss, take_profits, ratio, duration, details),
// `formatted` its text form.
struct EngineView {
  Json fields = Json::object();
  std::string formatted;
};

// The two analysis entry points, injectable so that tests can script plans and reports.
struct MarketEngines {
  std::function<EngineView(const std::string& symbol, const MarketMap& market)> engine;
  std::function<PlanView(const std::string& symbol, const MarketMap& market)> strategy;
};
// The real engine report and systematic strategy of market_analysis.
MarketEngines default_market_engines();
// The same with the strategy's thresholds changed (the optimiser's tests).
struct StrategyOverrides;  // market_analysis/strategy.h
MarketEngines default_market_engines(const StrategyOverrides& overrides);

// The worker's stop event: set once, awaited with a timeout.
class StopEvent {
 public:
  void set();
  bool is_set() const;
  // Waits until the event is set or `seconds` have passed on the steady clock; true when set.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The worker's wake-up wait: given the stop event and the wake-up period (0.5 s), waits and answers
// whether the event is set. Tests and soak runs inject their own to drive the loop without sleeping;
// a wait must return promptly once the event is set, or shutdown gives up after 2 s.
using WorkerWait = std::function<bool(StopEvent& stop, double seconds)>;

// Where the API tells the alerts of what happens (the program's is the alert hub's publish). publish()
// is called under the API's lock, so it must neither block nor take a lock the API's callers hold; the
// hub's publish only queues. active() false spares the API the reads that only the alerts need.
class AlertOutlet {
 public:
  virtual ~AlertOutlet() = default;
  virtual bool active() const = 0;
  virtual void publish(const alerts::Event& event) = 0;
};

// Everything TradingApi takes from outside; an empty member means the real one, except the gateway
// factory, which the composer must give (the program's real gateways are app/terminal_backend.h's).
struct TradingApiDeps {
  std::optional<std::filesystem::path> config_folder;  // nullopt: the store's default folder
  GatewayFactory gateway_factory;                      // required: construction throws without it
  EnvironmentLookup environment;
  MarketEngines engines;
  WorkerWait worker_wait;
  // With the terminal link: its port and pairing token, which `integrations` hands to the connect
  // form's help (the connect form is the only place the token is shown). Unused when terminal_switch is
  // given: the switch then tells the link as it stands.
  std::optional<Json> terminal_link;
  // With the terminal link: the paired Expert Advisor as it stands now (paired, versions, account), for
  // the connect form to say when the Expert Advisor is older than the program.
  std::function<Json()> terminal_link_status;
  // The MT5 terminal backend's switch for the connect form (terminal_status, set_terminal); absent, the
  // form cannot change the terminal.
  std::shared_ptr<TerminalSwitch> terminal_switch;
  // The folder of the daily journal files; nullopt keeps the event journal in memory only (the
  // program passes the state folder's "journal", tests a folder of their own or nothing).
  std::optional<std::filesystem::path> journal_folder;
  // The folder of the trade-management files (the positions' rules, the rule set for new manual orders,
  // the price alerts); nullopt keeps the alerts in memory and refuses management rules, which must
  // survive a restart (the program passes its state folder).
  std::optional<std::filesystem::path> management_folder;
  // The account guard's state files, one per account (the program passes the state folder's "guard");
  // nullopt keeps them in memory only. Its presets: nullopt takes the shipped file.
  std::optional<std::filesystem::path> guard_folder;
  std::optional<std::filesystem::path> guard_presets_file;
  // The alerts (Telegram, webhooks); nullptr: none.
  std::shared_ptr<AlertOutlet> alerts;
};

struct ManagementState;

// The automatic status record, keys in the order the page receives them.
struct AutoStatusRecord {
  bool enabled = false;
  bool operational = false;
  std::string state = "OFF";
  std::string message = "AUTO TRADE desactive - activation requise a chaque ouverture";
  std::string symbol;
  int64_t confidence = 0;
  std::string last_check_at;
  int64_t watchlist_count = 0;
};

class TradingApiTestPeer;
class AccountGuard;

class TradingApi {
 public:
  static constexpr double kWorkerWakeup = 0.5;      // seconds between two looks at the due time
  static constexpr double kMinAutoInterval = 0.25;  // floor of auto_interval
  static constexpr double kShutdownWait = 2.0;      // longest wait for the worker in shutdown
  static constexpr size_t kJournalCapacity = 100;
  static constexpr double kGuardPassPeriod = 2.0;  // seconds between two guard passes of the worker

  // Starts the worker thread "VeltranoAutoTrader" when start_worker is true. `clock` must outlive
  // the object.
  explicit TradingApi(const Clock& clock, TradingApiDeps deps = {}, bool start_worker = true,
                      double auto_interval = 2.0);
  TradingApi(const TradingApi&) = delete;
  TradingApi& operator=(const TradingApi&) = delete;
  // Ends the worker (waiting for it as long as it takes, unless called on it) and the gateway.
  ~TradingApi();

  // --- session ---
  Json bootstrap();
  Json connect(const Json& payload);
  Json disconnect(bool forget_account = true);
  // Ends the waits for the terminal's events (end_event_waits), the worker and the gateway.
  void shutdown();
  // Whether a gateway is held (the state that every trading command tests first).
  bool is_connected() const;

  // --- dashboard and money management ---
  Json snapshot(const std::string& symbol = "", const std::string& timeframe = std::string(kChartTimeframe));
  // What a dashboard refresh changes, without the dashboard: its protection pass (and the journal lines
  // it writes), the reads of the account and positions, AUTO's focus symbol, and the journal drained as
  // the page receives it. The tester refreshes through here: building the page's candles, performance
  // and account figures, thrown away at once, was a third of a test in auto mode.
  void refresh_state(const std::string& symbol = "");
  Json risk_settings();
  // The stored account without its password, for the connect form after a disconnect; `saved` false
  // when none is stored. Answers with or without a connection.
  Json saved_account();
  Json update_risk_settings(const Json& payload);
  Json integrations() const;
  // The terminal backend for the connect form: what is in use and the link's live state.
  Json terminal_status() const;
  // Switches the MT5 terminal backend ("sim" or "link") and saves the choice; refused while an MT5
  // account is connected through it.
  Json set_terminal(const std::string& choice);

  // --- analysis ---
  Json analyze(const std::string& symbol);
  Json scan(const std::string& query = "");

  // --- trading ---
  // The optional trailing arguments: the units of the two levels ("price", "points", "money"), converted
  // from the newest tick at the moment of sending, and the preview the user confirmed (its `risk_money`
  // and `allowed`): when the price has moved so far that they no longer hold, nothing is sent and the
  // answer carries the new preview.
  Json place_order(const std::string& side, const std::string& symbol, double volume, double stop_loss = 0.0,
                   double take_profit = 0.0, const std::string& stop_unit = "price",
                   const std::string& target_unit = "price", const Json& previewed = Json());
  Json execute_signal(const std::string& symbol);
  // execute_signal's steps up to the order, without sending it: what its confirmation shows.
  Json signal_preview(const std::string& symbol);
  Json close_position(int64_t ticket);
  Json modify_position(int64_t ticket, double stop_loss, double take_profit);

  // --- the order ticket, chart history, day's budget, history (trading_api_cockpit.cc) ---
  Json symbol_quote(const std::string& symbol);
  Json order_preview(const Json& request);
  Json chart_history(const std::string& symbol, const std::string& timeframe, int64_t before, int64_t count);
  Json day_budget();
  Json trade_history(int64_t days = 30);
  Json account_state();
  // Which rule placed the stop in force on a position: the gateway's record of this session, else what
  // the day's journal says, else nothing (trading_api_history.cc).
  std::optional<LevelOrigin> stop_origin(int64_t ticket) const;

  // --- trade management (trading_api_manage.cc): rules per position, partial and basket closes,
  //     pending orders, price alerts. Each answers `ok` and `message` like the trading commands. ---
  Json management_rules();
  // `rules`: the form of trade_management/store.h without its key; initial_sl and initial_volume default
  // to the position's stop and volume now.
  Json set_management(int64_t ticket, const Json& rules);
  Json clear_management(int64_t ticket);
  // The rule set put on every new manual market order of this program (null: none).
  Json set_default_management(const Json& rules);
  // `volume` lots, or `percent` % of the position when volume is 0.
  Json close_partial(int64_t ticket, double volume, double percent = 0.0);
  Json basket_preview(const std::string& kind, const std::string& symbol = "");
  // Closes the basket's positions; with `tickets` (the preview's), only those of them still in it.
  Json close_basket(const std::string& kind, const std::string& symbol = "", const Json& tickets = Json());
  Json pending_preview(const Json& request);
  Json place_pending(const Json& request);
  Json modify_pending(const Json& request);
  Json cancel_pending(int64_t ticket);
  Json pending_orders();
  Json price_alerts();
  Json add_price_alert(const std::string& symbol, const std::string& direction, double price, double rearm_points,
                       const std::string& note = "");
  Json remove_price_alert(int64_t id);
  // Closes the basket ticket by ticket, one journal line each; one failure never stops the others.
  // Caller holds the lock.
  std::vector<TicketOutcome> _close_basket_locked(const Basket& basket);

  // --- the event journal (trading_api_journal.cc); takes only the journal's own lock ---
  Json journal(int64_t after = 0) const;

  // --- the terminal's own events (trading_api_events.cc); never takes the API's lock ---
  // The counts of the terminal's events: {"events", "seq", "trades", "ticks"}. With `after` (a seq the
  // page saw; -1 for none) it waits up to `wait_ms` (0 to kMaxEventWait) for seq to differ, answering at
  // once when the terminal tells no events (`events` false: the page polls alone), when too many calls
  // wait already, or after end_event_waits.
  Json terminal_events(int64_t after = -1, int64_t wait_ms = 0);
  // Wakes every call waiting in terminal_events, and makes later ones answer at once: for a host about
  // to stop, so that its transport need not wait for them.
  void end_event_waits();
  static constexpr int64_t kMaxEventWait = 25'000;  // milliseconds
  static constexpr int kMaxEventWaiters = 4;

  // --- the account guard (trading_api_guard.cc) ---
  // Its settings, figures, state, presets and banner (a pass over the account first when connected).
  Json guard_status();
  // `confirmed`: the opt-in actions the user confirmed ("refuse_manual", "close_all"); null rules: off.
  Json set_guard_rules(const Json& rules, const Json& confirmed = Json());
  Json choose_guard_preset(const std::string& name, const Json& confirmed = Json());
  Json resume_guard();
  // The last good pass's figures and the halts made so far, read without a pass (the tester's record).
  std::optional<guard::Evaluation> guard_last_evaluation() const;
  int64_t guard_halts_made() const;

  // --- AUTO TRADE (trading_api_auto.cc) ---
  Json toggle_auto_trade(bool enabled);

  // Runs steps 2 to 6 of the worker loop once, as the worker does after a wake-up: the cheap pre-test
  // of auto_trade and the due time, then the cycle under the lock. Answers whether a cycle ran. The
  // seam through which tests and soak runs drive cycles on a manual clock.
  bool tick_worker_once();

  // --- alerts and the remote commands (trading_api_alerts.cc) ---
  // /pause of the remote commands: AUTO TRADE stays on but runs no cycle until lift_remote_pause() or
  // until the user switches it on again at the desk. Answers the French reply.
  std::string pause_auto_remotely();
  // Lifts that pause and nothing else: AUTO TRADE switched off stays off, and a money-management stop
  // or a guard halt still holds, as the next cycle asks them again.
  std::string lift_remote_pause();
  bool remotely_paused() const { return remote_pause_.load(); }
  // close_position for a remote command: the same close, whose alert then names the chat as the exit
  // ("remote") rather than a manual close.
  Json close_position_remotely(int64_t ticket);
  // The chat's /fermer_tout: the basket close of `tickets` (the positions read when it was confirmed),
  // each marked as closed from the chat until its close is told.
  Json close_all_remotely(const std::vector<int64_t>& tickets);
  // The stops the management rules moved in a pass, told as the trailing stop's or the break-even's.
  void _alert_managed_stops_locked(const std::vector<manage::DoneAction>& done);
  // The account and its positions as the terminal tells them now, for the remote commands; nullopt
  // without a connection. Throws Error when the account cannot be read.
  std::optional<LiveSnapshot> live_account();
  // A line of the event journal from a part beside the API (the alerts' deliveries), taking only the
  // journal's own lock, so that a thread of the alerts never waits for a trading step.
  void journal_line(const std::string& source, const std::string& text);
  // The account's currency as the alerts write it ("USD" until known).
  std::string alert_currency() const;
  // For the parts that decide on their own (the account guard, trailing rules): an event the position
  // and state watch cannot see. Each may be called under the API's lock; alert_guard_fired and
  // alert_link take none of its locks, alert_stop_moved takes `lock` (the watch must not tell the same
  // move again).
  void alert_guard_fired(const std::string& rule, const std::string& reason);
  void alert_stop_moved(int64_t ticket, const std::string& symbol, double old_stop, double stop,
                        const std::string& mover);
  void alert_link(bool lost, const std::string& reason = "");
  // What the watch does at a worker wake-up, for tests on a manual clock: the position and order watch
  // when due, the link, the day's boundary.
  void watch_for_alerts();
  // --- the news blackout (trading_api_news.cc) ---
  // The settings, whether the terminal's calendar answers, and the last pause AUTO met.
  Json news_blackout();
  // Changes the settings by the given members (the others stay) and saves them; a refusal names the field.
  Json update_news_blackout(const Json& payload);

  // --- internal operations (public so that the host and tests can reach them) ---
  Json _connect(const BrokerConfig& config, const std::string& password);
  void _set_auto_status(const std::string& state, const std::string& message, const std::string& symbol = "",
                        double confidence = 0, bool operational = false, bool journal = true);
  Json _auto_status() const;
  // The status record itself, without building its JSON (for drivers that read it after every cycle).
  AutoStatusRecord _auto_status_record() const;
  // The status as it stands, read in place (the tester reads it after every cycle).
  void _read_auto_status(const std::function<void(const AutoStatusRecord&)>& read) const;
  std::string _timestamp() const;
  // _timestamp's text written into `out`, whose storage is reused.
  void _write_timestamp(std::string& out) const;
  // Caller holds the lock.
  Outcome _risk_guard_locked();
  // order_preview's body. Caller holds the lock.
  Json _order_preview_locked(const Json& request);
  // place_order with levels in points or money, or a confirmed preview to hold the send to. Caller
  // holds the lock.
  Json _place_checked_locked(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                             double take_profit, const std::string& stop_unit, const std::string& target_unit,
                             const Json& previewed);
  // Caller holds the lock. Throws Error with "Compte deconnecte" or the gateway's sizing refusal.
  double _limited_volume_locked(const std::string& symbol, double volume);

  // AUTO cycle and rotation: trading_api_auto.cc and trading_api_rotation.cc. Caller holds the lock.
  void _auto_cycle_locked();
  const std::vector<std::string>& _eligible_auto_symbols_locked();
  // (symbol, "") or ("", reason).
  std::pair<std::string, std::string> _next_auto_symbol_locked();
  bool _news_ready() const;
  // The news pause in force on `symbol` now, from the terminal's calendar (read at most every few
  // minutes); nothing when the blackout is off, the symbol synthetic or the calendar unreadable.
  std::optional<NewsPause> _news_pause_locked(const std::string& symbol);
  // AUTO's hook: true when `symbol` is paused, with the status NEWS_PAUSED naming the event.
  bool _auto_news_paused_locked(const std::string& symbol);
  // The refusal of a manual order on `symbol` while paused, when the user asked for it.
  std::optional<std::string> _manual_news_refusal_locked(const std::string& symbol);
  // The ticket's preview during a pause: refused as the send would be when the user asked, else told.
  void _news_preview_locked(const std::string& symbol, bool& allowed, std::string& message, Json& warnings);
  static std::string _compact_symbol(const std::string& value);

  const Clock& clock() const { return clock_; }
  // The settings folder (broker.json's), where the parts beside the API keep their files too.
  const std::filesystem::path& settings_folder() const { return store->folder(); }
  double auto_interval_seconds() const { return auto_interval; }

 private:
  friend class TradingApiTestPeer;

  void _auto_worker_loop();
  void _protect_on_terminal_event();
  // The guard's protection pass: its lines journalled and, when `logs` is given, listed there.
  void _guard_pass_locked(Json* logs);
  // Why the guard stops new AUTO entries now, if it does.
  std::optional<std::string> _guard_auto_stop_locked() const;
  void _journal_settled_locked();
  void _run_due_cycle_locked();
  std::exception_ptr _close_gateway_locked();
  // The held gateway's event counts become the ones terminal_events waits on (nullptr: none); the
  // previous ones are let go, their waiters woken. Caller holds the lock.
  void _follow_terminal_events_locked();
  // What the terminal told of its own accord, into the journal. Caller holds the lock.
  // Answers whether anything was told.
  bool _journal_terminal_news_locked();
  // The disconnected state with the automatic state reset; `forget_timing` false keeps the cooldowns and
  // the next-due time, which only a disconnect empties.
  std::exception_ptr _reset_session_locked(bool forget_timing = true);
  // _connect, also answering the serial number of the session it opened (0 when none).
  Json _connect_session(const BrokerConfig& config, const std::string& password, uint64_t& session);
  // `levels`: the position levels the line's action set, kept with the line as data.
  void _journal_append(std::string text, std::optional<PositionLevels> levels = std::nullopt);
  // A refresh's first passes: the orders of unknown outcome settled, then the protection pass; their
  // lines journalled and, when `logs` is given, listed there.
  void _refresh_protection_locked(Json* logs);
  // One line of the event journal only (the snapshot's logs do not receive it), with the levels its action
  // set, if any.
  void _event(const std::string& source, const std::string& text,
              const std::optional<PositionLevels>& levels = std::nullopt);
  // Remembers which rule set a position's levels, for the exit reasons of the trade history.
  void _note_levels(const PositionLevels& levels);
  // The same from a journal line written before lines carried their levels, told by its text.
  void _note_protection_text(const std::string& text);
  // The management pass (the rules of the store through the terminal), pending orders that left the
  // book, and the price alerts; their lines journalled and, when `logs` is given, listed there.
  void _manage_positions_locked(Json* logs);
  // Puts the default rule set on the manual positions opened on `symbol` since `before` was read.
  void _apply_default_rules_locked(const std::string& symbol, const std::vector<int64_t>& before);
  bool _default_rules_wanted_locked() const;
  // AUTO's two targets (auto_tp1_percent): a share of the new AUTO position at the plan's first target,
  // rescaled to the prepared levels, then the rest to break-even, through the rules engine.
  void _auto_targets_locked(const TradePreparation& prepared, const PlanView& plan, const std::vector<int64_t>& before);
  // The snapshot's trade-management keys (pending_orders, managed, price_alerts, alert_events).
  void _management_keys_locked(Json& dashboard);
  bool _on_worker_thread() const;
  // The alerts' watch (trading_api_alerts.cc). Caller holds the lock. `seen`: positions just read (no
  // read of its own then); `force`: read now, whatever the pace.
  void _alert(alerts::Event event);
  void _watch_positions_locked(const std::vector<PositionView>* seen = nullptr, bool force = false);
  void _watch_auto_state(const std::string& before, const std::string& state, const std::string& message);
  void _watch_link();
  void _watch_day_locked();
  void _forget_alert_watch_locked();
  // The halts a guard pass just made, each a guard_fired.
  void _alert_guard_halts_locked(const std::vector<guard::Halt>& halts);
  void _stop_worker_for_destruction();
  // The engine report, the plan (injectable engines): pure computation, no lock needed.
  EngineView _engine_report(const std::string& symbol, const MarketMap& market) const;
  PlanView _strategy_plan(const std::string& symbol, const MarketMap& market) const;

  // Injected; not guarded (set at construction, never changed).
  const Clock& clock_;
  GatewayFactory gateway_factory_;
  EnvironmentLookup environment_;
  std::optional<Json> terminal_link_;  // immutable after construction
  std::function<Json()> terminal_link_status_;  // thread-safe, immutable after construction
  std::shared_ptr<TerminalSwitch> terminal_switch_;  // thread-safe, immutable after construction
  MarketEngines engines_;
  WorkerWait worker_wait_;

  // ---- the state table, in construction order ----
  // Guarded by `lock` unless marked otherwise.
  // Thread-safe on its own: bootstrap's load and connect's save run outside `lock`, update_config and
  // clear under it. The order is always `lock`, then the store's mutex; the store takes no other lock.
  std::unique_ptr<ConfigStore> store;
  std::unique_ptr<BrokerGateway> gateway;
  std::optional<BrokerConfig> config;
  bool connected = false;
  // Counts successful connects: a scan or a save that let go of the lock tells its session by it.
  uint64_t session_serial_ = 0;
  std::atomic<bool> auto_trade{false};  // atomic: written under `lock`, read by the worker without it
  const bool auto_protect = true;
  mutable std::recursive_mutex lock;
  std::map<std::string, double> cooldown;  // symbol -> wall-clock time of its last AUTO order
  const double auto_interval;              // seconds, at least kMinAutoInterval
  std::atomic<double> _auto_next_due{0.0};  // monotonic seconds; atomic like auto_trade
  std::vector<std::string> _auto_candidates;
  size_t _auto_cursor = 0;
  std::string _auto_focus_symbol;
  // The ranked watch list of the last gateway list, focus and news switch: ranking folds every name,
  // and the list is asked at every cycle while it changes only with the Market Watch.
  // The gateway hands out the same list object while its names stay the same, so that an unchanged list
  // costs no comparison; `serial` counts the rankings made, so that the rotation knows its candidates
  // current without comparing them either.
  struct RankedSymbols {
    bool valid = false;
    std::shared_ptr<const std::vector<std::string>> available;
    std::string focus;
    bool news_ready = false;
    std::vector<std::string> watch;
    uint64_t serial = 0;
  } _ranked_symbols;
  // The ranking serial _auto_candidates was last found equal to (0: not known to be current).
  uint64_t _auto_candidates_serial = 0;
  // The plan of the last map AUTO evaluated, by the gateway's serial of that map (0: none kept): while no
  // bar of the plan's timeframes closes, a cycle finds the same map and takes the plan again.
  struct KeptPlan {
    uint64_t serial = 0;
    std::string symbol;
    PlanView plan;
  } _kept_plan;
  // The news blackout: its settings as loaded (nullopt until first use), the calendar reads by currency
  // set, and what to tell the page.
  struct NewsCalendarCache {
    uint64_t session = 0;
    double fetched_at = 0.0;
    CalendarRead read;
  };
  struct NewsState {
    std::optional<NewsBlackoutSettings> settings;
    std::string settings_error;  // a damaged file: the blackout stays off and says why
    std::map<std::string, NewsCalendarCache> calendars;  // key: the currencies joined by ","
    // The currencies of each symbol asked, for the session they were read in (they never change in one).
    uint64_t currencies_session = 0;
    std::map<std::string, std::vector<std::string>> currencies;
    std::string calendar_note;   // the last calendar failure journalled ("" when it answered)
    std::optional<NewsPause> last_pause;
    std::string last_pause_symbol;
  } _news;
  std::deque<std::string> _auto_logs;  // at most kJournalCapacity, oldest first
  AutoStatusRecord _auto_status_data;
  StopEvent _worker_stop;  // thread-safe on its own
  std::unique_ptr<EventJournal> events_;  // thread-safe on its own; set at construction
  std::unique_ptr<AccountGuard> guard_;  // set at construction
  double guard_pass_at_ = -1e300;         // monotonic time of the worker's last guard pass
  // Position ticket -> the origin of its levels as journalled (this session and the day's journal file).
  std::map<int64_t, PositionLevels> level_notes_;
  // Trade management (api/management_state.h); set at construction, guarded by `lock`.
  std::unique_ptr<ManagementState> manage_;
  // The alerts' watch. Set at construction: alerts_. Guarded by `lock`: the rest.
  std::shared_ptr<AlertOutlet> alerts_;
  std::atomic<bool> remote_pause_{false};  // written under `lock`, read without it
  // The account's currency for the alerts' money figures: its own lock, so that a part telling an
  // event from outside the API's lock (alert_guard_fired) never waits for a trading step.
  mutable std::mutex alert_currency_mutex_;
  std::string alert_currency_;
  struct WatchedPosition {
    std::string symbol;
    std::string side;
    double volume = 0, entry = 0, stop = 0, target = 0, profit = 0;
    int64_t magic = 0;
  };
  struct AlertWatch {
    bool seeded = false;
    std::map<int64_t, WatchedPosition> positions;
    std::set<std::string> unknown;  // the unknown outcomes already told, by kind, symbol, time
    double next_read = 0;           // monotonic
    bool currency_read = false;     // the account's currency asked this session
    std::map<std::string, int> digits;
    double day_start = 0;           // wall; 0: not seen yet
    std::optional<bool> link_paired;
    bool link_lost = false;
    std::set<int64_t> remote_closes;  // tickets a remote command closed, until their close is told
    bool algo_off = false;            // Algo Trading off told, until it is on again
  } alert_watch_;

  // Not guarded: written only by the constructor, shutdown and the destructor, never concurrently
  // (shutdown is called once, by the host).
  std::thread _worker_thread;
  std::thread::id _worker_id;

  // The counts terminal_events waits on; guarded by terminal_events_mutex_ (never the API's lock, so a
  // waiting page holds up nobody). A waiter keeps its own share of them.
  mutable std::mutex terminal_events_mutex_;
  std::shared_ptr<mt5::TerminalEvents> terminal_events_;
  bool event_waits_ended_ = false;
  std::atomic<int> event_waiters_{0};

  // Worker end signal for shutdown's bounded wait; guarded by worker_end_mutex_.
  std::mutex worker_end_mutex_;
  std::condition_variable worker_end_cv_;
  bool worker_ended_ = false;
};

}  // namespace veltrano
