// The protection key in a real Secret Service. Skipped when none answers; the check
// scripts/checks/10-secret-service runs these tests against gnome-keyring in a private D-Bus session and
// sets VELTRANO_EXPECT_SECRET_SERVICE ("unlocked" or "no-collection"), which turns a skip into a failure.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <random>
#include <string>

#include "common/error.h"
#include "config/protection.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace veltrano {
namespace {

using testing_config::TempFolder;

std::string expected_service() {
  const char* v = std::getenv("VELTRANO_EXPECT_SECRET_SERVICE");
  return v == nullptr ? "" : v;
}

#define SKIP_UNLESS_EXPECTED(condition, why)                                               \
  do {                                                                                     \
    if (!(condition)) {                                                                    \
      if (!expected_service().empty()) FAIL() << "expected a Secret Service: " << (why);   \
      GTEST_SKIP() << "no usable Secret Service: " << (why);                               \
    }                                                                                      \
  } while (false)

// Removes the entries a test made; the schema matches the one of the key store by name.
void forget_scope(const std::string& scope) {
  SecretSchema schema{};
  schema.name = "org.veltrano.ProtectionKey";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0].name = "scope";
  schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
  GError* error = nullptr;
  secret_password_clear_sync(&schema, nullptr, &error, "scope", scope.c_str(), static_cast<char*>(nullptr));
  if (error != nullptr) g_error_free(error);
}

SecretService* service() {
  GError* error = nullptr;
  SecretService* found = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return found;
}

size_t collection_count() {
  SecretService* found = service();
  if (found == nullptr) return 0;
  GError* error = nullptr;
  secret_service_load_collections_sync(found, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  GList* collections = secret_service_get_collections(found);
  size_t count = 0;
  for (GList* at = collections; at != nullptr; at = at->next) {
    // The daemon's own "session" collection lives in memory and is no keyring.
    const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(at->data));
    if (std::string(path).find("/collection/session") == std::string::npos) ++count;
  }
  g_list_free_full(collections, g_object_unref);
  g_object_unref(found);
  return count;
}

