// The test loop. Time moves only when the loop moves it, one AUTO cycle (auto mode) or one M1 close
// (strategy mode) at a time, and each cycle goes through TradingApi::tick_worker_once, the step the live
// worker takes after a wake-up: what a test shows is what the live program would have done.
#include "tester/tester.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <tuple>
#include <random>
#include <set>

#include "api/auto_rotation.h"
#include "api/trading_api.h"
#include "common/calendar.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/json_bounded.h"
#include "gateways/mt5/mt5_exit_reason.h"
#include "gateways/mt5/mt5_gateway.h"
#include "terminal_sim/market.h"
#include "terminal_sim/simulated_terminal.h"
#include "tester/forwarding_terminal.h"
#include "tester/history_source.h"
#include "tester/report.h"
#include "trade_management/pass.h"
#include "trade_management/store.h"
#include "common/time_zone.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDefaultStart = kDefaultTestStart;
constexpr int64_t kLogin = 7001;
constexpr const char* kPassword = "tester";

// Wall and monotonic time moved by the loop; the local clock of the test's zone.
class TestClock final : public Clock {
 public:
  TestClock(double wall, TimeZone zone) : wall_(wall), mono_(1000.0), zone_(std::move(zone)) {}
  double now() const override { return wall_.load(); }
  double monotonic() const override { return mono_.load(); }
  int64_t utc_offset(double wall) const override { return zone_.offset_at(wall); }
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    mono_.store(mono_.load() + seconds);
  }

 private:
  std::atomic<double> wall_;
  std::atomic<double> mono_;
  TimeZone zone_;
};

const sim::SymbolContract* catalog_symbol(const std::vector<sim::SymbolContract>& catalog, const std::string& name) {
  for (const auto& c : catalog) {
    if (c.info.name == name) return &c;
  }
  return nullptr;
}

std::string known_names(const std::vector<sim::SymbolContract>& catalog) {
  std::string out;
  for (const auto& c : catalog) out += (out.empty() ? "" : ", ") + c.info.name;
  return out;
}

Json account_json(const TestOptions& options) {
  return Json{{"login", kLogin},        {"password", kPassword}, {"balance", options.balance},
              {"currency", "USD"},      {"leverage", options.leverage}, {"logged_in", true}};
}

// The history's bars move into the simulator: the test keeps no second copy of an export.
std::unique_ptr<sim::SimulatedTerminal> build_terminal(const TestOptions& options, const Clock& clock,
                                                       std::optional<HistorySet>& history) {
  if (options.source == Source::Scenario) {
    // The scenario's account is replaced by the test's own, so that the test always logs in.
    Json scenario = parse_bounded_ordered_json(read_scenario_text(*options.scenario), false);
    if (scenario.is_discarded() || !scenario.is_object()) {
      throw Error(options.scenario->string() + ": scenario illisible (un objet JSON est attendu, docs/simulator.md)");
    }
    scenario["account"] = account_json(options);
    scenario["connected"] = false;
    scenario.erase("clock");
    return sim::SimulatedTerminal::from_scenario_json(clock, scenario.dump());
  }
  Json symbols = Json::array();
  if (history) {
    for (const auto& entry : history->symbols) symbols.push_back(Json{{"name", entry.first}, {"visible", true}});
  } else {
    for (const auto& name : options.symbols) symbols.push_back(Json{{"name", name}, {"visible", true}});
  }
  Json scenario{{"seed", options.seed},
                {"default_symbols", false},
                {"symbols", symbols},
                {"account", account_json(options)},
                {"terminal", Json{{"trade_allowed", true}, {"tradeapi_disabled", false}}}};
  auto terminal = sim::SimulatedTerminal::from_scenario_json(clock, scenario.dump());
  if (history) {
    for (auto& [name, bars] : history->symbols) terminal->replay_history(name, std::move(bars));
  }
  return terminal;
}

// Which money-management stop an AUTO status shows, if any. A wait in which some symbols rest in their
// cooldown and the others hold their share of positions counts under the position limits: the cooldown
// would end by itself, the limit would not.
std::string stop_of(const std::string& state, const std::string& message, const std::string& per_symbol_limit) {
  if (state == "RISK_PAUSED") {
    if (message.find("journaliere") != std::string::npos) return "daily_loss";
    if (message.find("pertes consecutives") != std::string::npos) return "consecutive_losses";
    if (message.find("trades AUTO") != std::string::npos) return "daily_trade_limit";
    if (message.find("marge") != std::string::npos) return "margin_floor";
    return "other_risk";
  }
  if (state == "POSITION_LIMIT") return "position_limits";
  if (state == "WAITING" && message.find(per_symbol_limit) != std::string::npos) {
    return "position_limits";
  }
  if (state == "WAITING" && message.find(AUTO_REASON_COOLDOWN) != std::string::npos) return "cooldown";
  return "";
}

