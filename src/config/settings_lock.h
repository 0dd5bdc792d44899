#pragma once
// An exclusive lock on the settings folder shared by every program of this user (two windows, the
// program and a tool): held for the whole of one ConfigStore operation, so that two processes never
// interleave the staged files of a save. It is advisory (flock off Windows, LockFileEx on Windows) and
// lives in the folder as settings.lock, an empty file that is never removed: removing it would let two
// processes lock two different files of the same name.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace veltrano {

class SettingsLock {
 public:
  // Waits for the lock, at most `wait`: an operation holds it for the few writes of one save, so a
  // longer wait means a program stopped in the middle, and the caller gets "Dossier des reglages occupe
  // par un autre programme" rather than waiting for ever (perhaps under its own lock). A folder where the
  // lock file cannot be made (read-only, access denied) gives an empty lock: the operation goes on and
  // meets the folder's own refusal. Throws Error when the lock file is not a regular file (a link, a
  // pipe), which is never followed nor opened for reading.
  explicit SettingsLock(const std::filesystem::path& folder,
                        std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
  ~SettingsLock();
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

  bool held() const { return handle_ != kNone; }

  static constexpr const char* kFileName = "settings.lock";

 private:
#ifdef _WIN32
  using Handle = void*;
  static inline Handle const kNone = reinterpret_cast<Handle>(static_cast<std::intptr_t>(-1));
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif
  Handle handle_ = kNone;
};

}  // namespace veltrano
