#pragma once
// Shared set-up of the simulator tests: a manual clock, scenarios given as JSON text, and a request builder.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/clock.h"
#include "gateways/mt5/terminal.h"
#include "support/temp_folder.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::sim::testing {

// 2026-01-07 is a Wednesday: forex is open.
inline constexpr double WEDNESDAY_NOON = 1767787200.0;

inline std::unique_ptr<SimulatedTerminal> scenario(const Clock& clock, const std::string& json) {
  return SimulatedTerminal::from_scenario_json(clock, json);
}

// A simulator logged in and connected, with the default catalog and `extra` JSON members merged in.
inline std::unique_ptr<SimulatedTerminal> connected(const Clock& clock, const std::string& extra = "") {
  auto t = scenario(clock, R"({"account": {"login": 7001, "password": "pw", "balance": 10000}, "connected": true)" +
                               (extra.empty() ? std::string() : ", " + extra) + "}");
  return t;
}

inline mt5::TradeRequest market_order(const std::string& symbol, int type, double volume, double price = 0.0) {
  mt5::TradeRequest r;
  r.action = mt5::TRADE_ACTION_DEAL;
  r.symbol = symbol;
  r.volume = volume;
  r.type = type;
  r.price = price;
  r.deviation = 30;
  r.magic = 750024;
  r.comment = "Veltrano manual trade";
  r.type_filling = mt5::ORDER_FILLING_IOC;
  return r;
}

// A temporary folder removed at the end of the test.
using TempDir = veltrano::testing::TempFolder;

}  // namespace veltrano::sim::testing