// Locks (true) or tells whether the default collection is locked; neither ever prompts.
bool default_collection_locked(bool lock) {
  SecretService* found = service();
  if (found == nullptr) return false;
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(found, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  bool locked = false;
  if (collection != nullptr) {
    if (lock) {
      GList* objects = g_list_append(nullptr, collection);
      secret_service_lock_sync(found, objects, nullptr, nullptr, nullptr);
      g_list_free(objects);
      secret_collection_refresh(collection);
    }
    g_object_unref(collection);
    SecretCollection* again =
        secret_collection_for_alias_sync(found, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    if (again != nullptr) {
      locked = secret_collection_get_locked(again);
      g_object_unref(again);
    }
  }
  g_object_unref(found);
  return locked;
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (touched_service_) {
      forget_scope(scope_);
      forget_scope(scope_ + "-other");
    }
  }
  KeyStore at(const char* file, const std::string& scope) {
    touched_service_ = touched_service_ || !scope.empty();
    return KeyStore(KeyStore::Location{temp_.path() / file, scope});
  }
  fs::path path(const char* file) const { return temp_.path() / file; }

  TempFolder temp_;
  std::string scope_ = "test-" + std::to_string(std::random_device{}());
  bool touched_service_ = false;
};

TEST_F(SecretServiceTest, KeyIsKeptInTheServiceNotInAFile) {
  KeyStore keys = at("a.key", scope_);
  const std::string token = protect("Mot de passe \xc3\xa9", keys);
  SKIP_UNLESS_EXPECTED(keys.last_source() == KeySource::secret_service, keys.secret_service_error());
  EXPECT_TRUE(keys.secret_service_error().empty());
  EXPECT_FALSE(fs::exists(path("a.key")));

  // Another program of the user finds the key in the service, whatever its key file path.
  KeyStore later = at("b.key", scope_);
  EXPECT_EQ(unprotect(token, later), "Mot de passe \xc3\xa9");
  EXPECT_EQ(later.last_source(), KeySource::secret_service);
  EXPECT_FALSE(fs::exists(path("b.key")));

  // Another entry holds another key.
  KeyStore stranger = at("c.key", scope_ + "-other");
  protect("x", stranger);
  EXPECT_EQ(stranger.last_source(), KeySource::secret_service);
  EXPECT_THROW(unprotect(token, stranger), Error);
}

TEST_F(SecretServiceTest, KeyFileMadeWithoutServiceStaysInUse) {
  // First run without a service: the key went to the file.
  KeyStore before = at("k.key", "");
  const std::string old_token = protect("ancien", before);
  ASSERT_EQ(before.last_source(), KeySource::key_file);

  // The service shows up later: passwords sealed earlier still open, and new ones use the same key.
  KeyStore now = at("k.key", scope_);
  const std::string new_token = protect("nouveau", now);
  SKIP_UNLESS_EXPECTED(now.secret_service_error().empty(), now.secret_service_error());
  EXPECT_EQ(now.last_source(), KeySource::key_file);
  EXPECT_EQ(unprotect(old_token, now), "ancien");
  EXPECT_EQ(unprotect(new_token, before), "nouveau");
}

TEST_F(SecretServiceTest, BlocksOfAnOlderKeyFileOpenBesideTheServiceKey) {
  KeyStore service = at("s.key", scope_);
  protect("x", service);
  SKIP_UNLESS_EXPECTED(service.last_source() == KeySource::secret_service, service.secret_service_error());

  KeyStore file_alone = at("f.key", "");
  const std::string file_token = protect("du fichier", file_alone);
  KeyStore both = at("f.key", scope_);
  EXPECT_EQ(unprotect(file_token, both), "du fichier");
  const std::string service_token = protect("du trousseau", both);
  EXPECT_EQ(both.last_source(), KeySource::secret_service);
  EXPECT_EQ(unprotect(service_token, service), "du trousseau");
}

// A service that answers but has no collection to keep the key in: the key goes to the key file, and
// no collection is made (making one asks the user for a new keyring's password).
TEST_F(SecretServiceTest, WithoutUnlockedCollectionTheKeyGoesToTheKeyFile) {
  if (expected_service() != "no-collection") {
    GTEST_SKIP() << "needs a Secret Service without any collection (scripts/checks/10-secret-service)";
  }
  KeyStore keys = at("n.key", scope_);
  const std::string token = protect("Mot de passe", keys);
  EXPECT_EQ(keys.last_source(), KeySource::key_file);
  EXPECT_EQ(keys.secret_service_error(), "le trousseau n'a pas de collection par defaut");
  EXPECT_EQ(collection_count(), 0u) << "a collection was created";
  EXPECT_TRUE(fs::exists(path("n.key")));
  KeyStore again = at("n.key", scope_);
  EXPECT_EQ(unprotect(token, again), "Mot de passe");
}

// A key kept in a collection that is locked now: the store neither unlocks it nor prompts (unlocking
// asks the user in the keyring's own dialog, and the connect would wait on it); the key file serves,
// the collection stays locked, and the block sealed under the locked key waits for the user.
TEST_F(SecretServiceTest, LockedCollectionSendsTheKeyToTheKeyFileWithoutPrompting) {
  if (expected_service() != "locked") {
    GTEST_SKIP() << "needs a Secret Service whose collection the test may lock (scripts/checks/10-secret-service)";
  }
  KeyStore first = at("first.key", scope_);
  const std::string service_token = protect("du trousseau", first);
  ASSERT_EQ(first.last_source(), KeySource::secret_service) << first.secret_service_error();
  ASSERT_TRUE(default_collection_locked(true)) << "the collection could not be locked";

  KeyStore keys = at("l.key", scope_);
  const std::string token = protect("Mot de passe", keys);
  EXPECT_EQ(keys.last_source(), KeySource::key_file);
  // Whether the daemon shows a locked collection's items to a search or not, the reason says "locked".
  EXPECT_NE(keys.secret_service_error().find("verrouill"), std::string::npos) << keys.secret_service_error();
  EXPECT_TRUE(fs::exists(path("l.key")));
  EXPECT_EQ(unprotect(token, keys), "Mot de passe");
  try {
    unprotect(service_token, keys);
    ADD_FAILURE() << "a block sealed under the locked key opened";
  } catch (const Error& refused) {
    EXPECT_NE(std::string(refused.what()).find("deverrouillez-le"), std::string::npos) << refused.what();
  }
  EXPECT_TRUE(default_collection_locked(false)) << "the store unlocked the collection";
}

}  // namespace
}  // namespace veltrano
