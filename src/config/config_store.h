#pragma once
// ConfigStore: the per-user settings folder with broker.json (the record) and credentials.dat (the
// protected password).
//
// Thread safety: every operation may be called from any thread. Each one runs whole under the store's
// own mutex and, while the folder exists, under the folder's lock file (config/settings_lock.h), so a
// load, a save, an update and a clear never see or touch each other's staged files, in this process or
// another. The store calls nothing outside itself under its mutex: a caller may hold its own lock
// while calling (TradingApi calls update_config and clear under its lock, load and save outside it),
// and the order is always the caller's lock first, then the store's.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/broker_config.h"

namespace veltrano {

// The record held by broker.json's text. Throws Error ("Le fichier broker.json est endommage: ...") on
// anything that is not the file's exact form.
BrokerConfig parse_broker_json(const std::string& text);

class ConfigStore {
 public:
  // Without a folder: "VELTRANO-AI-TRADING" under APPDATA when set; elsewhere than Windows, under the
  // XDG config folder ($XDG_CONFIG_HOME or ~/.config). The environment is read here, once.
  explicit ConfigStore(std::optional<std::filesystem::path> folder = std::nullopt);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& credentials_path() const { return credentials_path_; }

  // Stores the record and the password as one pair: after a failure, or a crash at any moment, the
  // store holds the previous pair or the new one, never one file of each. Throws Error on a write or
  // protection failure, leaving the previous pair.
  void save(const BrokerConfig& config, const std::string& password);
  // Finishes a committed save that a crash interrupted, or throws away the staged files of one that
  // never committed. save, update_config and load do it first.
  void recover() const;
  // Stores the record alone, through broker.tmp and an atomic replace. Throws Error on failure, leaving
  // broker.json as it was.
  void update_config(const BrokerConfig& config);
  // The stored record and password, or nullopt when either file is missing. Throws Error when a file
  // is damaged or the password cannot be unprotected.
  std::optional<std::pair<BrokerConfig, std::string>> load() const;
  // Forgets both files (and a committed save not yet finished). The account guard's file stays: its
  // rules are the user's, not the account's.
  void clear();

  // The account guard's rules (guard.json beside broker.json, so broker.json keeps exactly its fields):
  // the file's text, or nullopt when there is none. Throws Error when it cannot be read. The text is the
  // caller's to check (api/account_guard.h).
  std::optional<std::string> load_guard_text() const;
  // Writes guard.json through guard.tmp and one atomic replace. Throws Error, leaving the file as it was.
  void save_guard_text(const std::string& text);
  const std::filesystem::path& guard_path() const { return guard_path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path config_path_;
  std::filesystem::path credentials_path_;
  std::filesystem::path guard_path_;
  // Serialises the operations of this object; the lock file does the same between objects and processes.
  mutable std::mutex mutex_;

  void recover_locked() const;
};

}  // namespace veltrano