struct Watched {
  std::string symbol;
  bool buy = true;
  double entry = 0.0;
  double first_stop = 0.0;
  double stop = 0.0;
  double target = 0.0;
  StopOrigin origin = StopOrigin::Initial;
  double mae = 0.0;
  double mfe = 0.0;
};

// The local date of a local time, as AAAA-MM-JJ.
std::string local_date(int64_t local_seconds) { return iso_utc(local_seconds).substr(0, 10); }

int chart_minutes_for(int64_t seconds) {
  for (int minutes : {1, 5, 15, 30, 60, 240, 1440}) {
    if (seconds / (60 * minutes) <= 3000) return minutes;
  }
  return 1440;
}

int timeframe_code(int minutes) {
  switch (minutes) {
    case 1: return mt5::TIMEFRAME_M1;
    case 5: return mt5::TIMEFRAME_M5;
    case 15: return mt5::TIMEFRAME_M15;
    case 30: return mt5::TIMEFRAME_M30;
    case 60: return mt5::TIMEFRAME_H1;
    case 240: return mt5::TIMEFRAME_H4;
    default: return mt5::TIMEFRAME_D1;
  }
}

// The running record of a test: equity, days, positions and their stops.
class Recorder {
 public:
  Recorder(TestResult& result, const Clock& clock, sim::SimulatedTerminal& terminal)
      : r_(result), clock_(clock), terminal_(terminal) {}

  void sample() {
    const auto now = static_cast<int64_t>(clock_.now());
    // The equity and the positions as account_info() and positions_get() answer them, without copies.
    terminal_.read_account([&](const sim::SimulatedTerminal::AccountReading& reading) {
      note_equity(now, reading.equity);
      if (reading.positions_read) watch_positions(reading.positions);
    });
  }

  void finish() {
    if (has_day_) close_day();
    if (r_.curve.empty() || r_.curve.back().time != last_.time) r_.curve.push_back(last_);
  }

  const std::map<int64_t, Watched>& watched() const { return watched_; }

 private:
  void note_equity(int64_t now, double equity) {
    peak_ = std::max(peak_, equity);
    const double drawdown = peak_ - equity;
    if (drawdown > r_.max_drawdown) r_.max_drawdown = drawdown;
    if (peak_ > 0) r_.max_drawdown_percent = std::max(r_.max_drawdown_percent, 100.0 * drawdown / peak_);
    // Equity read at midnight closes the day that ends there.
    const int64_t local = now + clock_.utc_offset(static_cast<double>(now)) - 1;
    const int64_t day = floor_div(local, 86400);
    // The reading at the start belongs to no day: the first day's return is against the balance.
    if (now > r_.start) {
      if (day != day_ && has_day_) close_day();
      if (!has_day_ || day != day_) {
        day_ = day;
        day_local_ = local;
        has_day_ = true;
      }
      day_equity_ = equity;
    }
    if (now >= next_point_) {
      r_.curve.push_back({now, equity, drawdown});
      next_point_ = (now / 3600 + 1) * 3600;
    }
    last_ = {now, equity, drawdown};
  }

  void close_day() {
    const double previous = r_.days.empty() ? r_.start_balance : r_.days.back().equity;
    const double change = previous != 0.0 ? day_equity_ / previous - 1.0 : 0.0;
    r_.days.push_back({local_date(day_local_), day_equity_, change});
  }

  // Stops set by protection passes are seen here, after the step that set them.
  void watch_positions(std::span<const mt5::Position> positions) {
    ++r_.samples;
    if (!positions.empty()) ++r_.exposed_samples;
    for (const mt5::Position& p : positions) {
      auto [it, fresh] = watched_.try_emplace(p.ticket);
      Watched& w = it->second;
      w.mae = std::min(w.mae, p.profit);
      w.mfe = std::max(w.mfe, p.profit);
      if (fresh) {
        w.symbol = p.symbol;
        w.buy = p.type == mt5::POSITION_TYPE_BUY;
        w.entry = p.price_open;
        w.first_stop = p.sl;
        w.stop = p.sl;
        w.target = p.tp;
        continue;
      }
      if (p.sl != w.stop) {
        w.origin = stop_origin_from_levels(w.buy, w.entry, p.sl, w.first_stop <= 0);
        w.stop = p.sl;
      }
      w.target = p.tp;
    }
  }

  TestResult& r_;
  const Clock& clock_;
  sim::SimulatedTerminal& terminal_;
  double peak_ = 0.0;
  int64_t day_ = 0;
  int64_t day_local_ = 0;
  bool has_day_ = false;
  double day_equity_ = 0.0;
  int64_t next_point_ = 0;
  EquityPoint last_;
  std::map<int64_t, Watched> watched_;
};

