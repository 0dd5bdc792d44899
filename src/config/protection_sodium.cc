// Off Windows: the password sealed with XChaCha20-Poly1305 under the per-user key of KeyStore.
// Block: one version byte, the 24-byte nonce, then the ciphertext with its 16-byte tag.
#include <sodium.h>

#include "common/base64.h"
#include "common/error.h"
#include "config/json_text.h"
#include "config/protection.h"

namespace veltrano {

namespace {

constexpr unsigned char BLOCK_VERSION = 1;
// Bound into the tag, in the role of DPAPI's description: a block made for anything else never opens.
constexpr char PURPOSE[] = "Veltrano AI Trading";
constexpr size_t NONCE_SIZE = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG_SIZE = crypto_aead_xchacha20poly1305_ietf_ABYTES;

std::string associated_data() { return std::string(1, static_cast<char>(BLOCK_VERSION)) + PURPOSE; }

const unsigned char* bytes_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

void start_sodium() {
  static const int started = sodium_init();
  if (started < 0) throw Error("La bibliotheque de chiffrement n'a pas pu demarrer");
}

// A key the store saw in a locked keyring may be the one the block needs: say so, since unlocking the
// keyring is then the user's way out.
std::string with_keyring_hint(std::string message, const KeyStore& keys) {
  if (keys.secret_service_error().find("verrouill") != std::string::npos) {
    message += " (" + keys.secret_service_error() + ": deverrouillez-le puis recommencez)";
  }
  return message;
}

}  // namespace

std::string protect(const std::string& secret, KeyStore& keys) {
  if (!config_text::is_valid_utf8(secret)) throw Error("Le mot de passe n'est pas un texte UTF-8 valide");
  start_sodium();
  const SecretKey key = keys.sealing_key();
  const std::string ad = associated_data();
  std::string block(1 + NONCE_SIZE + secret.size() + TAG_SIZE, '\0');
  auto* out = reinterpret_cast<unsigned char*>(block.data());
  out[0] = BLOCK_VERSION;
  randombytes_buf(out + 1, NONCE_SIZE);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + 1 + NONCE_SIZE, &sealed_size, bytes_of(secret), secret.size(),
                                             bytes_of(ad), ad.size(), nullptr, out + 1, key.data());
  return base64_encode(block);
}

std::string unprotect(const std::string& token, KeyStore& keys) {
  if (!config_text::is_ascii(token)) throw Error("Le mot de passe protege contient des caracteres non ASCII");
  const std::string block = base64_decode(token);
  if (block.size() < 1 + NONCE_SIZE + TAG_SIZE || static_cast<unsigned char>(block[0]) != BLOCK_VERSION) {
    throw Error("Le mot de passe protege est endommage");
  }
  const std::vector<SecretKey> candidates = keys.opening_keys();
  if (candidates.empty()) {
    throw Error(with_keyring_hint(
        "Aucune cle de protection n'existe pour cet utilisateur: le mot de passe protege ne peut pas etre ouvert", keys));
  }
  const std::string ad = associated_data();
  const auto* in = bytes_of(block);
  const size_t sealed_size = block.size() - 1 - NONCE_SIZE;
  std::string secret(sealed_size - TAG_SIZE, '\0');
  for (const SecretKey& key : candidates) {
    unsigned long long opened_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(secret.data()), &opened_size,
                                                   nullptr, in + 1 + NONCE_SIZE, sealed_size, bytes_of(ad),
                                                   ad.size(), in + 1, key.data()) == 0) {
      if (!config_text::is_valid_utf8(secret)) {
        sodium_memzero(secret.data(), secret.size());
        throw Error("Le mot de passe dechiffre n'est pas un texte UTF-8 valide");
      }
      return secret;
    }
  }
  throw Error(with_keyring_hint(
      "Le mot de passe protege ne s'ouvre pas: bloc endommage, ou protege par un autre utilisateur ou sur une "
      "autre machine",
      keys));
}

std::string protect(const std::string& secret) {
  KeyStore keys = KeyStore::for_current_user();
  return protect(secret, keys);
}

std::string unprotect(const std::string& token) {
  KeyStore keys = KeyStore::for_current_user();
  return unprotect(token, keys);
}

}  // namespace veltrano
