#pragma once
// The management rules of the open positions, kept in a small JSON file of the state folder so that a
// restart resumes them. Keyed by server, login and ticket: two accounts never share a rule.
//
// Every change is on the disk before the call returns (temporary file, flush, atomic rename), and a
// scale-out is recorded PENDING before its close is sent: after a crash the store says a close may have
// gone, and none is sent again until the position's volume tells (reconcile). A damaged file is reported
// and left as it is; nothing replaces it.
// Not thread-safe: one owner calls it (the trading API under its lock).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "trade_management/rules.h"

namespace veltrano::manage {

struct PositionKey {
  std::string server;
  int64_t login = 0;
  int64_t ticket = 0;
  auto operator<=>(const PositionKey&) const = default;
};

// One position's rules in the file's form, without its key (server, login, ticket): what the page sends
// and is shown. Reading throws Error "Regle de gestion invalide: {reason}" for a malformed or invalid form.
nlohmann::json rules_to_json(const Rules& rules);
Rules rules_from_json(const nlohmann::json& form);

class RulesStore {
 public:
  static constexpr const char* FILE_NAME = "trade-management.json";
  // A few hundred positions take a few hundred kilobytes.
  static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

  // Reads `file` when it exists. Throws Error "Le fichier des regles de gestion {file} est endommage
  // ({reason}); il est laisse tel quel" for a damaged file, or the reader's error for one that is not a
  // regular file within kMaxBytes.
  explicit RulesStore(std::filesystem::path file);

  const std::filesystem::path& file() const { return file_; }
  std::size_t size() const { return rules_.size(); }
  // Nothing when the position has no rules.
  const Rules* find(const PositionKey& key) const;
  // The rules of one account, by ticket.
  std::vector<std::pair<PositionKey, Rules>> entries(const std::string& server, int64_t login) const;

  // Each change below is written before it returns; a write that fails throws Error and leaves the store
  // (and the file) as they were. Invalid rules throw InvalidValue with the French reason.
  void put(const PositionKey& key, Rules rules);
  bool remove(const PositionKey& key);
  // A scale-out step about to be sent: PENDING with the position's volume and the close's.
  void mark_pending(const PositionKey& key, int step, double volume_before, double volume_sent);
  // The close of a PENDING step answered: DONE, or WAITING again when the server refused it outright.
  void mark_done(const PositionKey& key, int step);
  void mark_waiting(const PositionKey& key, int step);
  // Rules of `server`/`login` whose ticket is not open any more are dropped; how many were.
  std::size_t prune(const std::string& server, int64_t login, std::span<const int64_t> open_tickets);
  // PENDING steps whose close shows in the position's volume now (it fell below the volume before the
  // close) become DONE; how many did. The others stay PENDING: they are never sent twice.
  std::size_t reconcile(const PositionKey& key, double position_volume);

  // The rules checked as put() checks them: "" when valid, else the French reason.
  static std::string invalid_reason(const Rules& rules);

 private:
  void save(const std::map<PositionKey, Rules>& next);
  Rules& at(const PositionKey& key, int step);

  std::filesystem::path file_;
  std::map<PositionKey, Rules> rules_;
};

}  // namespace veltrano::manage
