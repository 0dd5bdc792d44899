// CNG (bcrypt.dll) for what libsodium gives elsewhere. Password hashes are PBKDF2-HMAC-SHA256 in a
// self-describing string: "$pbkdf2-sha256$i=ROUNDS$SALT$KEY", salt and key in Base64.
#include <windows.h>
#include <bcrypt.h>

#include <charconv>
#include <string>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/error.h"

namespace veltrano::crypto {
namespace {

constexpr std::string_view kPrefix = "$pbkdf2-sha256$i=";
constexpr unsigned long kRounds = 100000;
constexpr unsigned long kFastRounds = 1000;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;

bool succeeded(NTSTATUS status) { return status >= 0; }

class HmacAlgorithm {
 public:
  HmacAlgorithm() {
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr,
                                               BCRYPT_ALG_HANDLE_HMAC_FLAG)))
      throw Error("SHA-256 indisponible (CNG)");
  }
  ~HmacAlgorithm() { BCryptCloseAlgorithmProvider(handle_, 0); }
  HmacAlgorithm(const HmacAlgorithm&) = delete;
  HmacAlgorithm& operator=(const HmacAlgorithm&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

PUCHAR bytes(std::string_view text) {
  return reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

std::string pbkdf2(std::string_view password, std::string_view salt, unsigned long rounds) {
  HmacAlgorithm algorithm;
  std::string key(kKeyBytes, '\0');
  if (!succeeded(BCryptDeriveKeyPBKDF2(algorithm.get(), bytes(password), static_cast<ULONG>(password.size()),
                                       bytes(salt), static_cast<ULONG>(salt.size()), rounds,
                                       reinterpret_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0)))
    throw Error("Impossible de proteger le mot de passe (CNG)");
  return key;
}

}  // namespace

void random_bytes(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (!succeeded(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    throw Error("Generateur aleatoire indisponible");
}

Sha256Mac hmac_sha256(std::string_view key, std::string_view message) {
  HmacAlgorithm algorithm;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!succeeded(BCryptCreateHash(algorithm.get(), &hash, nullptr, 0, bytes(key), static_cast<ULONG>(key.size()), 0)))
    throw Error("HMAC-SHA256 indisponible (CNG)");
  Sha256Mac mac{};
  const bool ok = succeeded(BCryptHashData(hash, bytes(message), static_cast<ULONG>(message.size()), 0)) &&
                  succeeded(BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
  BCryptDestroyHash(hash);
  if (!ok) throw Error("HMAC-SHA256 indisponible (CNG)");
  return mac;
}

std::string hash_password(std::string_view password, bool fast) {
  std::string salt(kSaltBytes, '\0');
  random_bytes(std::span(reinterpret_cast<unsigned char*>(salt.data()), salt.size()));
  const unsigned long rounds = fast ? kFastRounds : kRounds;
  return std::string(kPrefix) + std::to_string(rounds) + "$" + base64_encode(salt) + "$" +
         base64_encode(pbkdf2(password, salt, rounds));
}

bool can_verify_password_hash(std::string_view hash) { return hash.starts_with(kPrefix); }

bool verify_password(std::string_view hash, std::string_view password) {
  if (!can_verify_password_hash(hash)) return false;
  const std::string_view rest = hash.substr(kPrefix.size());
  const auto first = rest.find('$');
  const auto second = first == std::string_view::npos ? first : rest.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned long rounds = 0;
  const auto digits = rest.substr(0, first);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rounds);
  if (ec != std::errc{} || end != digits.data() + digits.size() || rounds == 0 || rounds > 10000000) return false;
  try {
    const std::string salt = base64_decode(rest.substr(first + 1, second - first - 1));
    const std::string expected = base64_decode(rest.substr(second + 1));
    return expected.size() == kKeyBytes && equal_constant_time(pbkdf2(password, salt, rounds), expected);
  } catch (const Error&) {
    return false;
  }
}

}  // namespace veltrano::crypto