// The first local midnight of the test's zone after `now`.
double next_local_midnight(const Clock& clock, double now) {
  const int64_t t = static_cast<int64_t>(std::floor(now));
  int64_t offset = clock.utc_offset(static_cast<double>(t));
  int64_t midnight = 0;
  // Twice: the offset in force at the midnight may differ from the one now (a change of the day).
  for (int pass = 0; pass < 2; ++pass) {
    const int64_t local = t + offset;
    const int64_t next_day = floor_div(local, 86400) + 1;
    midnight = next_day * 86400 - offset;
    offset = clock.utc_offset(static_cast<double>(midnight));
  }
  if (midnight <= t) midnight += 86400;
  return static_cast<double>(midnight);
}

// What the management passes did to each position: the rule behind its last stop move.
struct Managed {
  std::map<int64_t, bool> trailing;  // ticket -> the last stop move was the trailing stop's
};

// The counts of the AUTO states and stops, cycle after cycle. A state repeats for long stretches, so its
// counter is kept at hand rather than looked up at every cycle.
class CycleCounter {
 public:
  explicit CycleCounter(TestResult& result)
      : r_(result), waiting_limit_(per_symbol_limit_reason(result.options.limits.max_auto_positions_per_symbol)) {}

  void count(const TradingApi& api) {
    ++r_.cycles;
    api._read_auto_status([this](const AutoStatusRecord& status) {
      const std::string& state = status.state;
      if (state_count_ == nullptr || state != state_) {
        state_ = state;
        state_count_ = &r_.states[state];
      }
      ++*state_count_;
      const std::string stop = stop_of(state, status.message, waiting_limit_);
      if (!stop.empty()) {
        ++r_.stop_cycles[stop];
        if (stop != previous_stop_) ++r_.stops_fired[stop];
      }
      previous_stop_ = stop;
    });
  }

 private:
  TestResult& r_;
  const std::string waiting_limit_;
  std::string state_;
  int64_t* state_count_ = nullptr;
  std::string previous_stop_;
};

void collect_trades(TestResult& result, sim::SimulatedTerminal& terminal, const std::map<int64_t, Watched>& watched,
                    const std::set<int64_t>& closed_at_end, const TradingApi& api, const Managed& managed) {
  // From the epoch: a position open at the start (a scenario's) has its entry before the start.
  const auto deals = terminal.history_deals_get(0.0, static_cast<double>(result.end) + 86400.0);
  if (!deals) return;
  std::map<int64_t, Trade> open;
  for (const mt5::Deal& d : *deals) {
    if (d.entry == mt5::DEAL_ENTRY_IN) {
      Trade t;
      t.position = d.position_id;
      t.symbol = d.symbol;
      t.side = d.type == mt5::DEAL_TYPE_BUY ? "BUY" : "SELL";
      t.volume = d.volume;
      t.open_time = d.time;
      t.entry = d.price;
      t.profit = d.commission + d.swap + d.fee;
      open[d.position_id] = t;
      continue;
    }
    if (d.entry != mt5::DEAL_ENTRY_OUT && d.entry != mt5::DEAL_ENTRY_OUT_BY) continue;
    auto it = open.find(d.position_id);
    if (it == open.end()) continue;
    Trade t = it->second;
    // A part of the position (a scale-out): a trade of its own, the rest stays open.
    const bool part = d.volume < it->second.volume - 1e-9;
    if (part) {
      it->second.volume -= d.volume;
      it->second.profit = 0.0;  // the opening costs are counted once, with the first part
      t.volume = d.volume;
    } else {
      open.erase(it);
    }
    t.close_time = d.time;
    t.exit = d.price;
    t.profit += d.profit + d.commission + d.swap + d.fee;
    StopOrigin origin = StopOrigin::Initial;
    if (auto w = watched.find(d.position_id); w != watched.end()) {
      t.initial_stop = w->second.first_stop;
      t.stop = w->second.stop;
      t.target = w->second.target;
      t.mae = w->second.mae;
      t.mfe = w->second.mfe;
      origin = w->second.origin;
    } else if (d.reason == mt5::DEAL_REASON_SL) {
      t.stop = d.price;  // opened and stopped within one step
    }
    // The rule the gateway recorded for the stop in force; the levels seen between steps only without one.
    origin = api.stop_origin(d.position_id).value_or(origin);
    t.exit_reason = closed_at_end.count(d.position_id) ? "end_of_test" : exit_reason_code(classify_exit(d.reason, origin));
    if (part) {
      t.exit_reason = "partial";
    } else if (const auto m = managed.trailing.find(d.position_id);
               m != managed.trailing.end() && m->second && d.reason == mt5::DEAL_REASON_SL) {
      t.exit_reason = "trailing_stop";  // the trade-management trailing stop set the stop in force
    }
    result.trades.push_back(t);
  }
  std::sort(result.trades.begin(), result.trades.end(), [](const Trade& a, const Trade& b) {
    return std::tie(a.close_time, a.position) < std::tie(b.close_time, b.position);
  });
}

