#include "terminal_sim/market.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numbers>

#include "common/calendar.h"

namespace veltrano::sim {

namespace {

constexpr double YEAR_SECONDS = 365.0 * 86400.0;
constexpr int64_t DAY = 86400;
// Synthetic index rules: a jump is about 30 usual moves and comes about 72 times a day at one tick a second;
// a Boom/Crash spike is about 0.1 % of the price.
constexpr double JUMP_PROBABILITY = 0.00083;
constexpr double JUMP_SIZE = 30.0;
constexpr double SPIKE_MEAN = 0.001;
constexpr double BOOM_NOISE = 0.00002;
// A clock that jumped ahead by more than this is followed one minute at a time, not tick by tick.
constexpr int64_t COARSE_GAP = 7200;

int64_t month_start(int64_t t) {
  const CivilDate date = civil_from_days(floor_div(t, DAY));
  return days_from_civil(date.year, date.month, 1) * DAY;
}

int64_t add_months(int64_t month_begin, int months) {
  const CivilDate date = civil_from_days(floor_div(month_begin, DAY));
  const int64_t total = date.year * 12 + (date.month - 1) + months;
  return days_from_civil(floor_div(total, 12), static_cast<int>(total - floor_div(total, 12) * 12) + 1, 1) * DAY;
}

int weekday(int64_t t) {  // 0 Sunday .. 6 Saturday
  return weekday_from_days(floor_div(t, DAY));
}

// Seconds since the Sunday 00:00 UTC that starts the week of `t` (1970-01-01 was a Thursday).
int64_t week_offset(int64_t t) {
  const int64_t shifted = t + 4 * DAY;
  return shifted - floor_div(shifted, Session::WEEK) * Session::WEEK;
}

double round_to(double value, double scale) { return std::nearbyint(value * scale) / scale; }

uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

int64_t poisson(Rng& rng, double lambda) {
  if (lambda <= 0.0) return 0;
  if (lambda > 30.0) return std::max<int64_t>(0, std::llround(lambda + std::sqrt(lambda) * rng.normal()));
  const double limit = std::exp(-lambda);
  int64_t k = 0;
  double p = rng.uniform();
  while (p > limit) {
    ++k;
    p *= rng.uniform();
  }
  return k;
}

int64_t bar_seconds(int tf_index) {
  static constexpr std::array<int64_t, 7> seconds = {60, 300, 900, 1800, 3600, 14400, 86400};
  return seconds[static_cast<size_t>(tf_index)];
}

// A series grows by a tenth of its generated depth before its oldest bars are dropped.
size_t trim_limit(size_t initial) { return initial + initial / 10 + 16; }

// History levels, newest first: minutes, half hours, hours, days, months. The earliest timeframe index
// that bars of a level may build: minutes build all nine, half hours from M30 on, hours from H1 on, days
// from D1 on, months only MN1.
constexpr int LEVEL_DAY = 3;
constexpr int LEVEL_MONTH = 4;
constexpr std::array<int, 5> LEVEL_FIRST_TF = {0, 3, 4, 6, 8};

}  // namespace

const std::array<int, TIMEFRAME_COUNT> TIMEFRAMES = {
    mt5::TIMEFRAME_M1, mt5::TIMEFRAME_M5, mt5::TIMEFRAME_M15, mt5::TIMEFRAME_M30, mt5::TIMEFRAME_H1,
    mt5::TIMEFRAME_H4, mt5::TIMEFRAME_D1, mt5::TIMEFRAME_W1,  mt5::TIMEFRAME_MN1};

int timeframe_index(int timeframe) {
  for (int i = 0; i < TIMEFRAME_COUNT; ++i)
    if (TIMEFRAMES[static_cast<size_t>(i)] == timeframe) return i;
  return -1;
}

constexpr std::array<int64_t, 7> kBarSeconds = {60, 300, 900, 1800, 3600, 14400, 86400};

int64_t bar_start(int tf_index, int64_t t) {
  if (tf_index < 7) {
    const int64_t s = kBarSeconds[static_cast<size_t>(tf_index)];
    return floor_div(t, s) * s;
  }
  if (tf_index == 7) {
    const int64_t day = floor_div(t, DAY);
    return (day - weekday(t)) * DAY;
  }
  return month_start(t);
}

Session Session::forex() { return Session{{{22 * 3600, 5 * DAY + 22 * 3600}}}; }

Session Session::metals() {
  Session s;
  int64_t open = 22 * 3600;  // Sunday 22:00
  for (int64_t day = 1; day <= 4; ++day) {
    s.spans.push_back({open, day * DAY + 22 * 3600});
    open = day * DAY + 23 * 3600;
  }
  s.spans.push_back({open, 5 * DAY + 22 * 3600});
  return s;
}

Session Session::weekdays() { return Session{{{DAY, 6 * DAY}}}; }

bool session_open(const Session& session, int64_t t) {
  if (session.is_always()) return true;
  const int64_t at = week_offset(t);
  for (const Session::Span& span : session.spans)
    if (at >= span.open && at < span.close) return true;
  return false;
}

int64_t next_open(const Session& session, int64_t t) {
  if (session_open(session, t)) return t;
  const int64_t at = week_offset(t);
  for (const Session::Span& span : session.spans)
    if (span.open > at) return t + (span.open - at);
  return t + (Session::WEEK - at) + session.spans.front().open;
}

int64_t last_close(const Session& session, int64_t t) {
  if (session_open(session, t)) return t;
  const int64_t at = week_offset(t);
  for (auto it = session.spans.rbegin(); it != session.spans.rend(); ++it)
    if (it->close <= at) return t - (at - it->close);
  return t - at - (Session::WEEK - session.spans.back().close);
}

std::vector<DaySession> sessions_by_day(const Session& session, int64_t offset) {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kWeek = Session::WEEK;
  // The week's spans in the other clock, those that then cross the week's end cut in two.
  std::vector<std::pair<int64_t, int64_t>> spans;
  if (session.is_always()) spans.push_back({0, kWeek});
  for (const Session::Span& span : session.spans) {
    const int64_t open = ((span.open + offset) % kWeek + kWeek) % kWeek;
    const int64_t close = open + (span.close - span.open);
    if (close <= kWeek) {
      spans.push_back({open, close});
    } else {
      spans.push_back({open, kWeek});
      spans.push_back({0, close - kWeek});
    }
  }
  std::vector<DaySession> out;
  for (int day = 0; day < 7; ++day) {
    const int64_t start = day * kDay;
    const size_t first = out.size();
    for (const auto& [open, close] : spans) {
      const int64_t a = std::max(open, start);
      const int64_t b = std::min(close, start + kDay);
      if (a < b) out.push_back({day, a - start, b - start});
    }
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const DaySession& x, const DaySession& y) { return x.from < y.from; });
  }
  return out;
}

