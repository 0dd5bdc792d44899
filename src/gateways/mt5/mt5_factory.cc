#include "gateways/mt5/mt5_factory.h"

#include <exception>
#include <string>

#include "common/error.h"
#include "terminal_sim/factory.h"

namespace veltrano {

std::unique_ptr<MT5Gateway> make_mt5_gateway(const Clock& clock) {
  std::unique_ptr<mt5::MT5Terminal> terminal;
  try {
    terminal = make_terminal_from_environment(clock);
  } catch (const std::exception& e) {
    throw Error(std::string("Le composant MetaTrader5 ne peut pas demarrer: ") + e.what());
  }
  return std::make_unique<MT5Gateway>(std::move(terminal), clock);
}

}  // namespace veltrano