// The closed bars since the last read, for every symbol. A step may pass over many bars (a gap of the
// history, a long interval): the count read is the bars closed since, so nothing is skipped.
void read_charts(TestResult& result, sim::SimulatedTerminal& terminal, int64_t& next_bar, int64_t now) {
  const int64_t span = 60LL * result.chart_timeframe_minutes;
  if (now < next_bar) return;
  const int64_t closed = (now - next_bar) / span + 1;
  next_bar += closed * span;
  const int count = static_cast<int>(std::min<int64_t>(closed, 5000));
  for (const std::string& symbol : result.symbols) {
    const auto rates = terminal.copy_rates_from_pos(symbol, timeframe_code(result.chart_timeframe_minutes), 1, count);
    if (!rates) continue;
    auto& chart = result.charts[symbol];
    for (const mt5::Rate& rate : *rates) {
      if (rate.time < result.start || rate.time + span > result.end) continue;
      if (!chart.empty() && rate.time <= static_cast<int64_t>(chart.back()[0])) continue;
      chart.push_back({static_cast<double>(rate.time), rate.open, rate.high, rate.low, rate.close});
    }
  }
}

// One second after each M1 close, so that the bar is closed in every timeframe's series: every minute of
// generated prices, only the closes of bars present in a history (no evaluation inside its gaps).
// Only closes at or after `from`, the test's start, can answer. Reserved whole: a year of M1 closes
// grown twofold held half as much again at its last step.
std::vector<int64_t> history_closes(const HistorySet& history, int64_t from) {
  size_t count = 0;
  for (const auto& [name, replay] : history.symbols) count += replay.bars.size();
  std::vector<int64_t> closes;
  closes.reserve(count);
  for (const auto& [name, replay] : history.symbols) {
    for (const mt5::Rate& bar : replay.bars) {
      if (bar.time + replay.span >= from) closes.push_back(bar.time + replay.span);
    }
  }
  // One symbol's closes are in order already.
  if (history.symbols.size() > 1) std::sort(closes.begin(), closes.end());
  closes.erase(std::unique(closes.begin(), closes.end()), closes.end());
  return closes;
}

// Symbols AUTO TRADE never takes in a test: outside its watch list (synthetic indices only while the
// news pair is not configured, which a test never has), or beyond the list's length.
std::vector<std::string> untradable(const std::vector<std::string>& symbols, bool market_symbols) {
  const std::vector<std::string> watched = rank_auto_symbols(symbols, symbols.front(), market_symbols);
  std::vector<std::string> out;
  for (const auto& name : symbols) {
    if (std::find(watched.begin(), watched.end(), name) == watched.end()) out.push_back(name);
  }
  return out;
}

// The blackout replays through the test's own API: its settings saved in the test's settings folder, its
// events read from the simulator as AUTO reads them. Only a scenario carries a calendar.
void start_news_replay(TradingApi& api, mt5::MT5Terminal& terminal, const TestOptions& options, int64_t start,
                       int64_t end, TestResult::NewsReplay& news) {
  news.enabled = options.news_blackout.enabled;
  if (!news.enabled) return;
  const Json saved = api.update_news_blackout(news_blackout_to_json(options.news_blackout));
  if (!saved.value("ok", false)) throw Error(saved.value("message", std::string("Blackout des annonces refuse")));
  news.calendar = options.source == Source::Scenario;
  if (news.calendar) {
    const auto events = terminal.calendar_events({start, end, {}, options.news_blackout.min_importance});
    news.events = events ? static_cast<int64_t>(events->size()) : 0;
  }
  if (!news.calendar) {
    news.note = options.source == Source::History
                    ? "le blackout des annonces ne s'est applique a rien: un export d'historique n'a pas de "
                      "calendrier economique (seul un scenario en a un)"
                    : "le blackout des annonces ne s'est applique a rien: des prix generes n'ont pas de calendrier "
                      "economique (seul un scenario en a un)";
  } else if (news.events == 0) {
    news.note = "le blackout des annonces ne s'est applique a rien: le calendrier du scenario n'a aucun evenement "
                "de la periode a cette importance";
  } else if (!options.market_symbols) {
    news.note = "le blackout des annonces ne s'est applique a rien: sans les marches (forex, or) dans la liste de "
                "surveillance, AUTO ne trade que des indices synthetiques, qu'aucune annonce ne met en pause";
  }
}

