#pragma once
// One management pass over the open positions of an MT5 account: the rules of the store evaluated on the
// terminal's prices and candles, and the actions due sent to the terminal. A scale-out is recorded
// PENDING before its close is sent and DONE once the terminal executed it; a close refused outright goes
// back to WAITING; one whose answer never came stays PENDING (never sent twice). Rules of positions that
// are no longer open are dropped.
#include <cstdint>
#include <string>
#include <vector>

#include "gateways/mt5/terminal.h"
#include "trade_management/rules.h"
#include "trade_management/store.h"

namespace veltrano::manage {

// The terminal's timeframe code of "M1" ... "D1", 0 for another text.
int timeframe_code(const std::string& timeframe);

// The contract figures the rules read, from the terminal's symbol record.
SymbolRules symbol_rules(const mt5::SymbolInfo& info);

// The messages of the pass, in French, one per action sent (its reason and outcome) and one per note.
// A terminal that answers nothing for the positions gives the single message
// "Gestion des positions en attente: {last_error}".
// `done`, when given, receives each action the terminal executed (10009), with its position's ticket.
struct DoneAction {
  int64_t ticket = 0;
  Action action;
};
std::vector<std::string> run_pass(mt5::MT5Terminal& terminal, RulesStore& store, const std::string& server,
                                  int64_t login, std::vector<DoneAction>* done = nullptr);

}  // namespace veltrano::manage
