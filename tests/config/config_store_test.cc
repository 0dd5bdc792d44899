#include "config/config_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/error.h"
#include "config/protection.h"
#include "config/settings_lock.h"
#include "scratch.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#endif

namespace fs = std::filesystem;

namespace veltrano {
namespace {

using testing_config::read_bytes;
using testing_config::ScopedEnv;
using testing_config::TempFolder;
using testing_config::write_bytes;

#ifdef _WIN32
constexpr const char* NL = "\r\n";
#else
constexpr const char* NL = "\n";
#endif

std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) {
    if (!out.empty()) out += NL;
    out += p;
  }
  return out;
}

BrokerConfigFields account() {
  BrokerConfigFields f;
  f.platform = "MT5";
  f.broker = "Deriv";
  f.server = "Deriv-Demo";
  f.login = 40123456;
  return f;
}

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

class ConfigStoreTest : public ::testing::Test {
 protected:
  TempFolder temp;
  // The per-user protection key stays in the test's folder, never in the real home.
  ScopedEnv key_file{"VELTRANO_KEY_FILE", (temp.path() / "keys" / "protection.key").string()};
  fs::path folder = temp.path() / "settings" / "VELTRANO-AI-TRADING";
  ConfigStore store{folder};
};

TEST_F(ConfigStoreTest, BrokerJsonLayoutIsExact) {
  BrokerConfigFields f;
  f.platform = "MT4";
  f.broker = "Courtier \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // e acute, euro sign, emoji
  f.server = "Srv \"Live\" \\ 1\n\t\x01\x7f/";
  f.login = 12345678;
  f.terminal_path = "C:\\Program Files\\MT5\\terminal64.exe";
  f.account_mode = "r\xc3\xa9" "el";
  f.max_risk_percent = 0.1;
  f.daily_loss_percent = 2.0;
  f.max_auto_positions = 3;
  f.max_auto_positions_per_symbol = 2;
  f.max_daily_auto_trades = 20;
  f.auto_cooldown_minutes = 60;
  f.max_auto_volume = 1e16;
  f.break_even_r = 1.57e22;
  f.max_consecutive_losses = 5;
  store.update_config(BrokerConfig(f));
  EXPECT_EQ(read_bytes(store.config_path()),
            lines({"{",
                   R"(  "platform": "MT4",)",
                   R"(  "broker": "Courtier \u00e9\u20ac\ud83d\ude00",)",
                   R"(  "server": "Srv \"Live\" \\ 1\n\t\u0001\u007f/",)",
                   R"(  "login": 12345678,)",
                   R"(  "terminal_path": "C:\\Program Files\\MT5\\terminal64.exe",)",
                   R"(  "account_mode": "r\u00e9el",)",
                   R"(  "max_risk_percent": 0.1,)",
                   R"(  "daily_loss_percent": 2.0,)",
                   R"(  "max_auto_positions": 3,)",
                   R"(  "max_auto_positions_per_symbol": 2,)",
                   R"(  "max_daily_auto_trades": 20,)",
                   R"(  "auto_cooldown_minutes": 60,)",
                   R"(  "max_auto_volume": 1e+16,)",
                   R"(  "break_even_r": 1.57e+22,)",
                   R"(  "max_consecutive_losses": 5)",
                   "}"}));
  EXPECT_FALSE(fs::exists(folder / "broker.tmp"));
}

TEST_F(ConfigStoreTest, SaveThenLoadGivesTheRecordAndPassword) {
  BrokerConfigFields f = account();
  f.terminal_path = "/opt/mt5/terminal64.exe";
  f.max_auto_volume = 0.30000000000000004;
  f.max_consecutive_losses = 4;
  const std::string password = "Mot de passe \xc3\xa9t\xc3\xa9 \xf0\x9f\x94\x91";
  store.save(BrokerConfig(f), password);

  const auto loaded = ConfigStore(folder).load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->second, password);
  EXPECT_EQ(loaded->first.risk_settings(), BrokerConfig(f).risk_settings());
  EXPECT_EQ(loaded->first.terminal_path(), f.terminal_path);
  EXPECT_EQ(loaded->first.login(), f.login);

  // The password is only ever stored protected: one line of Base64, nowhere in the clear.
  const std::string token = read_bytes(store.credentials_path());
  EXPECT_EQ(token.find(password), std::string::npos);
  EXPECT_EQ(read_bytes(store.config_path()).find(password), std::string::npos);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(token.size() % 4, 0u);
  EXPECT_EQ(base64_encode(base64_decode(token)), token);
  EXPECT_FALSE(fs::exists(folder / "credentials.tmp"));
}

