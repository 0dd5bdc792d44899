#pragma once
// The MT5 terminal backend as the connect form sees it: what is in use, the link's live state, and the
// switch between the simulated terminal and the link. The program's is app/terminal_backend.h's.
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano {

class TerminalSwitch {
 public:
  virtual ~TerminalSwitch() = default;
  // {"choice": "sim" | "link" | "scenario" | "unknown", "forced_by": the environment setting when
  // VELTRANO_MT5_TERMINAL decides, "saved_error": a damaged terminal.json's message, and in link mode
  // "link": the port, whether it listens (or its "error"), the token, the Expert Advisor's file, the
  // refused connections and "expert" (the paired Expert Advisor)}. Thread-safe.
  virtual nlohmann::ordered_json status() const = 0;
  // Makes `choice` ("sim" or "link") the backend and saves it. Throws Error with a French text (the
  // environment decides, a port taken, a save refused), leaving the backend and the file as they were.
  // The caller makes sure no MT5 gateway uses the backend meanwhile. Thread-safe.
  virtual void choose(const std::string& choice) = 0;
};

}  // namespace veltrano
