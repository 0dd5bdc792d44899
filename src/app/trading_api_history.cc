// TradingApi: the closed trades of the last days with their exit reason, and the balance and equity
// curve, built from the terminal's deals.
#include "app/trading_api.h"
#include "gateways/cockpit.h"

namespace veltrano {

Json TradingApi::trade_history(int64_t days) {
  std::lock_guard guard(lock);
  if (!gateway) return Json{{"ok", false}, {"message", "Compte deconnecte"}};
  (void)days;
  return Json{{"ok", false}, {"message", "Disponible sur MT5 uniquement"}};
}

}  // namespace veltrano
