#include "config/protection.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "scratch.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#endif

namespace fs = std::filesystem;

namespace veltrano {
namespace {

using testing_config::read_bytes;
using testing_config::ScopedEnv;
using testing_config::TempFolder;
using testing_config::write_bytes;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

class ProtectionTest : public ::testing::Test {
 protected:
  TempFolder temp;
  ScopedEnv key_file{"VELTRANO_KEY_FILE", (temp.path() / "protection.key").string()};
};

TEST_F(ProtectionTest, RoundTripKeepsAnyUtf8Text) {
  const std::string texts[] = {
      "",
      "motdepasse",
      "Mot de passe \xc3\xa9t\xc3\xa9 \xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      std::string("nul\0inside", 10),
      std::string(3000, 'x'),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string token = protect(text);
    EXPECT_EQ(unprotect(token), text);
    EXPECT_NE(protect(text), token) << "each protection is a fresh block";
    EXPECT_EQ(base64_encode(base64_decode(token)), token) << "the token is standard Base64";
    if (text.size() > 3) {
      EXPECT_EQ(token.find(text), std::string::npos);
      EXPECT_EQ(base64_decode(token).find(text), std::string::npos) << "the block does not hold the text in clear";
    }
  }
}

TEST_F(ProtectionTest, DamagedTokensFail) {
  const std::string token = protect("Mot de passe \xc3\xa9");
  const std::string block = base64_decode(token);
  std::vector<std::string> damaged;
  for (size_t at : {size_t{0}, size_t{1}, block.size() / 2, block.size() - 1}) {
    std::string b = block;
    b[at] = static_cast<char>(b[at] ^ 0x20);
    damaged.push_back(base64_encode(b));
  }
  damaged.push_back(base64_encode(block.substr(0, block.size() - 1)));
  damaged.push_back(base64_encode(block.substr(0, 8)));
  damaged.push_back("");
  for (const auto& bad : damaged) {
    SCOPED_TRACE(bad);
    const std::string message = error_of([&] { unprotect(bad); });
    EXPECT_NE(message, "<no error>");
#ifdef _WIN32
    EXPECT_NE(message.find("erreur Windows"), std::string::npos) << message;
#endif
  }
  EXPECT_EQ(error_of([&] { unprotect(token.substr(0, token.size() - 1)); }),
            "Texte Base64 invalide: remplissage incorrect");
  EXPECT_EQ(error_of([&] { unprotect(token + "\xc3\xa9"); }), "Le mot de passe protege contient des caracteres non ASCII");
  EXPECT_EQ(unprotect(token.substr(0, 4) + "\n" + token.substr(4)), "Mot de passe \xc3\xa9") << "line breaks are skipped";
}

TEST_F(ProtectionTest, TextThatIsNotUtf8IsRefused) {
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_EQ(error_of([&] { protect(bad); }), "Le mot de passe n'est pas un texte UTF-8 valide");
  }
}

#ifndef _WIN32

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

KeyStore file_only(const fs::path& key_file) { return KeyStore(KeyStore::Location{key_file, ""}); }

TEST_F(ProtectionTest, KeyFileIsMadeOnFirstProtectionForTheUserAlone) {
  const fs::path key_file = temp.path() / "data" / "veltrano" / "protection.key";
  KeyStore keys = file_only(key_file);
  KeyStore nowhere = file_only(temp.path() / "none");
  const std::string first = protect("x", keys);
  EXPECT_EQ(error_of([&] { unprotect(first, nowhere); }),
            "Aucune cle de protection n'existe pour cet utilisateur: le mot de passe protege ne peut pas etre ouvert");
  EXPECT_FALSE(fs::exists(temp.path() / "none")) << "opening never makes a key";

  ASSERT_TRUE(fs::exists(key_file));
  EXPECT_EQ(keys.last_source(), KeySource::key_file);
  EXPECT_EQ(fs::file_size(key_file), SecretKey::SIZE);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_file.parent_path().parent_path()), 0700u);

  // Another program of the same user reads the same key; the key file is not remade.
  const std::string key_bytes = read_bytes(key_file);
  KeyStore later = file_only(key_file);
  EXPECT_EQ(unprotect(protect("Mot de passe \xc3\xa9", keys), later), "Mot de passe \xc3\xa9");
  EXPECT_EQ(read_bytes(key_file), key_bytes);
}