Rng::Rng(uint64_t seed) {
  uint64_t x = seed;
  for (auto& s : s_) s = splitmix(x);
}

uint64_t Rng::next() {
  const uint64_t result = ((s_[1] * 5) << 7 | (s_[1] * 5) >> 57) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = (s_[3] << 45) | (s_[3] >> 19);
  return result;
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

double Rng::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u = 0.0;
  while (u <= 0.0) u = uniform();
  const double v = uniform();
  const double r = std::sqrt(-2.0 * std::log(u));
  spare_ = r * std::sin(2.0 * std::numbers::pi * v);
  has_spare_ = true;
  return r * std::cos(2.0 * std::numbers::pi * v);
}

uint64_t mix_seed(uint64_t seed, const std::string& text) {
  uint64_t h = 1469598103934665603ULL ^ seed;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  return splitmix(h);
}

SymbolMarket::SymbolMarket(const SymbolContract& contract, uint64_t seed, double start, std::optional<double> anchor)
    : contract_(contract), rng_(mix_seed(seed, contract.info.name)), scale_(std::pow(10.0, contract.info.digits)) {
  const double scale = scale_;
  double first = anchor.value_or(contract_.start_price);
  if (!(first > 0.0) || !std::isfinite(first)) first = contract_.start_price;
  // The anchor tick opens the minute that holds `start`, or the last minute of the latest session.
  int64_t t = floor_div(static_cast<int64_t>(std::floor(start)), 60) * 60;
  if (!session_open(contract_.session, t)) t = floor_div(last_close(contract_.session, t), 60) * 60 - 60;
  generate_history(t, round_to(first, scale));
  price_ = first;
  tick_.time = t;
  tick_.time_msc = t * 1000;
  tick_.bid = round_to(price_, scale);
  tick_.ask = round_to(tick_.bid + draw_spread() * contract_.info.point, scale);
  has_tick_ = true;
  record(tick_, 1);
  next_time_ = t + contract_.tick_seconds;
}

