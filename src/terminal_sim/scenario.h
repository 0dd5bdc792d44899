#pragma once
// Scenarios: a JSON document that fixes the simulator's symbols, prices, bars, account, switches, clock and
// faults (docs/simulator.md). SimulatedTerminal::from_scenario_json (scenario.cc) builds the simulator; the
// readers of its parts are here. Each throws veltrano::Error or a JSON error on a malformed part.
#include <string>

#include <nlohmann/json.hpp>

#include "gateways/mt5/terminal.h"
#include "terminal_sim/market.h"

namespace veltrano::sim {

// "M1" ... "MN1" to the terminal's timeframe code.
int timeframe_from_text(const std::string& code);
// Trading sessions as [["Sun 22:00", "Fri 22:00"], ...], in order and without overlap.
Session session_from_json(const nlohmann::json& list);
// A scenario's symbol entry over the contract it starts from (the catalog's, or a plain one).
void apply_symbol_overrides(SymbolContract& contract, const nlohmann::json& j);
// A bar as [time, open, high, low, close, tick_volume] or as an object.
mt5::Rate rate_from_json(const nlohmann::json& b);
// A tick as [time, bid, ask] or as an object.
mt5::Tick tick_from_json(const nlohmann::json& t);
mt5::LastError error_from_json(const nlohmann::json& f);
// A calendar event as {"time", "name", "currency", "importance"}; importance "none", "low", "moderate",
// "high" or 0 to 3.
mt5::CalendarEvent calendar_event_from_json(const nlohmann::json& e);

}  // namespace veltrano::sim
