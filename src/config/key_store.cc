// The per-user key of the off-Windows protection: Secret Service first, key file second.
#include <sodium.h>

#include "common/base64.h"
#include "common/error.h"
#include "common/file_read.h"
#include "common/file_io.h"
#include "config/protection.h"

#ifdef VELTRANO_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace fs = std::filesystem;

namespace veltrano {

namespace {

constexpr const char* KEY_FILE_LABEL = "le fichier de cle de protection";
constexpr const char* KEY_FOLDER_LABEL = "de la cle de protection";

void start_sodium() {
  static const int started = sodium_init();
  if (started < 0) throw Error("La bibliotheque de chiffrement n'a pas pu demarrer");
}

SecretKey random_key() {
  start_sodium();
  SecretKey key;
  randombytes_buf(key.data(), SecretKey::SIZE);
  return key;
}

// Wipes a buffer that held key bytes before it is released.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

#ifdef VELTRANO_HAVE_LIBSECRET

const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.veltrano.ProtectionKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "scope";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct ServiceAnswer {
  bool answered = false;  // the service could be asked; `key` empty means it holds no key yet
  std::optional<SecretKey> key;
  std::string error;
};

std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
  if (error != nullptr) g_error_free(error);
  return message;
}

ServiceAnswer service_lookup(const std::string& scope) {
  ServiceAnswer answer;
  GError* error = nullptr;
  gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "scope", scope.c_str(),
                                              static_cast<char*>(nullptr));
  if (error != nullptr) {
    if (stored != nullptr) secret_password_free(stored);
    answer.error = take_message(error);
    return answer;
  }
  answer.answered = true;
  if (stored == nullptr) return answer;
  std::string bytes;
  WipeOnExit wipe{bytes};
  try {
    bytes = base64_decode(stored);
  } catch (const Error&) {
    bytes.clear();
  }
  secret_password_free(stored);
  if (bytes.size() != SecretKey::SIZE) throw Error("La cle de protection gardee par le trousseau est endommagee");
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.data());
  answer.key = key;
  return answer;
}

bool service_store(const std::string& scope, const SecretKey& key, std::string& error_text) {
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), SecretKey::SIZE));
  WipeOnExit wipe{text};
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Veltrano AI Trading: cle de protection du mot de passe",
                                                     text.c_str(), nullptr, &error, "scope", scope.c_str(),
                                                     static_cast<char*>(nullptr));
  if (error != nullptr || !stored) {
    error_text = take_message(error);
    return false;
  }
  return true;
}

#endif

}  // namespace

SecretKey::SecretKey() = default;
SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}
SecretKey& SecretKey::operator=(const SecretKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

KeyStore::KeyStore(Location location) : location_(std::move(location)) {}

KeyStore KeyStore::for_current_user() {
  if (auto file = files::env_path("VELTRANO_KEY_FILE")) return KeyStore(Location{*file, ""});
  auto data_home = files::env_path("XDG_DATA_HOME");
  if (!data_home || !data_home->is_absolute()) data_home = files::home_folder() / ".local" / "share";
  return KeyStore(Location{*data_home / "veltrano" / "protection.key", "veltrano"});
}

std::optional<SecretKey> KeyStore::read_key_file() const {
  if (!files::exists(location_.key_file, KEY_FILE_LABEL)) return std::nullopt;
  std::string bytes = files::read_file(location_.key_file, KEY_FILE_LABEL, 64 * kKiB);
  WipeOnExit wipe{bytes};
  if (bytes.size() != SecretKey::SIZE) throw Error("Le fichier de cle de protection est endommage");
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.data());
  return key;
}

SecretKey KeyStore::key_file_key() {
  last_source_ = KeySource::key_file;
  if (auto key = read_key_file()) return *key;
  files::create_folder(location_.key_file.parent_path(), KEY_FOLDER_LABEL);
  SecretKey key = random_key();
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), SecretKey::SIZE);
  if (files::create_file_once(location_.key_file, bytes, KEY_FILE_LABEL)) return key;
  // Another program made the file first: its key is the one.
  if (auto theirs = read_key_file()) return *theirs;
  throw Error("Le fichier de cle de protection a disparu pendant sa creation");
}

SecretKey KeyStore::sealing_key() {
  secret_service_error_.clear();
  if (!location_.secret_service_scope.empty()) {
#ifdef VELTRANO_HAVE_LIBSECRET
    ServiceAnswer answer = service_lookup(location_.secret_service_scope);
    if (answer.key) {
      last_source_ = KeySource::secret_service;
      return *answer.key;
    }
    if (!answer.answered) {
      secret_service_error_ = answer.error;
    } else if (!files::exists(location_.key_file, KEY_FILE_LABEL)) {
      SecretKey key = random_key();
      if (service_store(location_.secret_service_scope, key, secret_service_error_)) {
        last_source_ = KeySource::secret_service;
        return key;
      }
    }
#else
    secret_service_error_ = "Secret Service non pris en charge par cette version";
#endif
  }
  return key_file_key();
}

std::vector<SecretKey> KeyStore::opening_keys() {
  std::vector<SecretKey> keys;
  secret_service_error_.clear();
#ifdef VELTRANO_HAVE_LIBSECRET
  if (!location_.secret_service_scope.empty()) {
    ServiceAnswer answer = service_lookup(location_.secret_service_scope);
    if (answer.key) {
      keys.push_back(*answer.key);
      last_source_ = KeySource::secret_service;
    }
    secret_service_error_ = answer.error;
  }
#endif
  if (auto key = read_key_file()) {
    if (keys.empty()) last_source_ = KeySource::key_file;
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace veltrano
