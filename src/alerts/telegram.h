#pragma once
// Telegram's side of the alerts: reading the Bot API's answers, and the desk that turns the allowed
// chats' messages into remote commands.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace veltrano::alerts {

// The Bot API's base address: "https://api.telegram.org", or the value of VELTRANO_TELEGRAM_API (read
// when called: the program calls it once at start; the tests point it to their stand-in). Never taken
// from the settings or the page, so that nothing a page can write sends the token elsewhere.
std::string bot_api_base_from_environment();

struct BotMessage {
  int64_t update_id = 0;
  int64_t chat_id = 0;
  int64_t date = 0;  // when it was sent, seconds since the epoch
  std::string text;  // empty for a message that is not text
};

// One answer of the Bot API ({"ok":..., "result":..., "description":..., "parameters":{"retry_after":N}}),
// parsed through the depth-limited parser. `valid` false: not such an answer (garbage), `problem` says
// why in French.
struct BotAnswer {
  bool valid = false;
  bool ok = false;
  int error_code = 0;
  std::optional<int> retry_after;  // seconds, from a 429
  std::string description;         // the API's own words (never holds the token: it is not sent back)
  std::vector<BotMessage> updates; // getUpdates: the messages, updates without a message skipped
  int64_t last_update_id = 0;      // the highest update_id seen, messages or not
  std::string problem;
};
BotAnswer parse_bot_answer(std::string_view text);

// What the remote commands act on; the program implements it over its trading API. Each returns the
// French reply to send. Called on the alerts' polling thread, never under the hub's lock.
class RemoteControl {
 public:
  virtual ~RemoteControl() = default;
  virtual std::string status_text() = 0;               // /etat
  virtual std::string positions_text() = 0;            // /positions
  // /pause: pauses AUTO TRADE as the page's pause does.
  virtual std::string pause() = 0;
  // /reprendre: lifts the pause that /pause set, and nothing else: it never switches AUTO TRADE on and
  // never lifts a money-management stop or a guard halt.
  virtual std::string lift_pause() = 0;
  virtual std::string close_position(int64_t ticket) = 0;  // /fermer TICKET, once confirmed
  virtual std::string close_all() = 0;                     // /fermer_tout, once confirmed
};

// The commands of the allowed chats. A closing command is carried out only on a reply "OUI" from the
// same chat within kConfirmSeconds (monotonic clock); any other reply cancels it. Thread safety: one
// caller at a time (the polling thread); the lock guards against a test's concurrent reads.
class CommandDesk {
 public:
  static constexpr double kConfirmSeconds = 60.0;

  CommandDesk(RemoteControl& control, const Clock& clock) : control_(control), clock_(clock) {}

  // The reply to one message of an allowed chat.
  std::string handle(int64_t chat_id, const std::string& text);

 private:
  struct Pending {
    std::optional<int64_t> ticket;  // nullopt: close everything
    double until = 0;
  };

  RemoteControl& control_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<int64_t, Pending> pending_;
  bool paused_remotely_ = false;
};

}  // namespace veltrano::alerts
