#pragma once
// What the guard remembers of one account (trade server and login) between readings and between runs:
// the initial balance, the highest balance and equity, the result and trading of each day, the stretches
// when nobody watched the equity, and the halts in force. A plain value; GuardStateStore keeps it in a
// file of its own per account.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrano::guard {

// A stop in force: which rule made it, why, and what it still asks for.
struct Halt {
  std::string rule;  // "daily_loss", "total_loss", "profit_target"
  std::string reason;
  double since = 0.0;
  std::optional<double> until;  // the next reset; absent: until the user resumes
  bool refuse_manual = false;
  bool close_all = false;
};

// A stretch of time when the program did not read the account: equity peaks in it are unknown.
struct Unseen {
  double from = 0.0;
  double to = 0.0;
};

struct GuardState {
  std::string server;
  int64_t login = 0;
  std::optional<double> initial_balance;
  std::optional<double> highest_balance;
  std::optional<double> highest_equity;  // among the readings only
  std::optional<double> last_reading;    // instant of the last complete reading
  std::optional<int64_t> day;            // the guard day of that reading (guard/guard_day.h)
  std::optional<double> day_start_equity;  // seen at the day's reset; absent: unknown
  std::vector<Unseen> unseen;              // the newest kMaxUnseen
  std::map<int64_t, double> day_results;   // net closed result of each guard day that had deals
  std::set<int64_t> days_traded;           // guard days with at least one deal
  std::vector<Halt> halts;
};

inline constexpr std::size_t kMaxUnseen = 20;

nlohmann::ordered_json state_to_json(const GuardState& state);
// Throws veltrano::Error naming the faulty field.
GuardState state_from_json(const nlohmann::json& json);

// One file per account in the state folder. Writes are atomic (the previous or the new content, never a
// part). A file that cannot be read as a state is reported and then left exactly as it is: saving over it
// is refused until the user moves it away, so the halts and peaks it may hold are never lost silently.
// Not thread-safe: the caller serialises (the API's lock).
class GuardStateStore {
 public:
  explicit GuardStateStore(std::filesystem::path folder);
  GuardStateStore(const GuardStateStore&) = delete;
  GuardStateStore& operator=(const GuardStateStore&) = delete;

  // The file of an account: guard-<server>-<login>.json, every byte of the server name outside
  // [A-Za-z0-9-] written as _XX (hexadecimal), so no name can leave the folder or meet another's file.
  std::filesystem::path file_for(const std::string& server, int64_t login) const;

  // The stored state, or a fresh one (server and login set) when the account has none. Throws
  // veltrano::Error "Etat du garde illisible (...): ..." for a damaged file.
  GuardState load(const std::string& server, int64_t login);
  // Throws veltrano::Error, and writes nothing, when the account's present file is damaged or the write
  // fails.
  void save(const GuardState& state);

  static constexpr std::size_t kMaxFileBytes = 1024 * 1024;

 private:
  std::filesystem::path folder_;
};

}  // namespace veltrano::guard