void check_options(const TestOptions& options) {
  if (!(options.interval >= TradingApi::kMinAutoInterval && options.interval <= kMaxInterval)) {
    throw Error("Intervalle invalide: de 0.25 a 86400 secondes");
  }
  if (options.refresh && !(*options.refresh >= 0 && *options.refresh <= kMaxInterval)) {
    throw Error("Intervalle de rafraichissement invalide: de 0 a 86400 secondes");
  }
  if (!(options.balance > 0 && options.balance <= kMaxBalance)) {
    throw Error("Solde de depart invalide: au-dessus de 0, au plus 1000000000");
  }
  if (options.leverage < 1 || options.leverage > kMaxLeverage) throw Error("Effet de levier invalide: de 1 a 5000");
  if (options.days < 1 || options.days > kMaxCliDays) throw Error("Nombre de jours invalide: de 1 a 3660 jours");
  if (options.server_offset_seconds < -14 * 3600 || options.server_offset_seconds > 14 * 3600) {
    throw Error("Decalage du serveur invalide: de -14 a 14 heures");
  }
  for (const auto* bound : {&options.from, &options.to}) {
    if (*bound && (**bound < kEarliestTime || **bound >= kLatestTime)) {
      throw Error("Date hors limites: de 1970-01-01 a 2199-12-31");
    }
  }
  if (options.source == Source::Generated && options.symbols.empty()) throw Error("Aucun symbole a tester");
  check_strategy_overrides(options.strategy);
  check_manage_options(options.manage);
}

// The rules of every position of the test, from the options: set once the position has a stop (the R
// rules need it), its first target `scale_out_r` R away.
manage::Rules rules_for(const ManageOptions& m, const mt5::Position& p) {
  manage::Rules r;
  r.initial_sl = p.sl;
  r.initial_volume = p.volume;
  const double risk = std::abs(p.price_open - p.sl);
  const bool buy = p.type == mt5::POSITION_TYPE_BUY;
  if (m.break_even_r > 0) r.break_even = manage::BreakEven{{manage::Threshold::Unit::R, m.break_even_r}, m.break_even_offset};
  if (m.trailing_points > 0) {
    manage::Trailing t;
    t.distance_points = m.trailing_points;
    t.step_points = m.trailing_step;
    if (m.trailing_start_r > 0) t.start = {manage::Threshold::Unit::R, m.trailing_start_r};
    r.trailing = t;
  }
  if (m.scale_out_percent > 0) {
    r.tp1 = p.price_open + (buy ? 1 : -1) * m.scale_out_r * risk;
    manage::ScaleOut s;
    s.percent = m.scale_out_percent;
    s.then_break_even = m.scale_out_break_even;
    r.scale_outs.push_back(s);
  }
  return r;
}

void manage_step(const ManageOptions& m, sim::SimulatedTerminal& terminal, manage::RulesStore& store, Managed& out) {
  if (const auto positions = terminal.positions_get({})) {
    for (const mt5::Position& p : *positions) {
      const manage::PositionKey key{"Veltrano-Demo", kLogin, p.ticket};
      if (p.sl <= 0 || store.find(key) != nullptr || out.trailing.count(p.ticket)) continue;
      try {
        store.put(key, rules_for(m, p));
      } catch (const Error&) {
        // Rules the store refuses (a stop on the wrong side of the entry): the position goes unmanaged.
      }
      out.trailing.emplace(p.ticket, false);
    }
  }
  std::vector<manage::DoneAction> done;
  (void)manage::run_pass(terminal, store, "Veltrano-Demo", kLogin, &done);
  for (const manage::DoneAction& d : done) {
    if (d.action.kind == manage::Action::Kind::MOVE_STOP) out.trailing[d.ticket] = d.action.trailing;
  }
}

}  // namespace

void check_manage_options(const ManageOptions& m) {
  auto within = [](double v, double low, double high) { return std::isfinite(v) && v >= low && v <= high; };
  if (!within(m.trailing_points, 0, kMaxManagePoints) || !within(m.trailing_step, 0, kMaxManagePoints) ||
      !within(m.trailing_start_r, 0, kMaxManageR))
    throw Error("Stop suiveur invalide: distance et pas de 0 a 1000000 points, depart de 0 a 100 R");
  if (!within(m.break_even_r, 0, kMaxManageR) || !within(m.break_even_offset, -kMaxManagePoints, kMaxManagePoints))
    throw Error("Break-even invalide: de 0 a 100 R, decalage de -1000000 a 1000000 points");
  if (!within(m.scale_out_percent, 0, 100) || !within(m.scale_out_r, kMinScaleOutR, kMaxManageR))
    throw Error("Prise partielle invalide: de 0 a 100 % a un objectif de 0.01 a 100 R");
}