TEST_F(ProtectionTest, BlockSealedUnderAnotherKeyFails) {
  KeyStore mine = file_only(temp.path() / "mine.key");
  KeyStore other = file_only(temp.path() / "other.key");
  protect("warm-up", other);
  EXPECT_EQ(error_of([&] { unprotect(protect("secret", mine), other); }),
            "Le mot de passe protege ne s'ouvre pas: bloc endommage, ou protege par un autre utilisateur ou sur une "
            "autre machine");
}

TEST_F(ProtectionTest, DamagedKeyFileIsReportedNotReplaced) {
  const fs::path key_file = temp.path() / "short.key";
  write_bytes(key_file, "too short");
  KeyStore keys = file_only(key_file);
  EXPECT_EQ(error_of([&] { protect("x", keys); }), "Le fichier de cle de protection est endommage");
  EXPECT_EQ(error_of([&] { unprotect(base64_encode(std::string(64, '\1')), keys); }),
            "Le fichier de cle de protection est endommage");
  EXPECT_EQ(read_bytes(key_file), "too short");
}

TEST(KeyStoreLocation, CurrentUserKeyLivesInTheDataFolder) {
  TempFolder temp;
  const std::string data = (temp.path() / "data").string();
  const std::string home = (temp.path() / "home").string();
  struct Case {
    std::optional<std::string> key_file;
    std::optional<std::string> data_home;
    fs::path expected;
    std::string scope;
  };
  const Case cases[] = {
      {(temp.path() / "k").string(), data, temp.path() / "k", ""},
      {std::nullopt, data, fs::path(data) / "veltrano" / "protection.key", "veltrano"},
      {std::nullopt, std::nullopt, fs::path(home) / ".local" / "share" / "veltrano" / "protection.key", "veltrano"},
      {"", "relative", fs::path(home) / ".local" / "share" / "veltrano" / "protection.key", "veltrano"},
  };
  ScopedEnv home_env("HOME", home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv k("VELTRANO_KEY_FILE", c.key_file);
    ScopedEnv d("XDG_DATA_HOME", c.data_home);
    const KeyStore keys = KeyStore::for_current_user();
    EXPECT_EQ(keys.location().key_file, c.expected);
    EXPECT_EQ(keys.location().secret_service_scope, c.scope);
  }
}

// Without a session bus the Secret Service is not asked at all, even with a display at hand (where GLib
// would start a bus of its own, and the bus a keyring daemon, both left running): the key goes to the
// key file. scripts/checks/10-secret-service runs this under a display and checks that no process the
// test started is left.
TEST_F(ProtectionTest, WithoutSessionBusTheKeyGoesToTheKeyFile) {
  // Unset, or "disabled:", which is how the program says there is none.
  for (const char* address : {static_cast<const char*>(nullptr), "disabled:"}) {
    SCOPED_TRACE(address == nullptr ? "unset" : address);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS",
                  address == nullptr ? std::nullopt : std::optional<std::string>(address));
    const fs::path key_file = temp.path() / (address == nullptr ? "unset" : "disabled") / "protection.key";
    KeyStore keys(KeyStore::Location{key_file, "test-no-bus"});
    const std::string token = protect("Mot de passe", keys);
    EXPECT_EQ(keys.last_source(), KeySource::key_file);
    EXPECT_TRUE(fs::exists(key_file));
#ifdef VELTRANO_HAVE_LIBSECRET
    EXPECT_EQ(keys.secret_service_error(), "pas de bus de session (DBUS_SESSION_BUS_ADDRESS)");
#endif
    KeyStore again(KeyStore::Location{key_file, "test-no-bus"});
    EXPECT_EQ(unprotect(token, again), "Mot de passe");
  }
}

#ifdef VELTRANO_HAVE_LIBSECRET
// A session bus that takes the connection and never answers (a stuck bus or daemon): the question ends
// at its deadline and the key goes to the key file, for sealing and for opening alike.
TEST_F(ProtectionTest, ASilentBusEndsAtTheDeadlineAndTheKeyGoesToTheKeyFile) {
  const fs::path socket_path = temp.path() / "bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string());

  const fs::path key_file = temp.path() / "silent" / "protection.key";
  KeyStore::Location location{key_file, "test-silent-bus"};
  location.secret_service_wait = std::chrono::milliseconds(200);
  KeyStore keys(location);
  const std::string token = protect("Mot de passe", keys);
  EXPECT_EQ(keys.last_source(), KeySource::key_file);
  EXPECT_EQ(keys.secret_service_error(), "le trousseau ne repond pas a temps");
  KeyStore again(location);
  EXPECT_EQ(unprotect(token, again), "Mot de passe");
  EXPECT_EQ(again.last_source(), KeySource::key_file);
  ::close(listener);
}
#endif

#endif

}  // namespace
}  // namespace veltrano
