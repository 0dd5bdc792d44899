// The token file is created once, through create_file_once, so two programs starting together (Veltrano
// and the link peer) agree on one token; a file that exists but is damaged stops the link instead of
// being replaced, since replacing it would silently unpair the Expert Advisor the user set up.
#include "terminal_link/pairing.h"

#include <stdexcept>

#include "common/crypto.h"
#include "common/error.h"
#include "config/config_store.h"
#include "common/file_io.h"

namespace veltrano::link {

namespace {

constexpr const char* kLabel = "le jeton d'appairage du lien terminal";

std::string token_of(const std::string& content, const std::filesystem::path& file) {
  std::string text = content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!is_hex(text, kTokenHexDigits)) {
    throw Error("Jeton d'appairage endommage dans " + file.string() +
                ": supprimez le fichier pour en creer un nouveau, puis saisissez-le dans l'Expert Advisor");
  }
  return text;
}

}  // namespace

std::filesystem::path default_token_path() { return ConfigStore().folder() / kTokenFileName; }

std::string load_token(const std::filesystem::path& file) {
  if (!files::exists(file, kLabel)) {
    throw Error("Aucun jeton d'appairage dans " + file.string() + ": lancez d'abord Veltrano avec VELTRANO_MT5_TERMINAL=link");
  }
  // The token with its line feed, and room for a carriage return an editor may have added.
  return token_of(files::read_file(file, kLabel, 64), file);
}

std::string load_or_create_token(const std::filesystem::path& file) {
  if (!files::exists(file, kLabel)) {
    files::create_folder(file.parent_path(), kLabel);
#ifndef _WIN32
    files::create_file_once(file, crypto::random_hex(kTokenHexDigits / 2) + "\n", kLabel);
#else
    files::replace_file(file, file.string() + ".tmp", crypto::random_hex(kTokenHexDigits / 2) + "\n", kLabel);
#endif
  }
  return load_token(file);
}

std::string random_nonce() { return crypto::random_hex(kNonceHexDigits / 2); }

std::string hmac_sha256_hex(std::string_view token, std::string_view message) {
  const crypto::Sha256Mac mac = crypto::hmac_sha256(token, message);
  return crypto::to_hex(mac);
}

std::string veltrano_proof(std::string_view token, std::string_view expert_nonce, std::string_view veltrano_nonce) {
  return hmac_sha256_hex(token, "veltrano:" + std::string(expert_nonce) + ":" + std::string(veltrano_nonce));
}

std::string expert_proof(std::string_view token, std::string_view veltrano_nonce, std::string_view expert_nonce) {
  return hmac_sha256_hex(token, "expert:" + std::string(veltrano_nonce) + ":" + std::string(expert_nonce));
}

bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool proofs_equal(std::string_view expected, std::string_view given) {
  return crypto::equal_constant_time(expected, given);
}

}  // namespace veltrano::link