bool set_manage_option(ManageOptions& m, const std::string& key, double value) {
  if (key == "manage_trailing_points") m.trailing_points = value;
  else if (key == "manage_trailing_start_r") m.trailing_start_r = value;
  else if (key == "manage_trailing_step") m.trailing_step = value;
  else if (key == "manage_break_even_r") m.break_even_r = value;
  else if (key == "manage_break_even_offset") m.break_even_offset = value;
  else if (key == "manage_scale_out_percent") m.scale_out_percent = value;
  else if (key == "manage_scale_out_r") m.scale_out_r = value;
  else if (key == "manage_scale_out_break_even") {
    if (value != 0 && value != 1) throw Error("manage_scale_out_break_even vaut 0 ou 1");
    m.scale_out_break_even = value == 1;
  } else {
    return false;
  }
  return true;
}

const char* mode_name(Mode mode) { return mode == Mode::Auto ? "auto" : "strategy"; }
const char* source_name(Source source) {
  switch (source) {
    case Source::Generated: return "generated";
    case Source::History: return "history";
    case Source::Scenario: return "scenario";
  }
  return "generated";
}

double refresh_seconds(const TestOptions& options) {
  return options.refresh.value_or(options.mode == Mode::Auto ? 300.0 : 0.0);
}

void check_strategy_overrides(const StrategyOverrides& o) {
  for (const auto* rsi : {&o.rsi_buy_min, &o.rsi_buy_max, &o.rsi_sell_min, &o.rsi_sell_max}) {
    if (*rsi && !(**rsi >= 0 && **rsi <= 100)) throw Error("Seuil RSI de la strategie invalide: de 0 a 100");
  }
  if (o.reward_risk && !(*o.reward_risk >= kMinRewardRisk && *o.reward_risk <= kMaxRewardRisk)) {
    throw Error("Rapport gain/risque de la strategie invalide: de 0.5 a 10");
  }
  if (o.bos_lookback && (*o.bos_lookback < 1 || *o.bos_lookback > kMaxBosLookback)) {
    throw Error("Profondeur de cassure de la strategie invalide: de 1 a 100 bougies");
  }
}

void check_test_options(const TestOptions& options) { check_options(options); }

BrokerConfigFields with_limits(const BrokerConfigFields& base, const Json& payload) {
  return BrokerConfig(base).with_risk_settings(payload).fields();
}

// The guard's figures after every step: each rule's worst margin, and the day it fired and the day it
// would have ended the account.
class GuardRecorder {
 public:
  GuardRecorder(TestResult& result, const Clock& clock) : r_(result), clock_(clock) {}

  void note(const std::optional<guard::Evaluation>& e) {
    if (!e || !e->complete) return;
    const auto now = static_cast<int64_t>(clock_.now());
    const std::string day = local_date(now + clock_.utc_offset(static_cast<double>(now)));
    for (const guard::RuleFigures& f : e->rules) {
      auto it = std::find_if(r_.guard.begin(), r_.guard.end(), [&](const GuardRuleReport& g) { return g.rule == f.rule; });
      if (it == r_.guard.end()) {
        r_.guard.push_back({f.rule, f.limit, f.left, day, "", "", ""});
        it = std::prev(r_.guard.end());
      }
      if (f.left < it->worst_left) {
        it->limit = f.limit;
        it->worst_left = f.left;
        it->worst_day = day;
      }
      if (f.fired && it->fired_day.empty()) {
        it->fired_day = day;
        it->reason = f.reason;
      }
      const bool loss = f.rule == "daily_loss" || f.rule == "total_loss";
      if (loss && f.breached && it->ended_day.empty()) it->ended_day = day;
    }
  }

 private:
  TestResult& r_;
  const Clock& clock_;
};

