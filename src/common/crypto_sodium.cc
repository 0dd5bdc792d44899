#include <sodium.h>

#include "common/crypto.h"
#include "common/error.h"

namespace veltrano::crypto {
namespace {

void ready() {
  if (sodium_init() < 0) throw Error("Generateur aleatoire indisponible");
}

}  // namespace

void random_bytes(std::span<unsigned char> out) {
  ready();
  randombytes_buf(out.data(), out.size());
}

Sha256Mac hmac_sha256(std::string_view key, std::string_view message) {
  ready();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Sha256Mac mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  return mac;
}

std::string hash_password(std::string_view password, bool fast) {
  ready();
  char out[crypto_pwhash_STRBYTES];
  const auto ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  const auto mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
    throw Error("Memoire insuffisante pour proteger le mot de passe");
  return out;
}

bool can_verify_password_hash(std::string_view hash) {
  return hash.starts_with("$argon2id$") || hash.starts_with("$argon2i$");
}

bool verify_password(std::string_view hash, std::string_view password) {
  if (!can_verify_password_hash(hash)) return false;
  ready();
  const std::string terminated(hash);
  return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
}

}  // namespace veltrano::crypto
