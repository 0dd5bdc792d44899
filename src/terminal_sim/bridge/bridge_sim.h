#pragma once
// BridgeSim plays the MetaTrader 4 Expert Advisor "VeltranoBridge" for the account that an MT5Terminal
// is logged in to, so that the MT4 mode of the application can be tried without MetaTrader 4.
//
// Each step, driven by the injected clock:
// - a command.csv whose text differs from the last one handled is executed once and deleted:
//   "CLOSE;{ticket};{time}" closes that position at market unless its time is more than
//   `command_max_age` seconds before the wall clock (then it is only reported); with `version` 2,
//   "CLOSE;{ticket};{time};{lots};{id}" closes that many lots (0: all), fitted to the symbol's step and
//   minimum, the whole position when the rest would fall below the minimum; anything else is remembered
//   as handled and ignored;
// - every `status_interval` seconds of the monotonic clock, and right after a command, it rewrites
//   status.csv, positions.csv and market.csv, each through a side file renamed over the old one, so that
//   a reader only ever sees a whole file.
// The files follow the formats of docs/mt4-bridge.md.
//
// Not thread-safe: one thread calls step(). The terminal and the clock must outlive the object.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/clock.h"
#include "gateways/mt5/terminal.h"

namespace veltrano::sim {

struct BridgeSimOptions {
  std::filesystem::path folder;  // the bridge folder; created when missing
  std::string symbol;            // the chart symbol; "" takes the first symbol that the terminal lists
  int market_prices = 100;       // closing prices of the latest M1 bars written to market.csv
  double status_interval = 1.0;  // seconds between two rewrites of the state files
  double command_max_age = 30.0;  // seconds: an older command is ignored
  // The bridge's version, written as the last field of status.csv (1: none written, the first format
  // only, as an older Expert Advisor).
  int version = 2;
};

// What one step did, for the program's log.
struct BridgeStep {
  bool files_written = false;
  std::optional<std::string> command;  // the command text handled in this step
  std::string report;                  // French, one line: the command's result, or why files were not written
};

class BridgeSim {
 public:
  BridgeSim(mt5::MT5Terminal& terminal, const Clock& clock, BridgeSimOptions options);
  BridgeSim(const BridgeSim&) = delete;
  BridgeSim& operator=(const BridgeSim&) = delete;

  BridgeStep step();

  // Opens `count` small market positions on the chart symbol, alternating BUY and SELL, when the account
  // holds none, so that a demo has something to show and close. Answers how many were opened.
  int open_demo_positions(int count);

  const std::string& handled_command() const { return handled_; }
  const std::filesystem::path& folder() const { return options_.folder; }
  // The chart symbol, once the terminal has listed one; "" before.
  const std::string& symbol() const { return symbol_; }

 private:
  std::optional<std::string> pending_command();
  std::string execute(const std::string& command);
  std::string close(int64_t ticket, double lots = 0.0);
  // False with a reason when the terminal cannot give the account.
  bool write_files(std::string& reason);
  const std::string& chart_symbol();

  mt5::MT5Terminal& terminal_;
  const Clock& clock_;
  BridgeSimOptions options_;
  std::string symbol_;
  std::string handled_;  // text of the last command acted on
  std::optional<double> next_due_;  // monotonic time of the next rewrite
};

}  // namespace veltrano::sim