TestResult run_test(const TestOptions& options, const ProgressCallback& progress) {
  check_options(options);
  const TimeZone zone = TimeZone::named(options.tz);
  const auto catalog = sim::default_catalog();
  std::optional<HistorySet> history;
  if (options.source == Source::History) {
    // Two statements, not a conditional: a conditional between the shared set and a loaded one copied
    // the loaded set (a year of bars) into its result.
    if (options.loaded_history) {
      history = *options.loaded_history;
    } else {
      history = load_history(*options.history, options.server_offset_seconds, catalog);
    }
  } else if (options.source == Source::Generated) {
    for (const auto& name : options.symbols) {
      if (!catalog_symbol(catalog, name)) {
        throw Error("Symbole inconnu: " + name + " (symboles du simulateur: " + known_names(catalog) + ")");
      }
    }
  }

  TestResult result;
  result.options = options;
  int64_t start = options.from.value_or(kDefaultStart);
  int64_t end = options.to.value_or(start + int64_t{86400} * options.days);
  if (history) {
    // The strategy needs history before its first decision: the test starts once the warm-up is behind,
    // or at `from` when that is later; it ends at the last bar unless told otherwise.
    const int64_t ready = history->first_time + history->warmup_seconds;
    start = options.from ? std::max(*options.from, ready) : ready;
    end = history->last_time + 60;
    if (options.to) end = std::min(end, *options.to);
    else if (options.days_set) end = std::min(end, start + int64_t{86400} * options.days);
  }
  if (end <= start) throw Error("Periode de test vide: --to doit suivre --from (et l'historique couvrir la periode)");
  result.start = start;
  result.end = end;
  result.start_balance = options.balance;

  TestClock clock(static_cast<double>(start), zone);
  // Read before the bars move into the simulator.
  const std::vector<int64_t> closes = history ? history_closes(*history, start) : std::vector<int64_t>{};
  auto terminal = build_terminal(options, clock, history);
  const fs::path folder = fs::temp_directory_path() /
                          ("veltrano-tester-" + std::to_string(std::random_device{}()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(&clock)));
  TradingApiDeps deps;
  deps.config_folder = folder;
  sim::SimulatedTerminal& term = *terminal;
  deps.gateway_factory = [&term](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
    return std::make_unique<MT5Gateway>(std::make_unique<ForwardingTerminal>(term), c);
  };
  deps.environment = [market = options.market_symbols](const std::string& name) -> std::optional<std::string> {
    if (market && (name == "VELTRANO_NEWS_API_URL" || name == "VELTRANO_NEWS_API_KEY")) return "testeur";
    return std::nullopt;
  };
  if (!options.strategy.empty()) deps.engines = default_market_engines(options.strategy);
  // The guard's state stays in memory: a test never restarts, and a state written to disk at every
  // simulated minute made a guarded test some fifty times slower.
  deps.guard_folder = std::nullopt;

  struct FolderCleanup {
    fs::path path;
    ~FolderCleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{folder};

  std::optional<manage::RulesStore> rules;
  if (options.manage.any()) {
    fs::create_directories(folder);
    rules.emplace(folder / manage::RulesStore::FILE_NAME);
  }
  Managed managed;

  const double cycle_interval = options.mode == Mode::Auto ? options.interval : TradingApi::kMinAutoInterval;
  TradingApi api(clock, std::move(deps), /*start_worker=*/false, cycle_interval);
  BrokerConfigFields fields = options.limits;
  fields.platform = "MT5";
  fields.server = "Veltrano-Demo";
  fields.login = kLogin;
  const Json connected = api._connect(BrokerConfig(fields), kPassword);
  if (!connected.value("connected", false)) {
    throw Error("Simulateur du test indisponible: " + connected.value("message", std::string()));
  }
  start_news_replay(api, term, options, start, end, result.news);
  for (const auto& name : connected["symbols"]) result.symbols.push_back(name.get<std::string>());
  if (options.source == Source::Generated) result.symbols = options.symbols;  // the user's order: the first is charted
  if (result.symbols.empty()) throw Error("Aucun symbole a tester");
  if (const auto idle = untradable(result.symbols, options.market_symbols); !idle.empty()) {
    std::string names;
    for (const auto& name : idle) names += (names.empty() ? "" : ", ") + name;
    result.warnings.push_back("AUTO TRADE ne trade jamais " + names +
                              ": seuls les indices synthetiques (Volatility, Boom, Crash, Step, Jump) sont dans sa "
                              "liste de surveillance (au plus " + std::to_string(AUTO_WATCHLIST_SIZE) +
                              " symboles); ces symboles ne donneront aucun trade AUTO");
  }
  // The options are the user's choice: the opt-in actions they name count as confirmed.
  const Json confirmed = Json::array({"refuse_manual", "close_all"});
  if (options.guard_rules || !options.guard_preset.empty()) {
    const Json set = options.guard_rules ? api.set_guard_rules(*options.guard_rules, confirmed)
                                         : api.choose_guard_preset(options.guard_preset, confirmed);
    if (!set.value("ok", false)) throw Error("Garde du compte refuse: " + set.value("message", std::string()));
    result.guard_on = true;
  }
  GuardRecorder guard_record(result, clock);
  const Json on = api.toggle_auto_trade(true);
  if (!on.value("ok", false)) throw Error("AUTO TRADE refuse: " + on.value("message", std::string()));

  result.chart_timeframe_minutes = chart_minutes_for(end - start);
  int64_t next_chart_bar = (start / (60LL * result.chart_timeframe_minutes) + 1) * 60LL * result.chart_timeframe_minutes;
  Recorder recorder(result, clock, term);
  recorder.sample();
  CycleCounter cycles(result);
  const int days_total = static_cast<int>((end - start + 86399) / 86400);
  const double refresh = refresh_seconds(options);
  double next_refresh = static_cast<double>(start) + refresh;
  int64_t next_progress = start;
  const std::string focus = result.symbols.front();
  // The evaluations of a strategy step: as many AUTO cycles as symbols, a quarter of a second apart.
  const double step_span = TradingApi::kMinAutoInterval * static_cast<double>(result.symbols.size() - 1);
  // When the next step begins; past `end` when the test is over.
  auto next_step = [&](double now) -> double {
    if (options.mode == Mode::Auto) return now + options.interval;
    if (!history) return std::max(std::floor((now - 1.0) / 60.0) * 60.0 + 61.0, static_cast<double>(start) + 1.0);
    // The first bar close c with c + 1 > now, at or after the start.
    const double after = std::max(now - 1.0, static_cast<double>(start) - 1.0);
    const auto it = std::upper_bound(closes.begin(), closes.end(), after,
                                     [](double value, int64_t close) { return value < static_cast<double>(close); });
    return it == closes.end() ? std::numeric_limits<double>::infinity() : static_cast<double>(*it) + 1.0;
  };

  auto report_progress = [&](int64_t now) {
    if (!progress || now < next_progress) return true;
    next_progress = now + 3600;
    Progress p;
    p.days_total = days_total;
    p.days_done = static_cast<int>((now - start) / 86400);
    p.fraction = std::clamp(static_cast<double>(now - start) / static_cast<double>(end - start), 0.0, 1.0);
    return progress(p);
  };

  // A step never passes `end`: the last cycle, and the closing of what is still open, lie within the test.
  for (double at = next_step(clock.now()); at + (options.mode == Mode::Auto ? 0.0 : step_span) <= static_cast<double>(end);
       at = next_step(clock.now())) {
    // The equity that closes a day is read at its midnight, so that a trade closed just before the
    // midnight counts in its own day whatever the steps' rhythm.
    for (double midnight = next_local_midnight(clock, clock.now()); midnight < at;
         midnight = next_local_midnight(clock, midnight)) {
      clock.advance(midnight - clock.now());
      recorder.sample();
    }
    clock.advance(at - clock.now());
    if (options.mode == Mode::Auto) {
      if (refresh > 0 && clock.now() >= next_refresh) {
        next_refresh = clock.now() + refresh;
        api.refresh_state(focus);
      }
      if (api.tick_worker_once()) cycles.count(api);
    } else {
      if (refresh > 0 && clock.now() >= next_refresh) {
        next_refresh = clock.now() + refresh;
        api.refresh_state(focus);
      }
      for (size_t k = 0; k < result.symbols.size(); ++k) {
        if (k > 0) clock.advance(TradingApi::kMinAutoInterval);
        if (api.tick_worker_once()) cycles.count(api);
      }
    }
    // The management pass after the step's cycles, as the live program runs it after each refresh.
    if (rules) manage_step(options.manage, term, *rules, managed);
    ++result.steps;
    recorder.sample();
    if (result.guard_on) guard_record.note(api.guard_last_evaluation());
    const auto now = static_cast<int64_t>(clock.now());
    read_charts(result, term, next_chart_bar, now);
    if (!report_progress(now)) {
      result.cancelled = true;
      break;
    }
  }

  // The prices run on to the end; what is still open is closed at the end's prices, so that every figure
  // counts every trade.
  if (!result.cancelled && clock.now() < static_cast<double>(end)) {
    clock.advance(static_cast<double>(end) - clock.now());
    recorder.sample();
    read_charts(result, term, next_chart_bar, end);
  }
  std::set<int64_t> closed_at_end;
  api.toggle_auto_trade(false);
  if (const auto positions = term.positions_get({})) {
    for (const mt5::Position& p : *positions) {
      if (api.close_position(p.ticket).value("ok", false)) closed_at_end.insert(p.ticket);
    }
  }
  if (result.cancelled) result.end = static_cast<int64_t>(clock.now());
  recorder.sample();
  recorder.finish();
  if (const auto account = term.account_info()) {
    result.end_balance = account->balance;
    result.end_equity = account->equity;
  }
  collect_trades(result, term, recorder.watched(), closed_at_end, api, managed);
  if (const auto paused = result.states.find("NEWS_PAUSED"); paused != result.states.end())
    result.news.paused_cycles = paused->second;
  if (result.news.enabled && result.news.note.empty() && result.news.paused_cycles == 0)
    result.news.note = "le blackout des annonces n'a mis aucun cycle en pause: AUTO n'a pris aucun symbole de ces "
                       "devises pendant une annonce";
  if (result.guard_on) result.guard_halts = api.guard_halts_made();
  api.shutdown();
  return result;
}

}  // namespace veltrano::tester
