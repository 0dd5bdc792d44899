#pragma once
// protect / unprotect: the account password as the Base64 text of an opaque block bound to the current
// user. On Windows the block comes from DPAPI (CryptProtectData, bound to the Windows user). Elsewhere it
// is sealed with authenticated encryption under a random 256-bit per-user key kept by KeyStore. A block
// from another user or machine, or a damaged one, fails with Error. Neither the password nor the key is
// ever logged, printed or put in a message.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrano {

// Throws Error when the text is not valid UTF-8 or the protection is refused.
std::string protect(const std::string& secret);
// Throws Error when the text is not Base64, the block does not open for this user, or its content is
// not valid UTF-8.
std::string unprotect(const std::string& token);

#ifndef _WIN32

// A 256-bit key, wiped from memory when dropped.
class SecretKey {
 public:
  static constexpr size_t SIZE = 32;
  SecretKey();
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, SIZE> bytes_{};
};

enum class KeySource { secret_service, key_file };

// Where the per-user key lives: the Secret Service when one answers, else a key file (0600 in a 0700
// folder) created on first use. A service that cannot be reached, or that has no unlocked collection to
// keep the key in, sends the key to the file. A key already in the file stays the sealing key even when a
// service shows up later, so that stored passwords keep opening.
// The service is asked without ever prompting the user: nothing is unlocked and no collection is made
// (a locked or missing collection means the key file), only a session bus already running is used (no
// DBUS_SESSION_BUS_ADDRESS: the key file, and no bus is started), and each question ends within
// `secret_service_wait`. A question may still take that long: callers must not hold a lock that other
// calls wait on (TradingApi reaches the store outside its lock).
class KeyStore {
 public:
  struct Location {
    std::filesystem::path key_file;
    // The Secret Service entry is found by this "scope" attribute; empty keeps the key in the file alone.
    std::string secret_service_scope;
    // The longest one question to the Secret Service may take (every D-Bus call of it is cancelled then).
    std::chrono::milliseconds secret_service_wait{5000};
  };

  explicit KeyStore(Location location);

  // The current user's store: the file named by VELTRANO_KEY_FILE alone when that is set, else the
  // Secret Service (scope "veltrano") with the file protection.key in $XDG_DATA_HOME/veltrano
  // (~/.local/share/veltrano when unset).
  static KeyStore for_current_user();

  const Location& location() const { return location_; }

  // The key that seals new blocks; made and stored on first use.
  SecretKey sealing_key();
  // Every stored key that may open a block; none is made. Throws Error on a damaged key.
  std::vector<SecretKey> opening_keys();

  // Where the last key came from.
  std::optional<KeySource> last_source() const { return last_source_; }
  // Why the Secret Service was passed over last time (its error text), empty when it served.
  const std::string& secret_service_error() const { return secret_service_error_; }

 private:
  std::optional<SecretKey> read_key_file() const;
  SecretKey key_file_key();

  Location location_;
  std::optional<KeySource> last_source_;
  std::string secret_service_error_;
};

std::string protect(const std::string& secret, KeyStore& keys);
std::string unprotect(const std::string& token, KeyStore& keys);

#endif

}  // namespace veltrano
