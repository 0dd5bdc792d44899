#pragma once
// The records of the gateway's order-ticket and history reads (MT5 only): the quote and trading rules of
// a symbol, the pre-check of a market order, a page of older bars, the deals of a period and the
// account's figures. Plain values, complete when returned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateways/gateway.h"

namespace veltrano {

// The current prices and trading rules of one symbol.
struct SymbolQuote {
  std::string symbol;         // the resolved broker name
  double bid = 0.0;
  double ask = 0.0;
  int digits = 0;
  double point = 0.0;
  double tick_size = 0.0;     // the symbol's tick size, or its point when the broker gives 0
  double tick_value = 0.0;    // money per tick and lot
  double volume_min = 0.0;
  double volume_step = 0.0;
  double volume_max = 0.0;
  int stops_level = 0;        // points
  int trade_mode = 4;         // 0 disabled, 1 long only, 2 short only, 3 close only, 4 full
  int64_t time = 0;           // the tick's time, epoch seconds
  bool algo_trading = true;   // the terminal's Algo Trading button
  std::optional<bool> market_open;      // by the trading sessions; nullopt when the terminal cannot tell
  std::optional<int64_t> next_open;     // epoch seconds of the next opening while closed
};

// The answer of check_market.
struct MarketCheck {
  std::string refusal;        // "" when place_market's own checks passed and the pre-check answered
  bool answered = false;      // the terminal's pre-check gave a record (code, comment, figures below)
  int code = -1;
  std::string comment;
  double equity = 0.0;        // the account as it would be after the order
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;
};

struct ChartHistory {
  Json candles = Json::array();  // chart candle objects, oldest first
  bool complete = false;         // no older bar exists
};

// One deal of the account's history, as the terminal reports it.
struct DealRecord {
  int64_t ticket = 0;
  int64_t order = 0;
  int64_t position_id = 0;
  int64_t time = 0;       // epoch seconds
  int type = 0;           // 0 buy, 1 sell, 2 balance
  int entry = -1;         // 0 in, 1 out, 2 in/out, 3 out by; -1 unknown
  int64_t magic = 0;
  int reason = 0;         // 0 client ... 3 expert, 4 stop loss, 5 take profit, 6 stop out
  double volume = 0.0;
  double price = 0.0;
  double profit = 0.0;
  double commission = 0.0;
  double swap = 0.0;
  std::string symbol;
  std::string comment;

  // What the deal moved the balance by.
  double net() const { return profit + commission + swap; }
};

struct AccountFacts {
  int trade_mode = -1;    // 0 demo, 1 contest, 2 real; -1 unknown
  bool algo_trading = false;
  double balance = 0.0;
  double equity = 0.0;
  double margin = 0.0;
  double margin_free = 0.0;
  double margin_level = 0.0;  // 0 when no margin is used
};

}  // namespace veltrano
