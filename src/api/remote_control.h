#pragma once
// The remote commands of the alerts' Telegram chats, carried out through the trading API as the page's
// own buttons are: the same lock, the same journal lines, the same refusals.
#include <cstdint>
#include <string>

#include "alerts/telegram.h"
#include "api/trading_api.h"

namespace veltrano {

class TradingRemote final : public alerts::RemoteControl {
 public:
  // `api` must outlive this.
  explicit TradingRemote(TradingApi& api) : api_(api) {}

  std::string status_text() override;
  std::string positions_text() override;
  std::string pause() override;
  std::string lift_pause() override;
  std::string close_position(int64_t ticket) override;
  // Closes every open position, one by one: a ticket that fails is told and the others are still
  // closed. The one place to hand over to a basket close that closes them together.
  std::string close_all() override;

 private:
  TradingApi& api_;
};

}  // namespace veltrano