TEST_F(ConfigStoreTest, LoadIsAbsentUnlessBothFilesExist) {
  EXPECT_FALSE(store.load().has_value());
  store.update_config(BrokerConfig(account()));
  EXPECT_FALSE(store.load().has_value()) << "broker.json without credentials.dat";
  fs::remove(store.config_path());
  write_bytes(store.credentials_path(), protect("pw"));
  EXPECT_FALSE(store.load().has_value()) << "credentials.dat without broker.json";
}

TEST_F(ConfigStoreTest, LoadFillsDefaultsForAbsentKeys) {
  store.save(BrokerConfig(account()), "pw");
  write_bytes(store.config_path(), R"({"broker": "B", "server": "S", "login": 7})");
  const auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  const BrokerConfig& c = loaded->first;
  EXPECT_EQ(c.platform(), "MT5");
  EXPECT_EQ(c.broker(), "B");
  EXPECT_EQ(c.server(), "S");
  EXPECT_EQ(c.login(), 7);
  EXPECT_EQ(c.terminal_path(), "");
  EXPECT_EQ(c.account_mode(), "demo");
  EXPECT_EQ(c.risk_settings(), BrokerConfig(BrokerConfigFields{}).risk_settings());
  EXPECT_EQ(loaded->second, "pw");

  // Values are taken as stored, with no range test, and an integer in a floating field is a number.
  write_bytes(store.config_path(),
              R"({"platform": "MT4", "broker": "", "server": "", "login": -1, "max_risk_percent": 50,)"
              R"( "max_auto_positions": 99})");
  const auto raw = store.load();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->first.platform(), "MT4");
  EXPECT_EQ(raw->first.max_risk_percent(), 50.0);
  EXPECT_EQ(raw->first.max_auto_positions(), 99);
}

TEST_F(ConfigStoreTest, DamagedBrokerJsonIsReportedAndKept) {
  struct Case {
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"", "JSON invalide (octet 1)"},
      {"{\"broker\": \"B\",", "JSON invalide (octet 16)"},
      {"{\"broker\": \"B\"} {}", "JSON invalide (octet 17)"},
      {"{\"broker\": \"\xff\", \"server\": \"S\", \"login\": 1}", "JSON invalide (octet 13)"},
      {"{\"broker\": \"B\", \"server\": \"S\", \"login\": 1, \"max_risk_percent\": NaN}",
       "JSON invalide (octet 64)"},
      {"[\"broker\"]", "un objet JSON est attendu"},
      {"42", "un objet JSON est attendu"},
      {R"({"broker": "B", "server": "S", "login": 1, "password": "x"})", "cle inconnue \"password\""},
      {R"({"broker": "B", "server": "S", "login": 1, "\u00e9": 1})", "cle inconnue \"\\u00e9\""},
      {R"({"server": "S", "login": 1})", "la cle obligatoire broker manque"},
      {R"({"broker": "B", "login": 1})", "la cle obligatoire server manque"},
      {R"({"broker": "B", "server": "S"})", "la cle obligatoire login manque"},
      {R"({"broker": "B", "server": "S", "login": "1"})", "la valeur de login doit etre un nombre entier"},
      {R"({"broker": "B", "server": "S", "login": 1.0})", "la valeur de login doit etre un nombre entier"},
      {R"({"broker": "B", "server": "S", "login": 18446744073709551615})", "la valeur de login est trop grande"},
      {R"({"broker": "B", "server": null, "login": 1})", "la valeur de server doit etre un texte"},
      {R"({"broker": "B", "server": "S", "login": 1, "platform": 5})", "la valeur de platform doit etre un texte"},
      {R"({"broker": "B", "server": "S", "login": 1, "max_auto_positions": 1.5})",
       "la valeur de max_auto_positions doit etre un nombre entier"},
      {R"({"broker": "B", "server": "S", "login": 1, "max_risk_percent": "1.0"})",
       "la valeur de max_risk_percent doit etre un nombre"},
      {R"({"broker": "B", "server": "S", "login": 1, "break_even_r": true})",
       "la valeur de break_even_r doit etre un nombre"},
  };
  store.save(BrokerConfig(account()), "pw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_bytes(store.config_path(), c.content);
    EXPECT_EQ(error_of([&] { store.load(); }), std::string("Le fichier broker.json est endommage: ") + c.message);
    EXPECT_EQ(read_bytes(store.config_path()), c.content) << "a damaged file is never replaced";
  }
  // Nesting deep enough to overflow the stack of a recursive copy is refused before any value exists.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');  // under the size cap
  write_bytes(store.config_path(), deep);
  EXPECT_EQ(error_of([&] { store.load(); }),
            "Le fichier broker.json est endommage: JSON trop imbrique: plus de 64 niveaux de tableaux ou d'objets");
}