void SymbolMarket::generate_history(int64_t end, double anchor) {
  struct Unit {
    int64_t time;
    int level;
    double open, high, low, close;
    int64_t ticks;
  };
  const double scale = std::pow(10.0, contract_.info.digits);
  // Depths that leave at least 500 closed bars on every timeframe; weekday markets need more calendar
  // days for as many bars.
  const bool always = contract_.session.is_always();
  const int64_t day = floor_div(end, DAY) * DAY;
  const int64_t s0 = day - (always ? 6 : 10) * DAY;
  const int64_t s_half = day - (always ? 12 : 18) * DAY;
  const int64_t s1 = s_half - (always ? 80 : 130) * DAY;
  const int64_t s2 = add_months(month_start(s1), -120);
  const int64_t s3 = add_months(s2, -480);

  std::vector<Unit> units;
  units.reserve(static_cast<size_t>((end - s0) / 60 + (s0 - s_half) / 1800 + (s_half - s1) / 3600 +
                                    (s1 - s2) / DAY + 490));
  double close = anchor;
  auto add_unit = [&](int64_t time, int64_t duration, int level) {
    if (level < LEVEL_MONTH && !session_open(contract_.session, time)) return;
    const int64_t ticks = std::max<int64_t>(1, duration / contract_.tick_seconds);
    double open;
    double amplitude;
    if (contract_.model == PriceModel::Step) {
      open = close - (move(close, ticks) - close);
      amplitude = contract_.step_size * std::sqrt(static_cast<double>(ticks)) * 0.5;
    } else {
      const double ratio = move(close, ticks) / close;
      open = close / ratio;
      double sigma_unit = contract_.sigma * std::sqrt(static_cast<double>(duration) / YEAR_SECONDS);
      if (contract_.model == PriceModel::Boom || contract_.model == PriceModel::Crash)
        sigma_unit = SPIKE_MEAN * std::sqrt(static_cast<double>(ticks) / contract_.spike_period) +
                     BOOM_NOISE * std::sqrt(static_cast<double>(ticks));
      amplitude = close * sigma_unit * 0.5;
    }
    // Far history is pulled back towards the anchor so that decades of random walk stay plausible.
    if (level >= LEVEL_DAY) {
      const double k = level == LEVEL_DAY ? 0.004 : 0.05;
      open = contract_.model == PriceModel::Step ? open - k * (open - anchor) : open * std::exp(-k * std::log(open / anchor));
    }
    open = std::clamp(open, anchor / 50.0, anchor * 50.0);
    Unit u{time, level, 0, 0, 0, 0, ticks};
    u.open = round_to(open, scale);
    u.close = round_to(close, scale);
    u.high = round_to(std::max(open, close) + std::abs(rng_.normal()) * amplitude, scale);
    u.low = round_to(std::max(std::min(open, close) - std::abs(rng_.normal()) * amplitude, contract_.info.point), scale);
    u.low = std::min(u.low, std::min(u.open, u.close));
    if (contract_.model == PriceModel::Walk) u.ticks = std::max<int64_t>(1, std::llround(ticks * (0.5 + rng_.uniform())));
    units.push_back(u);
    close = open;
  };
  for (int64_t t = end - 60; t >= s0; t -= 60) add_unit(t, 60, 0);
  for (int64_t t = s0 - 1800; t >= s_half; t -= 1800) add_unit(t, 1800, 1);
  for (int64_t t = s_half - 3600; t >= s1; t -= 3600) add_unit(t, 3600, 2);
  for (int64_t t = s1 - DAY; t >= s2; t -= DAY) add_unit(t, DAY, LEVEL_DAY);
  for (int64_t m = add_months(s2, -1); m >= s3; m = add_months(m, -1))
    add_unit(m, add_months(m, 1) - m, LEVEL_MONTH);
  std::reverse(units.begin(), units.end());

  const int spread = contract_.info.spread + contract_.spread_jitter / 2;
  std::vector<mt5::Rate> series;
  series.reserve(units.size());
  for (int tf = 0; tf < TIMEFRAME_COUNT; ++tf) {
    series.clear();
    int64_t bucket_end = INT64_MIN;
    for (const Unit& u : units) {
      if (LEVEL_FIRST_TF[static_cast<size_t>(u.level)] > tf) continue;
      if (u.time >= bucket_end) {
        const int64_t b = bar_start(tf, u.time);
        bucket_end = tf < 7 ? b + bar_seconds(tf) : (tf == 7 ? b + 7 * DAY : add_months(b, 1));
        series.push_back(mt5::Rate{b, u.open, u.high, u.low, u.close, u.ticks, spread, 0});
      } else {
        mt5::Rate& r = series.back();
        r.high = std::max(r.high, u.high);
        r.low = std::min(r.low, u.low);
        r.close = u.close;
        r.tick_volume += u.ticks;
      }
    }
    // The capacity holds the live bars up to the next trim, so that ticks never reallocate a series.
    const size_t initial = series.size() + 1;
    initial_size_[static_cast<size_t>(tf)] = initial;
    auto& kept = series_[static_cast<size_t>(tf)];
    kept.reserve(trim_limit(initial) + 1);
    kept.assign(series.begin(), series.end());
  }
}

