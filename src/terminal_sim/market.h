#pragma once
// The demo broker's markets: contract terms, price models and the bar history of one symbol.
// Prices are deterministic: the same seed, start instant and clock give the same ticks and bars.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateways/mt5/terminal.h"

namespace veltrano::sim {

enum class PriceModel {
  Volatility,  // driftless geometric Brownian motion
  Boom,        // small drift down, rare spikes up
  Crash,       // small drift up, rare crashes down
  Step,        // +/- one step a tick
  Jump,        // volatility model with rare large jumps
  Walk,        // forex, gold, crypto, index: geometric random walk with a moving spread
};

// When a symbol quotes and trades: open spans of the week in seconds from Sunday 00:00 UTC, sorted and
// disjoint, the same every week (no daylight-saving shift). No span means always open.
struct Session {
  struct Span {
    int64_t open = 0;   // seconds from Sunday 00:00 UTC
    int64_t close = 0;  // exclusive, at most one week
    bool operator==(const Span&) const = default;
  };
  std::vector<Span> spans;

  static constexpr int64_t WEEK = 7 * 86400;
  static Session always() { return {}; }
  // Forex: Sunday 22:00 to Friday 22:00 UTC.
  static Session forex();
  // Gold and the US index: the forex week with a daily break from 22:00 to 23:00 UTC Monday to Thursday.
  static Session metals();
  // Monday 00:00 to Saturday 00:00 UTC.
  static Session weekdays();
  bool is_always() const { return spans.empty(); }
  bool operator==(const Session&) const = default;
};

struct SymbolContract {
  mt5::SymbolInfo info;
  PriceModel model = PriceModel::Walk;
  Session session;
  double sigma = 0.1;        // annual volatility of the log price
  int tick_seconds = 1;      // one tick every so many seconds
  int spike_period = 0;      // N of Boom N / Crash N
  double step_size = 0.1;    // Step index move
  double start_price = 1.0;  // the bid when the market has no earlier price
  int spread_jitter = 0;     // extra points drawn 0..jitter on each tick
  bool frozen = false;       // live prices move only by scripted ticks
  double swap_long = 0.0;    // account currency per lot and day
  double swap_short = 0.0;
  double commission_per_lot = 0.0;  // account currency per lot and deal, charged as a negative amount
};

// The demo broker's symbols in terminal order.
std::vector<SymbolContract> default_catalog();

inline constexpr int TIMEFRAME_COUNT = 9;
// Timeframe codes in series order (M1 first) and their index; -1 for an unknown code.
extern const std::array<int, TIMEFRAME_COUNT> TIMEFRAMES;
int timeframe_index(int timeframe);
// Opening time of the bar of timeframe `tf_index` holding the instant `t` (UTC; weeks start on Sunday).
int64_t bar_start(int tf_index, int64_t t);
bool session_open(const Session& session, int64_t t);
// The first instant at or after `t` when the session is open.
int64_t next_open(const Session& session, int64_t t);
// The instant, at or before `t`, when the latest span that opened by `t` closes (`t` itself when open).
int64_t last_close(const Session& session, int64_t t);

// The session as a terminal tells it day by day (SymbolInfoSessionTrade): for each day of the week, Sunday
// 0 to Saturday 6, its pieces in seconds from that day's 00:00 in the clock `offset` seconds off UTC (the
// trade server's), in order. A span that lasts past midnight ends its day at 86400 and goes on from 0 the
// next day; a market open all week has 0 to 86400 every day.
struct DaySession {
  int day = 0;
  int64_t from = 0;
  int64_t to = 0;
  bool operator==(const DaySession&) const = default;
};
std::vector<DaySession> sessions_by_day(const Session& session, int64_t offset);

// Small, fast and portable generator, so that a seed means the same path on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t next();
  double uniform();  // [0, 1)
  double normal();
 private:
  uint64_t s_[4];
  double spare_ = 0.0;
  bool has_spare_ = false;
};

uint64_t mix_seed(uint64_t seed, const std::string& text);

// Recorded bars replayed as the market's prices: oldest first, opening times in UTC, all of one span (M1
// when the history has it). Gaps between bars are replayed as gaps: no tick falls inside them.
struct ReplayBars {
  std::vector<mt5::Rate> bars;  // `spread` in points; 0 takes the symbol's own spread
  int64_t span = 60;            // seconds of one bar
};

// One symbol's prices: the current tick, bars on the nine timeframes, and the live path. Not thread-safe.
class SymbolMarket {
 public:
  // History ends at `start` (epoch seconds) at the bid `anchor` (the contract's start price when absent).
  SymbolMarket(const SymbolContract& contract, uint64_t seed, double start, std::optional<double> anchor);

  // A market replaying `replay`: the bars that close by `start` are its history (aggregated into every
  // timeframe at least as long as the bars), the later ones become ticks as the clock reaches them.
  // The bars are taken, not copied: a year of them is tens of MiB.
  SymbolMarket(const SymbolContract& contract, ReplayBars replay, double start);

  // Moves the market to `now`, calling `on_tick` after each new tick (stops and limits are checked there).
  template <typename F>
  void advance_to(double now, F&& on_tick) {
    while (true) {
      const mt5::Tick* tick = next_tick(now);
      if (tick == nullptr) break;
      on_tick(*tick);
    }
  }
  // A tick set from outside (a scenario's tick, a test): it moves the model's price too.
  void apply_tick(const mt5::Tick& tick);
  // Ticks of a scenario, applied when the clock reaches them (sorted by time).
  void script_ticks(std::vector<mt5::Tick> ticks);
  // Fixes one timeframe's bars exactly (oldest first, the last one forming); ticks leave them alone.
  void script_bars(int tf_index, std::vector<mt5::Rate> bars);

  const mt5::Tick& tick() const { return tick_; }
  bool has_tick() const { return has_tick_; }
  const std::vector<mt5::Rate>& bars(int tf_index) const { return series_[static_cast<size_t>(tf_index)]; }
  size_t memory_bytes() const;

 private:
  const mt5::Tick* next_tick(double now);
  const mt5::Tick* next_replay_tick(double now);
  void replay_history(int64_t start);
  void generate_history(int64_t start, double anchor);
  void record(const mt5::Tick& tick, int64_t ticks);
  double move(double price, int64_t ticks);
  int draw_spread();
  void trim();

  SymbolContract contract_;
  Rng rng_;
  double scale_ = 1.0;  // 10^digits, for rounding prices at every tick
  double price_ = 0.0;  // unrounded bid of the model
  int64_t next_time_ = 0;
  mt5::Tick tick_{};
  bool has_tick_ = false;
  std::array<std::vector<mt5::Rate>, TIMEFRAME_COUNT> series_;
  std::array<bool, TIMEFRAME_COUNT> scripted_{};
  std::array<size_t, TIMEFRAME_COUNT> initial_size_{};
  // Per timeframe, the bar span [from, until) the last recorded tick fell in; empty at first.
  std::array<std::pair<int64_t, int64_t>, TIMEFRAME_COUNT> bar_span_{};
  std::vector<mt5::Tick> script_;
  size_t script_pos_ = 0;
  mt5::Tick pending_{};
  // Replay: the bars, the next one to play and the next of its four ticks.
  bool replaying_ = false;
  std::vector<mt5::Rate> replay_;
  int64_t replay_span_ = 60;
  size_t replay_pos_ = 0;
  int replay_step_ = 0;
};

}  // namespace veltrano::sim