#ifndef _WIN32
// Only regular files of at most 64 Kio are read: a link to a device, a FIFO or a huge file is refused at
// once with the file's name, and nothing is replaced.
TEST_F(ConfigStoreTest, SettingsFilesAreCappedAndRegular) {
  store.save(BrokerConfig(account()), "pw");
  const std::string token = read_bytes(store.credentials_path());
  const std::string record = read_bytes(store.config_path());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> lay;
    const char* reason;
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const fs::path& p) { fs::remove(p); fs::create_symlink("/dev/zero", p); },
       "ce n'est pas un fichier ordinaire"},
      {"FIFO", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "ce n'est pas un fichier ordinaire"},
      {"one byte over 64 Kio", [](const fs::path& p) { write_bytes(p, std::string(64 * 1024 + 1, ' ')); },
       "fichier trop gros (plus de 64 Kio)"},
  };
  for (const char* name : {"broker.json", "credentials.dat"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      const fs::path path = folder / name;
      c.lay(path);
      EXPECT_EQ(error_of([&] { store.load(); }), std::string("Impossible de lire ") + name + ": " + c.reason);
      fs::remove(path);
      write_bytes(path, std::string(name) == "broker.json" ? record : token);
    }
  }
  // 64 Kio exactly is still read (blanks around the record are valid JSON).
  write_bytes(store.config_path(), record + std::string(64 * 1024 - record.size(), ' '));
  EXPECT_EQ(store.load()->second, "pw");
  // The folder's lock file is never followed nor opened as a pipe: the operation is refused, with the
  // stored pair untouched.
  for (const Case& c : {cases[0], cases[1]}) {
    SCOPED_TRACE(std::string("settings.lock: ") + c.what);
    c.lay(folder / "settings.lock");
    const std::string refusal = "Impossible de verrouiller le dossier des reglages: settings.lock n'est pas un fichier ordinaire";
    EXPECT_EQ(error_of([&] { store.load(); }), refusal);
    EXPECT_EQ(error_of([&] { store.save(BrokerConfig(account()), "autre"); }), refusal);
    fs::remove(folder / "settings.lock");
    EXPECT_EQ(store.load()->second, "pw");
  }
}
#endif

