// The per-user key of the off-Windows protection: Secret Service first, key file second.
#include <sodium.h>

#include "common/base64.h"
#include "common/error.h"
#include "common/file_read.h"
#include "common/file_io.h"
#include "config/protection.h"

#ifdef VELTRANO_HAVE_LIBSECRET
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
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

// A GCancellable cancelled when the deadline passes: every libsecret call below takes it, so that each
// D-Bus call made for one question ends by the deadline at the latest. A service that hangs (a stuck
// daemon, a bus that never answers) must not hold the connect up.
class Deadline {
 public:
  explicit Deadline(std::chrono::steady_clock::duration limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock hold(mutex_);
      if (!finished_.wait_for(hold, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard hold(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread timer_;
};

std::string take_message(GError* error) {
  std::string message = error != nullptr && error->message != nullptr ? error->message : "erreur inconnue";
  if (error != nullptr) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) message = "le trousseau ne repond pas a temps";
    g_error_free(error);
  }
  return message;
}

// Owning handles of the GLib objects and lists met below.
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServiceHandle = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionHandle = std::unique_ptr<SecretCollection, ObjectUnref>;
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};
struct AttributesHandle {
  GHashTable* table;
  ~AttributesHandle() { g_hash_table_unref(table); }
};

// The user's Secret Service, reached only through a session bus the user already runs. Without
// DBUS_SESSION_BUS_ADDRESS, GLib would start a bus of its own (dbus-launch through the X display) and
// the bus would start a keyring daemon, both left running after the program ends: the key file then
// serves instead.
ServiceHandle connect_service(const Deadline& deadline, std::string& error_text) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // "disabled:" is how the program says there is none (app/session_bus.h).
  if (bus == nullptr || *bus == '\0' || std::string_view(bus).rfind("disabled:", 0) == 0) {
    error_text = "pas de bus de session (DBUS_SESSION_BUS_ADDRESS)";
    return nullptr;
  }
  GError* error = nullptr;
  // A session only carries secrets encrypted over the bus: opening it never prompts.
  ServiceHandle service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error));
  if (!service) error_text = take_message(error);
  return service;
}

struct ServiceAnswer {
  bool answered = false;  // the service could be asked; `key` empty means it holds none we may read
  bool locked = false;    // it holds a key, in a locked collection
  std::optional<SecretKey> key;
  std::string error;
};

SecretKey key_of(const char* stored) {
  std::string bytes;
  WipeOnExit wipe{bytes};
  try {
    bytes = base64_decode(stored);
  } catch (const Error&) {
    bytes.clear();
  }
  if (bytes.size() != SecretKey::SIZE) throw Error("La cle de protection gardee par le trousseau est endommagee");
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.data());
  return key;
}

// The key kept under `scope`, read without unlocking anything: a locked item is reported, not opened,
// since unlocking asks the user in a dialog of the keyring's own.
ServiceAnswer service_lookup(const std::string& scope, std::chrono::milliseconds wait) {
  ServiceAnswer answer;
  const Deadline deadline(wait);
  const ServiceHandle service = connect_service(deadline, answer.error);
  if (!service) return answer;
  const AttributesHandle attributes{
      secret_attributes_build(key_schema(), "scope", scope.c_str(), static_cast<char*>(nullptr))};
  GError* error = nullptr;
  ItemList found;
  found.items = secret_service_search_sync(service.get(), key_schema(), attributes.table,
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                           deadline.cancellable(), &error);
  if (error != nullptr) {
    answer.error = take_message(error);
    return answer;
  }
  answer.answered = true;
  for (GList* at = found.items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (secret_item_get_locked(item)) {
      answer.locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    const char* text = secret_value_get_text(value);
    try {
      if (text == nullptr) throw Error("La cle de protection gardee par le trousseau est endommagee");
      answer.key = key_of(text);
    } catch (...) {
      secret_value_unref(value);
      throw;
    }
    secret_value_unref(value);
    return answer;
  }
  if (answer.locked) {
    answer.error = "le trousseau qui garde la cle est verrouille";
    return answer;
  }
  // Some daemons hide a locked collection's items from a search: a locked default collection may still
  // hold the key.
  const CollectionHandle collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, deadline.cancellable(),
                                                                     nullptr));
  if (collection && secret_collection_get_locked(collection.get())) {
    answer.locked = true;
    answer.error = "la collection par defaut du trousseau est verrouillee";
  }
  return answer;
}

// Keeps `key` in the user's default collection when it exists and is unlocked; never creates a
// collection nor unlocks one (both ask the user in the keyring's own dialog).
bool service_store(const std::string& scope, const SecretKey& key, std::chrono::milliseconds wait,
                   std::string& error_text) {
  const Deadline deadline(wait);
  const ServiceHandle service = connect_service(deadline, error_text);
  if (!service) return false;
  GError* error = nullptr;
  const CollectionHandle collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, deadline.cancellable(),
                                                                     &error));
  if (error != nullptr) {
    error_text = take_message(error);
    return false;
  }
  if (!collection) {
    error_text = "le trousseau n'a pas de collection par defaut";
    return false;
  }
  if (secret_collection_get_locked(collection.get())) {
    error_text = "la collection par defaut du trousseau est verrouillee";
    return false;
  }
  std::string text = base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), SecretKey::SIZE));
  WipeOnExit wipe{text};
  const AttributesHandle attributes{
      secret_attributes_build(key_schema(), "scope", scope.c_str(), static_cast<char*>(nullptr))};
  SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
  SecretItem* item = secret_item_create_sync(collection.get(), key_schema(), attributes.table,
                                             "Veltrano AI Trading: cle de protection du mot de passe", value,
                                             SECRET_ITEM_CREATE_REPLACE, deadline.cancellable(), &error);
  secret_value_unref(value);
  if (item == nullptr) {
    error_text = take_message(error);
    return false;
  }
  g_object_unref(item);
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
    ServiceAnswer answer = service_lookup(location_.secret_service_scope, location_.secret_service_wait);
    if (answer.key) {
      last_source_ = KeySource::secret_service;
      return *answer.key;
    }
    if (!answer.answered || answer.locked) {
      secret_service_error_ = answer.error;
    } else if (!files::exists(location_.key_file, KEY_FILE_LABEL)) {
      SecretKey key = random_key();
      if (service_store(location_.secret_service_scope, key, location_.secret_service_wait, secret_service_error_)) {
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
    ServiceAnswer answer = service_lookup(location_.secret_service_scope, location_.secret_service_wait);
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