double SymbolMarket::move(double price, int64_t ticks) {
  const double n = static_cast<double>(ticks);
  switch (contract_.model) {
    case PriceModel::Step: {
      if (ticks == 1) return price + (rng_.uniform() < 0.5 ? -contract_.step_size : contract_.step_size);
      return price + contract_.step_size * std::nearbyint(std::sqrt(n) * rng_.normal());
    }
    case PriceModel::Boom:
    case PriceModel::Crash: {
      const double dir = contract_.model == PriceModel::Boom ? 1.0 : -1.0;
      const double p = 1.0 / contract_.spike_period;
      const double drift = SPIKE_MEAN * p / (1.0 - p);
      double rel;
      if (ticks == 1) {
        if (rng_.uniform() < p) {
          double u = rng_.uniform();
          while (u <= 0.0) u = rng_.uniform();
          rel = dir * SPIKE_MEAN * -std::log(u);
        } else {
          rel = -dir * drift + BOOM_NOISE * rng_.normal();
        }
      } else {
        const int64_t k = poisson(rng_, n * p);
        rel = dir * SPIKE_MEAN * static_cast<double>(k) - dir * drift * (n - static_cast<double>(k)) +
              BOOM_NOISE * std::sqrt(n) * rng_.normal();
      }
      return price * std::max(1.0 + rel, 0.5);
    }
    case PriceModel::Volatility:
    case PriceModel::Jump:
    case PriceModel::Walk: {
      const double dt = contract_.tick_seconds * n / YEAR_SECONDS;
      double r = -0.5 * contract_.sigma * contract_.sigma * dt + contract_.sigma * std::sqrt(dt) * rng_.normal();
      if (contract_.model == PriceModel::Jump) {
        const double jump = JUMP_SIZE * contract_.sigma * std::sqrt(contract_.tick_seconds / YEAR_SECONDS);
        if (ticks == 1) {
          if (rng_.uniform() < JUMP_PROBABILITY) r += rng_.uniform() < 0.5 ? -jump : jump;
        } else {
          const int64_t k = poisson(rng_, n * JUMP_PROBABILITY);
          if (k > 0) r += jump * std::sqrt(static_cast<double>(k)) * rng_.normal();
        }
      }
      return price * std::exp(r);
    }
  }
  return price;
}

int SymbolMarket::draw_spread() {
  if (contract_.spread_jitter <= 0) return contract_.info.spread;
  return contract_.info.spread + static_cast<int>(rng_.next() % static_cast<uint64_t>(contract_.spread_jitter + 1));
}