TEST_F(ConfigStoreTest, DamagedCredentialsAreReported) {
  store.save(BrokerConfig(account()), "pw");
  const std::string token = read_bytes(store.credentials_path());
  std::string flipped = base64_decode(token);
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  struct Case {
    const char* why;
    std::string content;
    const char* message;  // start of the message
  };
  const Case cases[] = {
      {"non-ASCII byte", token + "\xc3\xa9", "Le fichier credentials.dat est endommage: octets non ASCII"},
      {"not Base64", "Zm9vY", "Texte Base64 invalide"},
      {"tampered block", base64_encode(flipped), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_bytes(store.credentials_path(), c.content);
    const std::string message = error_of([&] { store.load(); });
    EXPECT_NE(message, "<no error>");
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(message.find("pw"), std::string::npos);
  }
  // A trailing line break, as an editor would add, is outside the alphabet and skipped.
  write_bytes(store.credentials_path(), token + "\n");
  EXPECT_EQ(store.load()->second, "pw");
}

TEST_F(ConfigStoreTest, FailedWritesLeaveTheStoredFilesAsTheyWere) {
  store.save(BrokerConfig(account()), "first");
  const std::string config_before = read_bytes(store.config_path());
  const std::string token_before = read_bytes(store.credentials_path());
  BrokerConfigFields changed = account();
  changed.broker = "Autre";

  // broker.tmp cannot be written (a folder holds its name).
  fs::create_directories(folder / "broker.tmp" / "inside");
  EXPECT_EQ(error_of([&] { store.update_config(BrokerConfig(changed)); }).rfind("Impossible d'ecrire broker.json: ", 0),
            0u);
  EXPECT_EQ(read_bytes(store.config_path()), config_before);
  fs::remove_all(folder / "broker.tmp");

  // Values that broker.json cannot hold are refused before anything is written.
  BrokerConfigFields not_finite = account();
  not_finite.break_even_r = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_of([&] { store.update_config(BrokerConfig(not_finite)); }),
            "Impossible d'ecrire broker.json: break_even_r n'est pas un nombre fini");
  BrokerConfigFields bad_text = account();
  bad_text.server = "\xc3";
  EXPECT_EQ(error_of([&] { store.update_config(BrokerConfig(bad_text)); }),
            "Impossible d'ecrire broker.json: server n'est pas un texte UTF-8 valide");
  EXPECT_EQ(read_bytes(store.config_path()), config_before);

  // A refused protection leaves the pair as it was: neither file changes.
  EXPECT_EQ(error_of([&] { store.save(BrokerConfig(changed), "\xff"); }),
            "Le mot de passe n'est pas un texte UTF-8 valide");
  EXPECT_EQ(read_bytes(store.config_path()), config_before);
  EXPECT_EQ(read_bytes(store.credentials_path()), token_before);

  // A failed write of either staged file keeps the stored pair whole and leaves nothing staged.
  for (const char* staged : {"broker.tmp", "credentials.tmp"}) {
    SCOPED_TRACE(staged);
    fs::create_directories(folder / staged / "inside");
    EXPECT_EQ(error_of([&] { store.save(BrokerConfig(changed), "second"); }).rfind("Impossible d'ecrire ", 0), 0u);
    EXPECT_EQ(read_bytes(store.config_path()), config_before);
    EXPECT_EQ(read_bytes(store.credentials_path()), token_before);
    fs::remove_all(folder / staged);
    EXPECT_FALSE(fs::exists(folder / "broker.tmp"));
    EXPECT_FALSE(fs::exists(folder / "credentials.tmp"));
    EXPECT_FALSE(fs::exists(folder / "credentials.commit"));
  }

  // A left-over temporary file is simply overwritten by the next write.
  write_bytes(folder / "broker.tmp", "left over");
  store.save(BrokerConfig(account()), "second");
  EXPECT_EQ(store.load()->second, "second");
  EXPECT_FALSE(fs::exists(folder / "broker.tmp"));
}

