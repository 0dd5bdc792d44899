// The demo broker's symbols. Contract figures follow typical broker contract terms; where a broker's
// figure is unknown a plausible one was chosen.
#include <cmath>

#include "terminal_sim/market.h"

namespace veltrano::sim {

namespace {

struct Row {
  const char* name;
  PriceModel model;
  double param;  // volatility in % for the Brownian models, N for Boom/Crash
  int tick_seconds;
  int digits;
  double price;
  double contract;
  double vmin, vstep, vmax, vlimit;
  int spread, jitter, stops;
  int filling;
  bool visible;
};

SymbolContract make(const Row& row) {
  SymbolContract s;
  mt5::SymbolInfo& i = s.info;
  i.name = row.name;
  i.visible = row.visible;
  i.select = row.visible;
  i.digits = row.digits;
  i.point = 1.0 / std::pow(10.0, row.digits);
  i.trade_tick_size = i.point;
  i.trade_contract_size = row.contract;
  i.trade_tick_value = i.point * row.contract;
  i.spread = row.spread;
  i.trade_stops_level = row.stops;
  i.trade_freeze_level = 0;
  i.volume_min = row.vmin;
  i.volume_step = row.vstep;
  i.volume_max = row.vmax;
  i.volume_limit = row.vlimit;
  i.trade_mode = mt5::SYMBOL_TRADE_MODE_FULL;
  i.trade_exemode = mt5::SYMBOL_TRADE_EXECUTION_MARKET;
  i.filling_mode = row.filling;
  i.currency_base = "USD";
  i.currency_profit = "USD";
  i.description = row.name;
  s.model = row.model;
  s.tick_seconds = row.tick_seconds;
  s.start_price = row.price;
  s.spread_jitter = row.jitter;
  if (row.model == PriceModel::Boom || row.model == PriceModel::Crash) {
    s.spike_period = static_cast<int>(row.param);
    s.sigma = 0.0;
  } else {
    s.sigma = row.param / 100.0;
  }
  if (row.model == PriceModel::Step) s.step_size = i.point;
  return s;
}

}  // namespace

std::vector<SymbolContract> default_catalog() {
  using M = PriceModel;
  const Row rows[] = {
      // name, model, param, tick s, digits, price, contract, min, step, max, limit, spread, jitter, stops, filling, visible
      {"Volatility 10 Index", M::Volatility, 10, 2, 3, 6512.345, 1, 0.5, 0.01, 100, 0, 300, 0, 0, 3, true},
      {"Volatility 10 (1s) Index", M::Volatility, 10, 1, 2, 8120.55, 1, 0.5, 0.01, 100, 0, 60, 0, 0, 3, false},
      {"Volatility 25 Index", M::Volatility, 25, 2, 3, 3245.678, 1, 0.5, 0.01, 100, 0, 900, 0, 0, 3, true},
      {"Volatility 25 (1s) Index", M::Volatility, 25, 1, 2, 905123.45, 1, 0.005, 0.001, 10, 0, 3000, 0, 0, 3, true},
      {"Volatility 50 Index", M::Volatility, 50, 2, 4, 251.4321, 1, 3, 0.01, 1000, 0, 300, 0, 0, 3, true},
      {"Volatility 50 (1s) Index", M::Volatility, 50, 1, 2, 150321.77, 1, 0.005, 0.001, 10, 0, 3000, 0, 0, 3, false},
      {"Volatility 75 Index", M::Volatility, 75, 2, 2, 412345.67, 1, 0.001, 0.001, 1, 2, 5000, 0, 10000, 3, true},
      {"Volatility 75 (1s) Index", M::Volatility, 75, 1, 2, 12345.67, 1, 0.05, 0.01, 50, 0, 120, 0, 0, 3, true},
      {"Volatility 100 Index", M::Volatility, 100, 2, 2, 1203.45, 1, 0.5, 0.01, 50, 0, 20, 0, 0, 3, true},
      {"Volatility 100 (1s) Index", M::Volatility, 100, 1, 2, 640.12, 1, 1, 0.01, 50, 0, 10, 0, 0, 3, false},
      {"Boom 300 Index", M::Boom, 300, 1, 3, 3021.456, 1, 1, 0.01, 50, 0, 200, 0, 0, 1, false},
      {"Boom 500 Index", M::Boom, 500, 1, 3, 4512.789, 1, 0.2, 0.01, 50, 0, 300, 0, 0, 1, true},
      {"Boom 1000 Index", M::Boom, 1000, 1, 3, 12034.567, 1, 0.2, 0.01, 50, 0, 500, 0, 0, 1, true},
      {"Crash 300 Index", M::Crash, 300, 1, 3, 2534.123, 1, 0.5, 0.01, 50, 0, 200, 0, 0, 1, false},
      {"Crash 500 Index", M::Crash, 500, 1, 3, 5201.234, 1, 0.2, 0.01, 50, 0, 300, 0, 0, 1, true},
      {"Crash 1000 Index", M::Crash, 1000, 1, 3, 7012.345, 1, 0.2, 0.01, 50, 0, 500, 0, 0, 1, true},
      {"Step Index", M::Step, 0, 1, 1, 8123.4, 10, 0.1, 0.1, 20, 0, 1, 0, 0, 3, true},
      {"Jump 25 Index", M::Jump, 25, 1, 2, 3012.34, 1, 0.01, 0.01, 100, 0, 50, 0, 0, 3, false},
      {"Jump 50 Index", M::Jump, 50, 1, 2, 4023.45, 1, 0.01, 0.01, 100, 0, 80, 0, 0, 3, true},
      {"Jump 75 Index", M::Jump, 75, 1, 2, 5034.56, 1, 0.01, 0.01, 100, 0, 120, 0, 0, 3, true},
      {"Jump 100 Index", M::Jump, 100, 1, 2, 7045.67, 1, 0.01, 0.01, 100, 0, 150, 0, 0, 3, false},
      {"XAUUSD", M::Walk, 15, 1, 2, 2651.25, 100, 0.01, 0.01, 100, 0, 15, 20, 0, 3, true},
      {"EURUSD", M::Walk, 7, 1, 5, 1.08512, 100000, 0.01, 0.01, 100, 0, 12, 8, 0, 3, true},
      {"GBPUSD", M::Walk, 8, 1, 5, 1.27034, 100000, 0.01, 0.01, 100, 0, 15, 10, 0, 3, false},
      {"USDJPY", M::Walk, 9, 1, 3, 150.123, 100000, 0.01, 0.01, 100, 0, 14, 8, 0, 3, false},
      {"BTCUSD", M::Walk, 60, 1, 2, 95012.50, 1, 0.01, 0.01, 10, 0, 1500, 1500, 0, 3, false},
      {"USTEC", M::Walk, 22, 1, 2, 21034.50, 1, 0.1, 0.1, 50, 0, 150, 100, 100, 3, true},
  };
  std::vector<SymbolContract> out;
  for (const Row& row : rows) {
    SymbolContract s = make(row);
    const std::string name = row.name;
    if (name == "XAUUSD") {
      s.session = Session::metals();
      s.info.path = "Metals\\XAUUSD";
      s.info.description = "Gold vs US Dollar";
      s.info.currency_base = "XAU";
      s.swap_long = -5.5;
      s.swap_short = 1.2;
    } else if (name == "EURUSD" || name == "GBPUSD" || name == "USDJPY") {
      s.session = Session::forex();
      s.info.path = "Forex\\" + name;
      s.info.currency_base = name.substr(0, 3);
      s.info.currency_profit = name.substr(3, 3);
      s.swap_long = -6.8;
      s.swap_short = 1.5;
      if (name == "USDJPY") {
        // Profit is in yen: one point of one lot is 100000 x 0.001 yen, about 0.67 USD at the start price;
        // symbol_info and the profits convert at the current price (tick_value, account_book.h).
        s.info.trade_tick_value = s.info.point * s.info.trade_contract_size / s.start_price;
        s.info.description = "US Dollar vs Japanese Yen";
      } else {
        s.info.description = name == "EURUSD" ? "Euro vs US Dollar" : "Great Britain Pound vs US Dollar";
      }
    } else if (name == "BTCUSD") {
      s.info.path = "Crypto\\BTCUSD";
      s.info.currency_base = "BTC";
      s.info.description = "Bitcoin vs US Dollar";
    } else if (name == "USTEC") {
      s.session = Session::metals();
      s.info.path = "Indices\\USTEC";
      s.info.description = "US Tech 100 Index";
    } else {
      s.info.path = "Derived\\Synthetics\\" + name;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace veltrano::sim
