// The market-data side of MT5Gateway: terminal bars turned into chart objects, closing series and candle
// maps. Maps hold closed bars only (start 1); the chart and the series include the bar still forming.
#include <atomic>
#include <cstring>
#include <exception>
#include <type_traits>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "gateways/mt5/mt5_gateway.h"

namespace veltrano {
namespace {

using TimeframeTable = std::vector<std::pair<std::string, int>>;

const TimeframeTable& analysis_timeframes() {
  static const TimeframeTable table = {
      {"MN", mt5::TIMEFRAME_MN1}, {"W1", mt5::TIMEFRAME_W1},   {"D1", mt5::TIMEFRAME_D1},
      {"H4", mt5::TIMEFRAME_H4},  {"H1", mt5::TIMEFRAME_H1},   {"M30", mt5::TIMEFRAME_M30},
      {"M15", mt5::TIMEFRAME_M15}, {"M5", mt5::TIMEFRAME_M5}, {"M1", mt5::TIMEFRAME_M1},
  };
  return table;
}

const TimeframeTable& strategy_timeframes() {
  static const TimeframeTable table = {
      {"D1", mt5::TIMEFRAME_D1}, {"H1", mt5::TIMEFRAME_H1}, {"M15", mt5::TIMEFRAME_M15},
      {"M5", mt5::TIMEFRAME_M5}, {"M1", mt5::TIMEFRAME_M1},
  };
  return table;
}

}  // namespace

// The chart accepts the intraday and daily codes; anything else (W1, MN, "", typos) shows five minutes.
int mt5_chart_timeframe(const std::string& code) {
  std::string upper = code;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const TimeframeTable table = {
      {"M1", mt5::TIMEFRAME_M1},   {"M5", mt5::TIMEFRAME_M5}, {"M15", mt5::TIMEFRAME_M15},
      {"M30", mt5::TIMEFRAME_M30}, {"H1", mt5::TIMEFRAME_H1}, {"H4", mt5::TIMEFRAME_H4},
      {"D1", mt5::TIMEFRAME_D1},
  };
  for (const auto& [name, timeframe] : table) {
    if (name == upper) return timeframe;
  }
  return mt5::TIMEFRAME_M5;
}

std::vector<double> MT5Gateway::market_series(const std::string& symbol, int count) {
  const std::string name = resolve_symbol(symbol);
  if (count < 1 || !terminal_->symbol_select(name, true)) return {};
  const auto rates = terminal_->copy_rates_from_pos(name, mt5::TIMEFRAME_M1, 0, count);
  if (!rates) return {};
  std::vector<double> closes;
  closes.reserve(rates->size());
  for (const mt5::Rate& r : *rates) closes.push_back(r.close);
  return closes;
}

Json MT5Gateway::chart_candles(const std::string& symbol, const std::string& timeframe, int count) {
  const std::string name = resolve_symbol(symbol);
  const int frame = mt5_chart_timeframe(timeframe);
  Json out = Json::array();
  if (count < 1 || !terminal_->symbol_select(name, true)) return out;
  const auto rates = terminal_->copy_rates_from_pos(name, frame, 0, count);
  if (!rates) return out;
  // Bars pass through unchecked: the chart shows what the terminal holds. Each bar is built in place
  // with room for its six keys (appended in order, so none is looked up): growing an object key by key
  // reallocates and moves it three times, which was most of a dashboard refresh.
  static const std::string kTime = "time", kOpen = "open", kHigh = "high", kLow = "low", kClose = "close",
                           kVolume = "volume";
  Json::array_t& bars = out.get_ref<Json::array_t&>();
  bars.reserve(rates->size());
  for (const mt5::Rate& r : *rates) {
    Json& bar = bars.emplace_back(Json::value_t::object);
    Json::object_t::Container& fields = bar.get_ref<Json::object_t&>();
    fields.reserve(6);
    fields.emplace_back(kTime, static_cast<double>(r.time));
    fields.emplace_back(kOpen, r.open);
    fields.emplace_back(kHigh, r.high);
    fields.emplace_back(kLow, r.low);
    fields.emplace_back(kClose, r.close);
    fields.emplace_back(kVolume, static_cast<double>(r.tick_volume));
  }
  return out;
}

MarketMap MT5Gateway::analysis_candles(const std::string& symbol, int count) {
  return load_map(symbol, count, analysis_timeframes());
}

MarketMap MT5Gateway::strategy_candles(const std::string& symbol, int count) { return *strategy_market(symbol, count).map; }

KeptMarket MT5Gateway::strategy_market(const std::string& symbol, int count) {
  // Serials of every gateway of the process, so that two gateways never answer the same one.
  static std::atomic<uint64_t> serials{0};
  const std::string name = resolve_symbol(symbol);
  // Through the link the selection and the five reads cross as one batch rather than six round trips.
  struct Reads {
    mt5::MT5Terminal& terminal;
    ~Reads() { terminal.end_reads(); }
  } reads{*terminal_};
  terminal_->begin_reads();
  if (count >= 1 && terminal_->reads_ahead()) read_strategy_ahead(name, count);
  if (count < 1 || !terminal_->symbol_select(name, true)) return {std::make_shared<const MarketMap>(), 0};
  StrategyMarket& kept = strategy_markets_[name];
  if (kept.count != count || !kept.map) kept = {count, std::make_shared<MarketMap>(), 0};
  // A map handed out stays as it was: a change goes to a copy once others hold the kept one.
  bool changed = kept.serial == 0;
  auto writable = [&kept, &changed]() -> MarketMap& {
    if (kept.map.use_count() > 1) kept.map = std::make_shared<MarketMap>(*kept.map);
    changed = true;
    return *kept.map;
  };
  for (const auto& [code, timeframe] : strategy_timeframes()) {
    const auto held = kept.map->find(code);
    const bool holds = held != kept.map->end() && !held->second.empty();
    const int64_t after = holds ? held->second.back().timestamp() : std::numeric_limits<int64_t>::min();
    auto rates = terminal_->copy_closed_rates_after(name, timeframe, after, count);
    if (!rates) {
      // A timeframe the terminal cannot serve is left out, as load_map leaves it out.
      if (held != kept.map->end()) writable().erase(code);
      continue;
    }
    if (rates->later_only && holds && rates->bars.empty() && held->second.size() == rates->window) continue;
    // An incoherent bar throws before anything is kept, so the next read meets it again.
    CandleSeries later;
    later.reserve(rates->bars.size());
    for (const mt5::Rate& r : rates->bars) {
      later.emplace_back(r.time, r.open, r.high, r.low, r.close, static_cast<double>(r.tick_volume));
    }
    if (!rates->later_only || !holds) {
      if (held != kept.map->end() && later.empty() && held->second.empty()) continue;
      writable()[code] = std::move(later);
      continue;
    }
    CandleSeries& series = writable().find(code)->second;
    series.insert(series.end(), later.begin(), later.end());
    if (series.size() > rates->window) {
      // Moved down as bytes: erasing at the front moved the bars one by one, a tenth of a cycle.
      static_assert(std::is_trivially_copyable_v<Candle>);
      const size_t drop = series.size() - rates->window;
      std::memmove(static_cast<void*>(series.data()), series.data() + drop, rates->window * sizeof(Candle));
      series.erase(series.end() - static_cast<std::ptrdiff_t>(drop), series.end());
    } else if (series.size() < rates->window) {
      // Fewer bars kept than the window holds: the map is read again whole.
      strategy_markets_.erase(name);
      return strategy_market(symbol, count);
    }
  }
  if (changed) kept.serial = ++serials;
  return {kept.map, kept.serial};
}

void MT5Gateway::read_strategy_ahead(const std::string& name, int count) {
  mt5::ReadAhead ahead;
  ahead.select = {name};
  const auto kept = strategy_markets_.find(name);
  const MarketMap* map = kept != strategy_markets_.end() && kept->second.count == count && kept->second.map
                             ? kept->second.map.get()
                             : nullptr;
  for (const auto& [code, timeframe] : strategy_timeframes()) {
    // The same `after` as strategy_market's own read below, so that each finds its answer in the batch.
    int64_t after = std::numeric_limits<int64_t>::min();
    if (map != nullptr) {
      const auto held = map->find(code);
      if (held != map->end() && !held->second.empty()) after = held->second.back().timestamp();
    }
    ahead.closed_rates.push_back({name, timeframe, after, count});
  }
  try {
    terminal_->read_ahead(ahead);
  } catch (const std::exception&) {
    // Nothing is lost: each read is then made on its own, and fails there if it must.
  }
}

MarketMap MT5Gateway::load_map(const std::string& symbol, int count, const TimeframeTable& table) {
  const std::string name = resolve_symbol(symbol);
  MarketMap map;
  if (count < 1 || !terminal_->symbol_select(name, true)) return map;
  for (const auto& [code, timeframe] : table) {
    // Start 1 skips the forming bar. A timeframe the terminal cannot serve is left out, while an empty
    // answer stays as an empty series: "no answer" and "no bars" remain distinguishable.
    const auto rates = terminal_->copy_rates_from_pos(name, timeframe, 1, count);
    if (!rates) continue;
    CandleSeries series;
    series.reserve(rates->size());
    // An incoherent bar throws out of the whole call: no partial map.
    for (const mt5::Rate& r : *rates) {
      series.emplace_back(r.time, r.open, r.high, r.low, r.close, static_cast<double>(r.tick_volume));
    }
    map.emplace(code, std::move(series));
  }
  return map;
}

}  // namespace veltrano