// A crash at each step of a save, laid out as the files it leaves: the next load holds one whole pair.
TEST_F(ConfigStoreTest, InterruptedSaveLeavesTheOldPairOrTheNewOne) {
  BrokerConfigFields old_fields = account();
  BrokerConfigFields new_fields = account();
  new_fields.login = 777;
  store.save(BrokerConfig(new_fields), "new");
  const std::string new_json = read_bytes(store.config_path());
  const std::string new_token = read_bytes(store.credentials_path());
  store.save(BrokerConfig(old_fields), "old");
  const std::string old_json = read_bytes(store.config_path());
  const std::string old_token = read_bytes(store.credentials_path());

  struct Staged {
    const char* name;
    std::string content;
  };
  struct Case {
    const char* moment;
    std::vector<Staged> files;  // written over the old pair
    bool new_pair;
  };
  const Case cases[] = {
      {"broker.tmp half written", {{"broker.tmp", new_json.substr(0, 20)}}, false},
      {"both staged, not committed", {{"broker.tmp", new_json}, {"credentials.tmp", new_token}}, false},
      {"committed", {{"broker.tmp", new_json}, {"credentials.commit", new_token}}, true},
      {"broker.json replaced", {{"broker.json", new_json}, {"credentials.commit", new_token}}, true},
      {"both replaced", {{"broker.json", new_json}, {"credentials.dat", new_token}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    write_bytes(store.config_path(), old_json);
    write_bytes(store.credentials_path(), old_token);
    for (const Staged& f : c.files) write_bytes(folder / f.name, f.content);
    const auto loaded = ConfigStore(folder).load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first.login(), c.new_pair ? 777 : old_fields.login);
    EXPECT_EQ(loaded->second, c.new_pair ? "new" : "old");
    EXPECT_EQ(read_bytes(store.config_path()), c.new_pair ? new_json : old_json);
    // Leftovers are cleaned by that load.
    for (const char* leftover : {"broker.tmp", "credentials.tmp", "credentials.commit"}) {
      EXPECT_FALSE(fs::exists(folder / leftover)) << leftover;
    }
  }

  // A disconnect that forgets the account while a committed save is unfinished forgets it for good.
  write_bytes(folder / "broker.tmp", new_json);
  write_bytes(folder / "credentials.commit", new_token);
  store.clear();
  EXPECT_FALSE(ConfigStore(folder).load().has_value());
}

#ifndef _WIN32
// kill -9 at random moments of saves that alternate between two accounts: every load finds a login with
// its own password.
TEST_F(ConfigStoreTest, KilledSavesNeverMixTwoAccounts) {
  const auto fields_of = [](int which) {
    BrokerConfigFields f = account();
    f.login = 1000 + which;
    return f;
  };
  const auto password_of = [](int64_t login) { return "mot de passe " + std::to_string(login); };
  store.save(BrokerConfig(fields_of(0)), password_of(1000));
  std::mt19937 random(12345);
  constexpr int kKills = 40;
  int mixed = 0;
  for (int kill_round = 0; kill_round < kKills; ++kill_round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ConfigStore writer(folder);
      for (int i = 0; i < 100000; ++i) {
        const int which = (i + kill_round) % 2;
        writer.save(BrokerConfig(fields_of(which)), password_of(1000 + which));
      }
      ::_exit(0);
    }
    ::usleep(200 + random() % 3000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto loaded = ConfigStore(folder).load();
    ASSERT_TRUE(loaded);
    if (loaded->second != password_of(loaded->first.login())) ++mixed;
    for (const char* leftover : {"broker.tmp", "credentials.tmp", "credentials.commit"}) {
      EXPECT_FALSE(fs::exists(folder / leftover)) << leftover;
    }
  }
  EXPECT_EQ(mixed, 0) << "of " << kKills << " kills";
}
#endif

// The program calls one store from several threads at once (the start-up's load, a connect's save,
// a settings update), and a second program may use the same folder. Every round starts a load, a save,
// an update and a load through a second store together; no operation may fail, and every load must
// give a pair that one save wrote together.
TEST_F(ConfigStoreTest, ConcurrentLoadSaveAndUpdateKeepThePairWhole) {
  ConfigStore other(folder);  // another object on the same folder: excluded by the lock file alone
  const auto saved = [](int n) {
    BrokerConfigFields f = account();
    f.broker = "save " + std::to_string(n);
    return BrokerConfig(f);
  };
  const auto updated = [](int n) {
    BrokerConfigFields f = account();
    f.broker = "update " + std::to_string(n);
    f.max_risk_percent = 0.5;
    return BrokerConfig(f);
  };
  const auto password_of = [](int n) { return "mot de passe " + std::to_string(n); };
  store.save(saved(0), password_of(0));

  std::vector<std::string> faults;
  std::mutex faults_mutex;
  const auto note = [&](const std::string& fault) {
    std::lock_guard guard(faults_mutex);
    faults.push_back(fault);
  };
  // A record written by a save comes with that save's password; an updated record keeps the password
  // of whichever save came before it.
  const auto check = [&](const std::optional<std::pair<BrokerConfig, std::string>>& loaded) {
    if (!loaded) return note("load: nothing stored");
    const std::string& broker = loaded->first.broker();
    if (broker.rfind("save ", 0) == 0 && loaded->second != password_of(std::stoi(broker.substr(5)))) {
      note("load: " + broker + " with " + loaded->second);
    }
    if (loaded->second.rfind("mot de passe ", 0) != 0) note("load: password " + loaded->second);
  };
  const auto guarded = [&](const char* what, const std::function<void()>& action) {
    try {
      action();
    } catch (const std::exception& e) {
      note(std::string(what) + ": " + e.what());
    }
  };

  constexpr int kRounds = 150;
  for (int round = 1; round <= kRounds && faults.empty(); ++round) {
    std::promise<void> go;
    const std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    threads.emplace_back([&, start] {
      start.wait();
      guarded("save", [&] { store.save(saved(round), password_of(round)); });
    });
    threads.emplace_back([&, start] {
      start.wait();
      guarded("update", [&] { store.update_config(updated(round)); });
    });
    threads.emplace_back([&, start] {
      start.wait();
      guarded("load", [&] { check(store.load()); });
    });
    threads.emplace_back([&, start] {
      start.wait();
      guarded("other load", [&] { check(other.load()); });
    });
    go.set_value();
    for (std::thread& t : threads) t.join();
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
  for (const char* leftover : {"broker.tmp", "credentials.tmp", "credentials.commit"}) {
    EXPECT_FALSE(fs::exists(folder / leftover)) << leftover;
  }
  check(ConfigStore(folder).load());
}

// A program stopped while it holds the folder's lock never blocks another for ever: the wait is bounded
// and then refused with a message; once the lock is free it is taken at once.
TEST_F(ConfigStoreTest, FolderLockHeldElsewhereIsWaitedForThenRefused) {
  store.save(BrokerConfig(account()), "pw");
  {
    const SettingsLock held(folder);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(error_of([&] { SettingsLock(folder, std::chrono::milliseconds(20)); }),
              "Dossier des reglages occupe par un autre programme");
  }
  EXPECT_TRUE(SettingsLock(folder, std::chrono::milliseconds(0)).held());
  EXPECT_EQ(store.load()->second, "pw");
}

TEST_F(ConfigStoreTest, ClearForgetsBothFilesOnly) {
  store.clear();  // nothing stored: no error
  store.save(BrokerConfig(account()), "pw");
  write_bytes(folder / "broker.tmp", "left over");
  store.clear();
  EXPECT_FALSE(fs::exists(store.config_path()));
  EXPECT_FALSE(fs::exists(store.credentials_path()));
  EXPECT_TRUE(fs::exists(folder / "broker.tmp"));
  EXPECT_FALSE(store.load().has_value());

  // A file that cannot be removed stops the clearing there.
  store.save(BrokerConfig(account()), "pw");
  fs::remove(store.config_path());
  fs::create_directories(store.config_path() / "inside");
  EXPECT_EQ(error_of([&] { store.clear(); }).rfind("Impossible d'effacer broker.json: ", 0), 0u);
  EXPECT_TRUE(fs::exists(store.credentials_path()));
}

TEST(ConfigStoreFolder, DefaultFolderFollowsTheEnvironment) {
  TempFolder temp;
  const std::string appdata = (temp.path() / "Roaming").string();
  const std::string xdg = (temp.path() / "xdg").string();
  const std::string home = (temp.path() / "home").string();
  struct Case {
    std::optional<std::string> appdata;
    std::optional<std::string> xdg_config;
    fs::path expected;
  };
  std::vector<Case> cases = {
      {appdata, xdg, fs::path(appdata) / "VELTRANO-AI-TRADING"},
#ifndef _WIN32
      {std::nullopt, xdg, fs::path(xdg) / "VELTRANO-AI-TRADING"},
      {"", xdg, fs::path(xdg) / "VELTRANO-AI-TRADING"},
      {std::nullopt, std::nullopt, fs::path(home) / ".config" / "VELTRANO-AI-TRADING"},
      {std::nullopt, "relative/xdg", fs::path(home) / ".config" / "VELTRANO-AI-TRADING"},
#endif
  };
  ScopedEnv home_env("HOME", home);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv a("APPDATA", c.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config);
    const ConfigStore store;
    EXPECT_EQ(store.folder(), c.expected);
    EXPECT_EQ(store.config_path(), c.expected / "broker.json");
    EXPECT_EQ(store.credentials_path(), c.expected / "credentials.dat");
    EXPECT_FALSE(fs::exists(c.expected)) << "nothing is made before the first write";
  }
}

#ifndef _WIN32
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigStoreTest, FilesAreReadableByTheUserAlone) {
  const mode_t old_umask = ::umask(0);  // even a permissive umask gives no access to others
  store.save(BrokerConfig(account()), "pw");
  ::umask(old_umask);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(store.config_path()), 0600u);
  EXPECT_EQ(mode_of(store.credentials_path()), 0600u);

  // A left-over temporary file with a wider mode does not pass it on.
  write_bytes(folder / "broker.tmp", "left over");
  ::chmod((folder / "broker.tmp").c_str(), 0644);
  store.update_config(BrokerConfig(account()));
  EXPECT_EQ(mode_of(store.config_path()), 0600u);
}
#endif

}  // namespace
}  // namespace veltrano
