#pragma once
// The demo broker's account book: accounts with their positions and deals, and the money figures a trade
// server derives from them (profit, margin, equity). The operations that change the book are members of
// the simulator's state (terminal_state.h), defined in account_book.cc.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gateways/mt5/terminal.h"

namespace veltrano::sim {

struct Account {
  int64_t login = 0;
  std::string password_hash;
  std::string name;
  std::string server;
  std::string currency = "USD";
  int64_t leverage = 100;
  double balance = 0.0;
  double credit = 0.0;
  bool trade_allowed = true;
  bool trade_expert = true;
  double so_call = 100.0;
  double so_so = 50.0;
  std::vector<mt5::Position> positions;
  std::vector<mt5::Deal> deals;
  std::vector<mt5::Order> orders;         // pending, in the order they were placed
  std::vector<mt5::Order> order_history;  // pending orders done (filled, canceled, expired, rejected)
  std::map<int64_t, int64_t> swap_day;  // position ticket -> last day whose rollover was charged
  // How many of the first deals are known to be in time order (history_deals_get searches them). Whoever
  // removes or replaces deals lowers it to what is left untouched; appending needs nothing.
  size_t deals_in_order = 0;
};

struct Figures {
  double profit = 0, equity = 0, margin = 0, margin_free = 0, margin_level = 0;
};

// The value of one tick of one lot in `account_currency` at the symbol's price `rate`. A symbol whose
// base currency is the account's and whose profit currency is another (USDJPY on a USD account) converts
// at its own price, so its tick value follows the price as on a real terminal; others keep the contract's.
double tick_value(const mt5::SymbolInfo& info, const std::string& account_currency, double rate);

// Index of the open position `ticket` in `acc`, -1 when none.
int position_index(const Account& acc, int64_t ticket);
// Index of the pending order `ticket` in `acc`, -1 when none.
int order_index(const Account& acc, int64_t ticket);

}  // namespace veltrano::sim
