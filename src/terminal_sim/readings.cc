// The tester's reading after each step, kept beside the calls it stands for so that the two stay one.
#include "terminal_sim/records.h"
#include "terminal_sim/simulated_terminal.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

bool SimulatedTerminal::read_account(const std::function<void(const AccountReading&)>& visit) {
  std::lock_guard lock(impl_->mu);
  Impl& m = *impl_;
  // account_info()
  if (!m.connected) return m.fail(no_ipc()), false;
  if (m.faulted("account_info")) return false;
  m.sync();
  Account* acc = m.account();
  if (acc == nullptr) return m.fail(auth_failed()), false;
  m.succeed();
  AccountReading reading;
  reading.equity = m.read_figures(*acc).equity;
  // positions_get({})
  if (!m.connected) {
    m.fail(no_ipc());
  } else if (!m.faulted("positions_get", nullptr)) {
    // positions_get's own sync and figures would find nothing to do: the clock has not moved and the lock
    // was held throughout.
    reading.positions_read = true;
    reading.positions = acc->positions;
    m.succeed();
  }
  visit(reading);
  return true;
}

}  // namespace veltrano::sim