void SymbolMarket::record(const mt5::Tick& tick, int64_t ticks) {
  const int spread = static_cast<int>(std::llround((tick.ask - tick.bid) / contract_.info.point));
  bool opened = false;
  for (int tf = 0; tf < TIMEFRAME_COUNT; ++tf) {
    if (scripted_[static_cast<size_t>(tf)]) continue;
    auto& series = series_[static_cast<size_t>(tf)];
    // bar_start is a step function: the step the last tick fell in answers every tick inside it (a
    // generated year is tens of millions of ticks, each recorded on nine timeframes).
    auto& [from, until] = bar_span_[static_cast<size_t>(tf)];
    if (tick.time < from || tick.time >= until) {
      from = bar_start(tf, tick.time);
      until = tf < 7 ? from + kBarSeconds[static_cast<size_t>(tf)]
              : tf == 7 ? from + 7 * DAY
                        : bar_start(tf, from + 32 * DAY);
    }
    const int64_t b = from;
    if (series.empty() || series.back().time < b) {
      series.push_back(mt5::Rate{b, tick.bid, tick.bid, tick.bid, tick.bid, ticks, spread, 0});
      opened = true;
    } else {
      mt5::Rate& r = series.back();
      r.high = std::max(r.high, tick.bid);
      r.low = std::min(r.low, tick.bid);
      r.close = tick.bid;
      r.tick_volume += ticks;
      r.spread = spread;
    }
  }
  // A series grows only when a bar opens, so only then can it pass its limit.
  if (opened) trim();
}

void SymbolMarket::trim() {
  // A long run keeps at most twice the generated depth, so memory stays bounded.
  for (size_t tf = 0; tf < series_.size(); ++tf) {
    auto& series = series_[tf];
    if (scripted_[tf] || series.size() <= trim_limit(initial_size_[tf])) continue;
    series.erase(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(series.size() - initial_size_[tf]));
  }
}

const mt5::Tick* SymbolMarket::next_tick(double now) {
  if (replaying_) return next_replay_tick(now);
  const double scale = scale_;
  while (true) {
    const bool script_due = script_pos_ < script_.size() && static_cast<double>(script_[script_pos_].time) <= now &&
                            (contract_.frozen || script_[script_pos_].time <= next_time_);
    if (script_due) {
      pending_ = script_[script_pos_++];
      apply_tick(pending_);
      return &tick_;
    }
    if (contract_.frozen || static_cast<double>(next_time_) > now) return nullptr;
    if (!session_open(contract_.session, next_time_)) {
      next_time_ = next_open(contract_.session, next_time_);
      continue;
    }
    const int64_t t = next_time_;
    int64_t ticks = 1;
    if (now - static_cast<double>(t) > COARSE_GAP && t % 60 == 0) {
      ticks = std::max(1, 60 / contract_.tick_seconds);
      next_time_ += 60;
    } else {
      next_time_ += contract_.tick_seconds;
    }
    price_ = std::clamp(move(price_, ticks), contract_.info.point, 1e12);
    tick_.time = t;
    tick_.time_msc = t * 1000;
    tick_.bid = round_to(std::max(price_, contract_.info.point), scale);
    tick_.ask = round_to(tick_.bid + draw_spread() * contract_.info.point, scale);
    record(tick_, ticks);
    return &tick_;
  }
}

void SymbolMarket::apply_tick(const mt5::Tick& tick) {
  tick_ = tick;
  if (tick_.time_msc == 0) tick_.time_msc = tick_.time * 1000;
  price_ = tick.bid;
  has_tick_ = true;
  record(tick_, 1);
  if (next_time_ <= tick.time) next_time_ = tick.time + contract_.tick_seconds;
}

void SymbolMarket::script_ticks(std::vector<mt5::Tick> ticks) {
  std::stable_sort(ticks.begin(), ticks.end(), [](const mt5::Tick& a, const mt5::Tick& b) { return a.time < b.time; });
  script_ = std::move(ticks);
  script_pos_ = 0;
}

void SymbolMarket::script_bars(int tf_index, std::vector<mt5::Rate> bars) {
  series_[static_cast<size_t>(tf_index)] = std::move(bars);
  scripted_[static_cast<size_t>(tf_index)] = true;
}

size_t SymbolMarket::memory_bytes() const {
  size_t total = sizeof(*this) + script_.capacity() * sizeof(mt5::Tick);
  for (const auto& s : series_) total += s.capacity() * sizeof(mt5::Rate);
  return total;
}

}  // namespace veltrano::sim
