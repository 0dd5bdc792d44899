#pragma once
// A gateway over a FakeTerminal that the test keeps a handle to, with a manual clock.
#include <memory>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/fake_terminal.h"

namespace veltrano {

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    auto fake = std::make_unique<fakes::FakeTerminal>();
    term = fake.get();
    gateway = std::make_unique<MT5Gateway>(std::move(fake), clock);
  }

  ManualClock clock;
  fakes::FakeTerminal* term;  // owned by the gateway
  std::unique_ptr<MT5Gateway> gateway;
};

}  // namespace veltrano
