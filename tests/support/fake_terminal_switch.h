#pragma once
// A terminal switch in link mode whose Expert Advisor a test pairs and unpairs, for what watches the
// link's state (the alerts' lost and restored link).
#include <atomic>
#include <string>

#include "api/terminal_switch.h"
#include "common/error.h"

namespace veltrano::testing {

class FakeTerminalSwitch final : public TerminalSwitch {
 public:
  std::atomic<bool> paired{true};

  nlohmann::ordered_json status() const override {
    return {{"choice", "link"}, {"link", {{"port", 1}, {"listening", true}, {"expert", {{"paired", paired.load()}}}}}};
  }
  void choose(const std::string&) override { throw Error("Choix du terminal impossible dans ce test"); }
};

}  // namespace veltrano::testing
