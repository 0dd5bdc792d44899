#pragma once
// The account guard as the API runs it: its rules kept with the settings (guard.json), its state per
// account (server and login) in the state folder, a pass over the account at every protection pass, and
// what is in force from it (new AUTO entries stopped, manual orders refused, everything closed).
//
// The guard library (src/guard) decides; this class reads the account for it, saves what it remembers,
// acts on its answer and words the journal lines. Each action is said once: a halt when it is made, a
// failed close when its reason changes, an incomplete read when it begins. Not thread-safe: TradingApi
// calls it under its lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "guard/evaluation.h"
#include "guard/presets.h"
#include "guard/rules.h"
#include "guard/state.h"

namespace veltrano {

class BrokerGateway;
class ConfigStore;
using Json = nlohmann::ordered_json;

// The opt-in actions that must be confirmed when chosen, by their key in the rules' "actions".
inline constexpr const char* kConfirmRefuseManual = "refuse_manual";
inline constexpr const char* kConfirmCloseAll = "close_all";

// What the preview of a manual order would do to the guard's loss limits.
struct GuardOrderCheck {
  bool refused = false;  // the order is refused (refuse_manual chosen, or a halt refusing manual orders)
  std::string message;   // French, "" when the guard is off or has no loss limit
  Json figures;          // {"limit", "base", "room", "risk", "verdict"} or null
};

class AccountGuard {
 public:
  // `state_folder` nullopt keeps the states in memory only; `presets_file` is the presets' JSON.
  AccountGuard(const Clock& clock, ConfigStore& store, std::optional<std::filesystem::path> state_folder,
               std::filesystem::path presets_file);

  bool enabled() const { return rules_.has_value() || !settings_error_.empty(); }

  // --- settings ---
  // Sets (or with null clears) the rules; `confirmed` lists the opt-in actions the user confirmed
  // (kConfirmRefuseManual, kConfirmCloseAll). Answers {"ok", "message"} (+"needs_confirmation").
  Json set_rules(const Json& rules, const Json& confirmed, std::vector<std::string>& journal);
  Json choose_preset(const std::string& name, const Json& confirmed, std::vector<std::string>& journal);
  // Every halt ends; a limit still reached fires again at the next pass.
  Json resume(std::vector<std::string>& journal);

  // --- the account ---
  void bind(const std::string& server, int64_t login);
  void unbind();

  // One protection pass: read, evaluate, save, act. Answers the journal lines it made.
  std::vector<std::string> pass(BrokerGateway& gateway);
  // The guard's look at a manual order risking `risk` (nullopt: no stop, unknown risk), from a fresh
  // read that changes nothing.
  GuardOrderCheck check_order(BrokerGateway& gateway, std::optional<double> risk, const std::string& currency);

  // In force now: why new AUTO entries stop, why manual orders are refused (nullopt: they are not).
  std::optional<std::string> auto_stop() const;
  std::optional<std::string> manual_refusal() const;

  // The guard as the page shows it: settings, figures, state, banner, presets.
  Json describe();
  // The snapshot's short form: {"enabled", "fired", "banner"}.
  Json banner() const;
  // The answer of the last good pass (the tester reads it after every step).
  const std::optional<guard::Evaluation>& last() const { return last_; }
  // Halts made since the guard was built.
  int64_t halts_made() const { return halts_made_; }

 private:
  struct Read {
    guard::AccountReading reading;
    guard::DealHistory history;
    std::optional<guard::GuardDay> day;
    std::string failure;  // "" when the rules' zone could be read
  };
  Read read(BrokerGateway& gateway) const;
  // The guard's day for the rules' reset, kept while the reset stays the same: building it reads the
  // zone's file, which a pass every simulated minute of the tester would read again and again.
  const guard::GuardDay& day_for(const guard::ResetRule& reset) const;
  // Closes every position one by one and deletes the pending orders: a ticket the terminal refuses never
  // stops the others and is tried again at the next pass. The one place the guard closes anything.
  std::vector<std::string> guard_close_all(BrokerGateway& gateway);
  Json store_rules(const std::optional<guard::Rules>& rules, const std::string& preset,
                   const Json& confirmed, std::vector<std::string>& journal);
  void load_settings();
  const std::vector<guard::Preset>& presets();
  std::vector<std::string> in_force_reasons() const;
  // Writes the state when it changed, or when the file's reading instant and peaks are older than
  // kStateSaveAge: a pass whose only news is its instant or a new peak does not cost a synced write.
  void save_state(std::vector<std::string>& journal, bool force = false);

  const Clock& clock_;
  ConfigStore& store_;
  std::unique_ptr<guard::GuardStateStore> state_store_;  // null: in memory only
  std::filesystem::path presets_file_;

  std::optional<guard::Rules> rules_;
  std::string preset_;          // the preset the rules came from, "" for rules of the user's own
  std::string settings_error_;  // guard.json could not be read: AUTO stops, nothing is saved over it
  std::optional<std::vector<guard::Preset>> presets_;
  std::string presets_error_;

  bool bound_ = false;
  guard::GuardState state_;
  std::string state_error_;  // the account's state file is damaged
  std::optional<guard::Evaluation> last_;
  std::string incomplete_;   // the message of the incomplete read in progress, said once
  std::string save_error_;   // said once
  bool largest_day_said_ = false;
  std::map<int64_t, std::string> close_failures_;  // ticket -> the refusal last said
  std::string pending_failure_;
  int64_t halts_made_ = 0;
  std::optional<guard::GuardState> saved_;  // the state last written
  double saved_at_ = -1e300;
  mutable std::optional<guard::GuardDay> day_;
  mutable guard::ResetRule day_reset_;
};

// How stale the reading instant and the peaks in the state file may grow: a restart then counts at most
// this much of watched time as unwatched (a stretch of unknown equity peaks), never the reverse, and may
// miss an equity peak of that last minute (balance peaks come back from the deals).
inline constexpr double kStateSaveAge = 60.0;

}  // namespace veltrano
