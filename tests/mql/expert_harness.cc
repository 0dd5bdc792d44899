#include "expert_harness.h"

namespace veltrano::testing {

link::LinkListenerOptions ExpertHarness::listener_options(int port) const {
  link::LinkListenerOptions o;
  o.port = port;
  o.token = kTestLinkToken;
  o.log = [](const std::string&) {};
  return o;
}

ExpertHarness::ExpertHarness(mt5::MT5Terminal& market, const Clock& clock, ExpertOptions options) {
  listener_ = std::make_unique<link::LinkListener>(listener_options(0));
  port_ = listener_->port();
  files_ = folder_.path() / "MQL5" / "Files";
  std::filesystem::create_directories(files_);
  if (!options.terminal.clock) options.terminal.clock = &clock;
  if (options.terminal.files.empty()) options.terminal.files = files_;
  if (options.terminal.common.empty()) options.terminal.common = folder_.path() / "Common" / "Files";
  terminal_ = std::make_unique<mql::mql5::Terminal>(market, options.terminal);
  terminal_->set_faults(options.faults);
  chart_ = std::make_unique<mql::mql5::Chart<mql::mql5::VeltranoLink>>(*terminal_);
  chart_->ea().PairingToken = mql::String::from_utf8(options.token);
  chart_->ea().Port = port_;
  if (options.start) {
    EXPECT_EQ(chart_->init(), mql::INIT_SUCCEEDED);
    chart_->start();
  }
}

ExpertHarness::~ExpertHarness() {
  chart_->stop();
  chart_.reset();
  listener_.reset();
}

std::unique_ptr<link::LinkTerminal> ExpertHarness::terminal(link::LinkTerminalOptions options) {
  return std::make_unique<link::LinkTerminal>(*listener_, options);
}

void ExpertHarness::stop_program() { listener_.reset(); }

void ExpertHarness::start_program() { listener_ = std::make_unique<link::LinkListener>(listener_options(port_)); }

}  // namespace veltrano::testing
