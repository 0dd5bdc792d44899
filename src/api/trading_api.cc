// TradingApi: construction, the automatic status record and journal, the session operations and the
// worker thread.
#include "api/trading_api.h"

#include "api/management_state.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>

#ifdef __linux__
#include <pthread.h>
#endif

#include "api/account_guard.h"
#include "api/payload.h"
#include "common/calendar.h"
#include "common/error.h"
#include "common/format.h"

namespace veltrano {

// ---- StopEvent ----

void StopEvent::set() {
  {
    std::lock_guard guard(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

bool StopEvent::is_set() const {
  std::lock_guard guard(mutex_);
  return set_;
}

bool StopEvent::wait_for(double seconds) {
  std::unique_lock guard(mutex_);
  cv_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return set_; });
  return set_;
}

EnvironmentLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Json refused_answer(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

Json disconnected_answer() { return refused_answer("Compte deconnecte"); }

// ---- construction ----

namespace {
// The API composes no gateway of its own: which terminals exist is the program's choice.
GatewayFactory required_factory(GatewayFactory factory) {
  if (!factory) throw std::invalid_argument("TradingApi needs a gateway factory");
  return factory;
}
}  // namespace

TradingApi::TradingApi(const Clock& clock, TradingApiDeps deps, bool start_worker, double auto_interval_arg)
    : clock_(clock),
      gateway_factory_(required_factory(std::move(deps.gateway_factory))),
      environment_(deps.environment ? std::move(deps.environment) : process_environment()),
      terminal_link_(std::move(deps.terminal_link)),
      terminal_link_status_(std::move(deps.terminal_link_status)),
      terminal_switch_(std::move(deps.terminal_switch)),
      engines_(std::move(deps.engines)),
      worker_wait_(deps.worker_wait ? std::move(deps.worker_wait)
                                    : WorkerWait([](StopEvent& stop, double s) { return stop.wait_for(s); })),
      store(std::make_unique<ConfigStore>(deps.config_folder)),
      // NaN fails every comparison, so it takes the floor too.
      auto_interval(auto_interval_arg >= kMinAutoInterval ? auto_interval_arg : kMinAutoInterval),
      events_(std::make_unique<EventJournal>(clock, std::move(deps.journal_folder))),
      manage_(std::make_unique<ManagementState>(std::move(deps.management_folder))) {
  guard_ = std::make_unique<AccountGuard>(
      clock, *store, std::move(deps.guard_folder),
      deps.guard_presets_file ? std::move(*deps.guard_presets_file) : guard::shipped_presets_file());
  alerts_ = std::move(deps.alerts);
  MarketEngines real;
  if (!engines_.engine || !engines_.strategy) real = default_market_engines();
  if (!engines_.engine) engines_.engine = real.engine;
  if (!engines_.strategy) engines_.strategy = real.strategy;
  // The levels journalled today tell the exit reasons of positions closed before a restart; a line of an
  // older journal, without them, is read by its protection text.
  for (const JournalLine& line : events_->lines()) {
    if (line.levels) {
      _note_levels(*line.levels);
    } else if (line.source == "PROTECTION") {
      _note_protection_text(line.text);
    }
  }
  if (start_worker) {
    _worker_thread = std::thread([this] { _auto_worker_loop(); });
    _worker_id = _worker_thread.get_id();
  }
}

TradingApi::~TradingApi() {
  _stop_worker_for_destruction();
  std::lock_guard guard(lock);
  if (gateway) {
    try {
      gateway->shutdown();
    } catch (...) {
      // Nothing can report it any more; the terminal session ends with the process.
    }
    gateway.reset();
  }
}

void TradingApi::_stop_worker_for_destruction() {
  _worker_stop.set();
  if (!_worker_thread.joinable()) return;
  if (_on_worker_thread()) {
    _worker_thread.detach();
  } else {
    _worker_thread.join();
  }
}

bool TradingApi::_on_worker_thread() const {
  return _worker_thread.joinable() && std::this_thread::get_id() == _worker_id;
}

EngineView TradingApi::_engine_report(const std::string& symbol, const MarketMap& market) const {
  return engines_.engine(symbol, market);
}

PlanView TradingApi::_strategy_plan(const std::string& symbol, const MarketMap& market) const {
  return engines_.strategy(symbol, market);
}

// ---- status record and journal ----

std::string TradingApi::_timestamp() const {
  std::string text;
  _write_timestamp(text);
  return text;
}

void TradingApi::_write_timestamp(std::string& out) const {
  const double now = clock_.now();
  int64_t micros = static_cast<int64_t>(std::floor(now * 1e6));
  int64_t secs = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
  int64_t frac = micros - secs * 1000000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  // Every AUTO cycle stamps its status, nearly always on the day before: the day's date is kept per
  // thread, so that stamps taken on different threads share nothing.
  thread_local int64_t kept_days = std::numeric_limits<int64_t>::min();
  thread_local CivilDate kept_date{};
  if (days != kept_days) {
    kept_date = civil_from_days(days);
    kept_days = days;
  }
  const CivilDate date = kept_date;
  const int64_t y = date.year, m = date.month, d = date.day;
  char text[128];
  if (y >= 0 && y <= 9999) {
    // Written digit by digit: the status takes a timestamp at every AUTO cycle, and formatting it
    // was a twentieth of a cycle. The same text as the formats below.
    char* p = text;
    auto put = [&p](int64_t value, int digits) {
      for (int k = digits - 1; k >= 0; --k) {
        p[k] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
      p += digits;
    };
    put(y, 4), *p++ = '-', put(m, 2), *p++ = '-', put(d, 2), *p++ = 'T';
    put(sod / 3600, 2), *p++ = ':', put(sod / 60 % 60, 2), *p++ = ':', put(sod % 60, 2);
    if (frac != 0) *p++ = '.', put(frac, 6);
    *p++ = 'Z';
    out.assign(text, p);
    return;
  }
  if (frac == 0) {
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60));
  } else {
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%06lldZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(sod / 3600),
                  static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                  static_cast<long long>(frac));
  }
  out = text;
}

void TradingApi::_journal_append(std::string text, std::optional<PositionLevels> levels) {
  std::lock_guard guard(lock);
  _event(EventJournal::source_of(text), text, levels);
  _auto_logs.push_back(std::move(text));
  while (_auto_logs.size() > kJournalCapacity) _auto_logs.pop_front();
}

void TradingApi::_set_auto_status(const std::string& state, const std::string& message, const std::string& symbol,
                                  double confidence, bool operational, bool journal) {
  std::lock_guard guard(lock);
  // The status is set at every cycle and mostly to what it was: the previous state is kept aside only
  // when it changes, and the check time is written over the last one.
  const bool state_changed = state != _auto_status_data.state;
  const bool changed = state_changed || message != _auto_status_data.message || symbol != _auto_status_data.symbol;
  std::string before;
  if (state_changed) {
    before = std::move(_auto_status_data.state);
    _auto_status_data.state = state;
  }
  _auto_status_data.enabled = auto_trade.load();
  _auto_status_data.operational = operational;
  if (message != _auto_status_data.message) _auto_status_data.message = message;
  if (symbol != _auto_status_data.symbol) _auto_status_data.symbol = symbol;
  _auto_status_data.confidence = std::isfinite(confidence) ? static_cast<int64_t>(std::trunc(confidence)) : 0;
  _write_timestamp(_auto_status_data.last_check_at);
  _auto_status_data.watchlist_count = static_cast<int64_t>(_auto_candidates.size());
  if (journal && changed) {
    _journal_append((symbol.empty() ? std::string("AUTO") : "AUTO " + symbol) + ": " + message);
  }
  // An unchanged state is no news for the alerts: they are handed the state as its own previous one.
  _watch_auto_state(state_changed ? before : state, state, message);
}

AutoStatusRecord TradingApi::_auto_status_record() const {
  std::lock_guard guard(lock);
  return _auto_status_data;
}

void TradingApi::_read_auto_status(const std::function<void(const AutoStatusRecord&)>& read) const {
  std::lock_guard guard(lock);
  read(_auto_status_data);
}

Json TradingApi::_auto_status() const {
  std::lock_guard guard(lock);
  const AutoStatusRecord& r = _auto_status_data;
  Json status = {{"enabled", auto_trade.load()},  {"operational", r.operational},
                 {"state", r.state},              {"message", r.message},
                 {"symbol", r.symbol},            {"confidence", r.confidence},
                 {"last_check_at", r.last_check_at}, {"watchlist_count", r.watchlist_count}};
  if (config) {
    status["risk_summary"] = "Risque " + format_g(config->max_risk_percent()) + "% | Stop jour " +
                             format_g(config->daily_loss_percent()) + "% | Max " +
                             std::to_string(config->max_auto_positions()) + " positions";
  }
  return status;
}

// ---- session ----

Json TradingApi::bootstrap() {
  auto stored = store->load();
  if (!stored) {
    return Json{{"connected", false}, {"needs_login", true}, {"message", "Configurez votre connexion MT5 / MT4."}};
  }
  return _connect(stored->first, stored->second);
}

Json TradingApi::connect(const Json& payload) {
  try {
    BrokerConfig config_in = config_from_payload(payload);
    const std::string password = payload_text(payload, "password", "");
    uint64_t session = 0;
    Json result = _connect_session(config_in, password, session);
    if (result.value("connected", false)) {
      try {
        store->save(config_in, password);
      } catch (...) {
        // The answer says not connected, so the state must say so too: the session that could not be
        // remembered is closed (unless another connect replaced it meanwhile). The store still holds
        // the previous pair whole. A connect never resets the cooldowns nor the next-due time, and this
        // failed one does not either.
        std::lock_guard guard(lock);
        if (connected && session_serial_ == session) (void)_reset_session_locked(/*forget_timing=*/false);
        throw;
      }
    }
    return result;
  } catch (const std::exception& failure) {
    return Json{{"connected", false}, {"message", failure.what()}};
  }
}

bool TradingApi::is_connected() const {
  std::lock_guard guard(lock);
  return gateway != nullptr;
}

// Shuts the held gateway down and drops it whatever the shutdown does; the shutdown's failure is handed
// back so that each caller can finish its own reset before reporting it.
std::exception_ptr TradingApi::_close_gateway_locked() {
  std::exception_ptr failure;
  if (gateway) {
    try {
      gateway->shutdown();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  gateway.reset();
  connected = false;
  guard_->unbind();
  _follow_terminal_events_locked();
  return failure;
}

Json TradingApi::_connect(const BrokerConfig& config_in, const std::string& password) {
  uint64_t session = 0;
  return _connect_session(config_in, password, session);
}

Json TradingApi::_connect_session(const BrokerConfig& config_in, const std::string& password, uint64_t& session) {
  std::lock_guard guard(lock);
  if (gateway) {
    const std::exception_ptr failure = _close_gateway_locked();
    config.reset();
    if (failure) std::rethrow_exception(failure);
  }
  const GatewayKind kind = config_in.platform() == "MT5" ? GatewayKind::MT5 : GatewayKind::MT4;
  std::unique_ptr<BrokerGateway> fresh = gateway_factory_(kind, clock_);
  if (!fresh) throw Error("Passerelle indisponible");
  // The connect and the reads that follow it are one refresh of the terminal.
  const ReadScope reads(*fresh, nullptr);
  std::optional<ConnectionStatus> status;
  try {
    status.emplace(fresh->connect(config_in, password));
  } catch (...) {
    // The gateway may have opened part of a session before failing; close it like a refusal.
    try {
      fresh->shutdown();
    } catch (...) {
    }
    throw;
  }
  if (!status->connected) {
    fresh->shutdown();
    return Json{{"connected", false}, {"message", status->message}};
  }
  gateway = std::move(fresh);
  guard_->bind(config_in.server(), config_in.login());
  _follow_terminal_events_locked();
  for (const std::string& notice : status->notices) _journal_append(notice);
  config.emplace(config_in);
  connected = true;
  session = ++session_serial_;
  auto_trade = false;
  remote_pause_ = false;
  _forget_alert_watch_locked();
  _auto_candidates.clear();
  _auto_candidates_serial = 0;
  _auto_cursor = 0;
  // The status is reset before the first gateway read: a read that fails must not leave the previous
  // session's AUTO state on show while the new connection is held.
  _set_auto_status("OFF", "AUTO TRADE desactive - cliquez sur ACTIVER", "", 0, false, false);
  _auto_focus_symbol = gateway->default_symbol();
  // What is open at the connect is the ground the alerts tell changes from.
  _watch_positions_locked(nullptr, true);
  Json account = gateway->account_metadata();
  Json symbols = gateway->available_symbols();
  return Json{{"connected", true},     {"message", status->message}, {"platform", config->platform()},
              {"account", account},    {"symbols", symbols},         {"auto_status", _auto_status()}};
}

// The gateway's shutdown failure is handed back as _close_gateway_locked does.
std::exception_ptr TradingApi::_reset_session_locked(bool forget_timing) {
  std::exception_ptr failure = _close_gateway_locked();
  auto_trade = false;
  remote_pause_ = false;
  _forget_alert_watch_locked();
  config.reset();
  if (forget_timing) {
    cooldown.clear();
    _auto_next_due = 0.0;
  }
  _auto_candidates.clear();
  _auto_candidates_serial = 0;
  _auto_cursor = 0;
  _auto_focus_symbol.clear();
  _set_auto_status("OFF", "AUTO TRADE desactive", "", 0, false, false);
  return failure;
}

Json TradingApi::disconnect(bool forget_account) {
  std::lock_guard guard(lock);
  std::exception_ptr failure = _reset_session_locked();
  if (forget_account) {
    try {
      store->clear();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return Json{{"ok", true}};
}

void TradingApi::shutdown() {
  // A page waiting for the terminal's next event answers now: the window waits for its calls to end.
  end_event_waits();
  _worker_stop.set();
  if (_worker_thread.joinable() && !_on_worker_thread()) {
    std::unique_lock wait_guard(worker_end_mutex_);
    const bool ended = worker_end_cv_.wait_for(wait_guard, std::chrono::duration<double>(kShutdownWait),
                                               [this] { return worker_ended_; });
    wait_guard.unlock();
    // A worker still in its cycle is joined by the destructor, never waited on here beyond the bound.
    if (ended) _worker_thread.join();
  }
  std::lock_guard guard(lock);
  auto_trade = false;
  if (gateway) {
    const std::exception_ptr failure = _close_gateway_locked();
    if (failure) std::rethrow_exception(failure);
  }
}

// ---- worker ----

void TradingApi::_auto_worker_loop() {
#ifdef __linux__
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), "VeltranoAutoTra");
#endif
  while (true) {
    bool stop = false;
    try {
      stop = worker_wait_(_worker_stop, kWorkerWakeup) || _worker_stop.is_set();
    } catch (...) {
      stop = _worker_stop.is_set();
    }
    if (stop) break;
    try {
      tick_worker_once();
    } catch (...) {
      // The worker never ends on a cycle failure; the cycle's own failures became ERROR already.
    }
  }
  {
    std::lock_guard guard(worker_end_mutex_);
    worker_ended_ = true;
  }
  worker_end_cv_.notify_all();
}

bool TradingApi::tick_worker_once() {
  _protect_on_terminal_event();
  watch_for_alerts();
  if (!auto_trade.load() || clock_.monotonic() < _auto_next_due.load()) return false;
  std::lock_guard guard(lock);
  if (!auto_trade.load()) return false;
  _run_due_cycle_locked();
  return true;
}

void TradingApi::_run_due_cycle_locked() {
  _auto_next_due = clock_.monotonic() + auto_interval;
  // A remote /pause holds the cycle as switching AUTO off would, but keeps it on.
  if (remote_pause_.load()) return;
  try {
    _auto_cycle_locked();
  } catch (const std::exception& failure) {
    _set_auto_status("ERROR", std::string("erreur du moteur: ") + failure.what());
  } catch (...) {
    _set_auto_status("ERROR", "erreur du moteur: erreur inconnue");
  }
}

// A terminal that tells its trade events (a position opened without a stop) gets the snapshot's own
// protection pass at the worker's next wake-up, with no page open and AUTO TRADE off alike; what the
// events told goes to the journal.
void TradingApi::_protect_on_terminal_event() {
  std::lock_guard guard(lock);
  if (!connected || !gateway) return;
  // The event that makes the pass due has told its news by then: the news is taken after the flag.
  const bool due = gateway->take_protection_due();
  const bool told = _journal_terminal_news_locked();
  // The guard watches with no page open and AUTO off alike: at each terminal event, and at least every
  // kGuardPassPeriod, so that a close-all or a halt never waits for the page.
  const double now = clock_.monotonic();
  if (guard_->enabled() && (due || now - guard_pass_at_ >= kGuardPassPeriod)) {
    guard_pass_at_ = now;
    _guard_pass_locked(nullptr);
  }
  // A trade event may bring a rule's level within reach (a partial fill, a position moved by hand).
  if (due || told) {
    try {
      _manage_positions_locked(nullptr);
    } catch (const std::exception& failure) {
      _journal_append(std::string("Gestion des positions en attente: ") + failure.what());
    }
  }
  if (!auto_protect || !due) return;
  try {
    const std::vector<std::string> messages = gateway->is_mt5() && config
                                                  ? gateway->protect_profitable_positions(config->break_even_r())
                                                  : gateway->protect_profitable_positions();
    for (const std::string& message : messages) _journal_append(message);
  } catch (const std::exception& failure) {
    _journal_append(std::string("Protection en attente: ") + failure.what());
  }
}

}  // namespace veltrano
