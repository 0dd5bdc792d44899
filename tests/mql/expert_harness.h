#pragma once
// The MQL5 Expert Advisor, translated from mql5/VeltranoLink.mq5, attached to a chart of a test terminal
// whose market is a simulated terminal, and connected to a real link listener on a free loopback port.
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>

#include "ea/VeltranoLink.h"
#include "runtime/mql5.h"
#include "support/link_harness.h"
#include "support/temp_folder.h"
#include "terminal_link/link_listener.h"
#include "terminal_link/link_terminal.h"

namespace veltrano::testing {

struct ExpertOptions {
  mql::mql5::TerminalOptions terminal;  // clock and folders are filled in when left empty
  mql::mql5::Faults faults;
  bool start = true;                    // attach and run the timer on the chart's thread
  std::string token = kTestLinkToken;
};

// The program's side (a listener) and the terminal's side (the Expert Advisor), on one port.
class ExpertHarness {
 public:
  ExpertHarness(mt5::MT5Terminal& market, const Clock& clock, ExpertOptions options = {});
  ~ExpertHarness();

  std::unique_ptr<link::LinkTerminal> terminal(link::LinkTerminalOptions options = {});
  link::LinkListener& listener() { return *listener_; }
  // Closes the listener, as the program stopping does, and opens a new one on the same port.
  void stop_program();
  void start_program();
  mql::mql5::Terminal& mt5() { return *terminal_; }
  mql::mql5::Chart<mql::mql5::VeltranoLink>& chart() { return *chart_; }
  const std::filesystem::path& files() const { return files_; }
  int port() const { return port_; }

 private:
  link::LinkListenerOptions listener_options(int port) const;

  TempFolder folder_{"veltrano-mql"};
  std::filesystem::path files_;
  int port_ = 0;
  std::unique_ptr<link::LinkListener> listener_;
  std::unique_ptr<mql::mql5::Terminal> terminal_;
  std::unique_ptr<mql::mql5::Chart<mql::mql5::VeltranoLink>> chart_;
};

}  // namespace veltrano::testing

namespace veltrano::testing {
// Polls `condition` until it holds or `limit` passes: for what happens on another thread.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace veltrano::testing
