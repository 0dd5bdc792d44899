#include "config/config_store.h"

#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/file_read.h"
#include "common/format.h"
#include "common/json_bounded.h"
#include "common/file_io.h"
#include "config/json_text.h"
#include "config/protection.h"
#include "config/settings_lock.h"

namespace fs = std::filesystem;

namespace veltrano {

namespace {

constexpr const char* FOLDER_NAME = "VELTRANO-AI-TRADING";
constexpr const char* CONFIG_LABEL = "broker.json";
constexpr const char* CREDENTIALS_LABEL = "credentials.dat";
constexpr const char* FOLDER_LABEL = "des reglages";
constexpr const char* GUARD_LABEL = "guard.json";
// Far above what the two files ever hold (under 1 Kio), far below what would hurt.
constexpr std::size_t MAX_SETTINGS_FILE = 64 * kKiB;

// broker.json is written in text mode: CR LF on Windows.
#ifdef _WIN32
constexpr const char* NEWLINE = "\r\n";
#else
constexpr const char* NEWLINE = "\n";
#endif

fs::path default_folder() {
  if (auto appdata = files::env_path("APPDATA")) return *appdata / FOLDER_NAME;
#ifdef _WIN32
  return files::home_folder() / FOLDER_NAME;
#else
  auto config_home = files::env_path("XDG_CONFIG_HOME");
  if (!config_home || !config_home->is_absolute()) config_home = files::home_folder() / ".config";
  return *config_home / FOLDER_NAME;
#endif
}

fs::path with_suffix(const fs::path& path, const char* suffix) {
  fs::path out = path;
  out.replace_extension(suffix);
  return out;
}

// ---- broker.json text ----

class ObjectWriter {
 public:
  void text(const char* key, const std::string& value) {
    const auto quoted = config_text::ascii_json_string(value);
    if (!quoted) throw Error(std::string("Impossible d'ecrire broker.json: ") + key + " n'est pas un texte UTF-8 valide");
    member(key, *quoted);
  }
  void whole(const char* key, int64_t value) { member(key, std::to_string(value)); }
  void boolean(const char* key, bool value) { member(key, value ? "true" : "false"); }
  void floating(const char* key, double value) {
    // Refused rather than written as NaN or Infinity, which a JSON reader would then reject at start-up.
    if (!std::isfinite(value)) throw Error(std::string("Impossible d'ecrire broker.json: ") + key + " n'est pas un nombre fini");
    member(key, format_repr(value));
  }
  std::string finish() { return body_ + NEWLINE + "}"; }

 private:
  void member(const char* key, const std::string& value) {
    body_ += first_ ? "{" : ",";
    first_ = false;
    body_ += NEWLINE;
    body_ += "  \"";
    body_ += key;
    body_ += "\": ";
    body_ += value;
  }
  std::string body_;
  bool first_ = true;
};

std::string broker_json(const BrokerConfig& config) {
  const BrokerConfigFields& f = config.fields();
  ObjectWriter w;
  w.text("platform", f.platform);
  w.text("broker", f.broker);
  w.text("server", f.server);
  w.whole("login", f.login);
  w.text("terminal_path", f.terminal_path);
  w.text("account_mode", f.account_mode);
  w.floating("max_risk_percent", f.max_risk_percent);
  w.floating("daily_loss_percent", f.daily_loss_percent);
  w.whole("max_auto_positions", f.max_auto_positions);
  w.whole("max_auto_positions_per_symbol", f.max_auto_positions_per_symbol);
  w.whole("max_daily_auto_trades", f.max_daily_auto_trades);
  w.whole("auto_cooldown_minutes", f.auto_cooldown_minutes);
  w.floating("max_auto_volume", f.max_auto_volume);
  w.floating("break_even_r", f.break_even_r);
  w.whole("max_consecutive_losses", f.max_consecutive_losses);
  // Written only when switched on, so that a file of the fifteen fields stays as it was.
  if (f.auto_beside_manual) w.boolean("auto_beside_manual", true);
  return w.finish();
}

// ---- broker.json reading ----

[[noreturn]] void damaged(const std::string& why) { throw Error("Le fichier broker.json est endommage: " + why); }

std::string quoted_key(const std::string& key) {
  // Keys come from the file: shown in their ASCII JSON form so the message stays plain ASCII.
  auto quoted = config_text::ascii_json_string(key);
  return quoted ? *quoted : "\"?\"";
}

class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  void text(const char* key, std::string& out) {
    if (const Json* v = find(key)) {
      if (!v->is_string()) damaged(std::string("la valeur de ") + key + " doit etre un texte");
      out = v->get<std::string>();
    }
  }
  void whole(const char* key, int64_t& out) {
    if (const Json* v = find(key)) {
      if (!v->is_number_integer()) damaged(std::string("la valeur de ") + key + " doit etre un nombre entier");
      if (v->is_number_unsigned() &&
          v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        damaged(std::string("la valeur de ") + key + " est trop grande");
      }
      out = v->get<int64_t>();
    }
  }
  void floating(const char* key, double& out) {
    if (const Json* v = find(key)) {
      if (!v->is_number()) damaged(std::string("la valeur de ") + key + " doit etre un nombre");
      out = v->get<double>();
    }
  }
  void boolean(const char* key, bool& out) {
    if (const Json* v = find(key)) {
      if (!v->is_boolean()) damaged(std::string("la valeur de ") + key + " doit etre true ou false");
      out = v->get<bool>();
    }
  }
  void required(const char* key) {
    if (!object_.contains(key)) damaged(std::string("la cle obligatoire ") + key + " manque");
  }

 private:
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  const Json& object_;
};

constexpr const char* FIELD_KEYS[] = {
    "platform",           "broker",
    "server",             "login",
    "terminal_path",      "account_mode",
    "max_risk_percent",   "daily_loss_percent",
    "max_auto_positions", "max_auto_positions_per_symbol",
    "max_daily_auto_trades", "auto_cooldown_minutes",
    "max_auto_volume",    "break_even_r",
    "max_consecutive_losses", "auto_beside_manual"};

}  // namespace

BrokerConfig parse_broker_json(const std::string& text) {
  Json data;
  try {
    data = parse_bounded_ordered_json(text);
  } catch (const JsonTooDeep& e) {
    damaged(e.what());
  } catch (const Json::parse_error& e) {
    damaged("JSON invalide (octet " + std::to_string(e.byte) + ")");
  } catch (const Json::exception&) {
    damaged("JSON invalide");
  }
  if (!data.is_object()) damaged("un objet JSON est attendu");
  for (const auto& [key, value] : data.items()) {
    bool known = false;
    for (const char* field : FIELD_KEYS) known = known || key == field;
    if (!known) damaged("cle inconnue " + quoted_key(key));
  }
  FieldReader read(data);
  read.required("broker");
  read.required("server");
  read.required("login");

  // Absent keys keep the record's defaults, and a missing platform means MetaTrader 5.
  BrokerConfigFields f;
  f.platform = "MT5";
  read.text("platform", f.platform);
  read.text("broker", f.broker);
  read.text("server", f.server);
  read.whole("login", f.login);
  read.text("terminal_path", f.terminal_path);
  read.text("account_mode", f.account_mode);
  read.floating("max_risk_percent", f.max_risk_percent);
  read.floating("daily_loss_percent", f.daily_loss_percent);
  read.whole("max_auto_positions", f.max_auto_positions);
  read.whole("max_auto_positions_per_symbol", f.max_auto_positions_per_symbol);
  read.whole("max_daily_auto_trades", f.max_daily_auto_trades);
  read.whole("auto_cooldown_minutes", f.auto_cooldown_minutes);
  read.floating("max_auto_volume", f.max_auto_volume);
  read.floating("break_even_r", f.break_even_r);
  read.whole("max_consecutive_losses", f.max_consecutive_losses);
  read.boolean("auto_beside_manual", f.auto_beside_manual);
  return BrokerConfig(std::move(f));
}

ConfigStore::ConfigStore(std::optional<fs::path> folder)
    : folder_(folder ? std::move(*folder) : default_folder()),
      config_path_(folder_ / "broker.json"),
      credentials_path_(folder_ / "credentials.dat"),
      guard_path_(folder_ / "guard.json") {}

// The pair is saved as a pair. Both new files are first written in full beside the old ones (broker.tmp,
// credentials.tmp); renaming credentials.tmp to credentials.commit is the one step that commits the
// pair; then each staged file replaces its old one. A crash before the commit leaves the old pair
// (recover() throws the staged files away), a crash after it leaves what recover() completes into
// the new pair, so a login never meets another login's password.
void ConfigStore::save(const BrokerConfig& config, const std::string& password) {
  const std::string text = broker_json(config);
  // Protected before anything is written, so a refused protection leaves both files as they were.
  const std::string token = protect(password);
  std::lock_guard guard(mutex_);
  files::create_folder(folder_, FOLDER_LABEL);
  const SettingsLock folder_lock(folder_);
  recover_locked();
  const fs::path config_temp = with_suffix(config_path_, ".tmp");
  const fs::path credentials_temp = with_suffix(credentials_path_, ".tmp");
  const fs::path commit = with_suffix(credentials_path_, ".commit");
  try {
    files::write_synced(config_temp, text, CONFIG_LABEL);
    files::write_synced(credentials_temp, token, CREDENTIALS_LABEL);
    files::move_file(credentials_temp, commit, CREDENTIALS_LABEL);
  } catch (...) {
    std::error_code ignored;
    fs::remove(config_temp, ignored);
    fs::remove(credentials_temp, ignored);
    throw;
  }
  files::sync_folder(folder_);
  // Committed: what follows only completes the pair, as recover() would.
  recover_locked();
}

void ConfigStore::recover() const {
  std::lock_guard guard(mutex_);
  if (!files::exists(folder_, FOLDER_LABEL)) return;
  const SettingsLock folder_lock(folder_);
  recover_locked();
}

void ConfigStore::recover_locked() const {
  const fs::path config_temp = with_suffix(config_path_, ".tmp");
  const fs::path credentials_temp = with_suffix(credentials_path_, ".tmp");
  const fs::path commit = with_suffix(credentials_path_, ".commit");
  if (files::exists(commit, CREDENTIALS_LABEL)) {
    if (files::exists(config_temp, CONFIG_LABEL)) files::move_file(config_temp, config_path_, CONFIG_LABEL);
    files::move_file(commit, credentials_path_, CREDENTIALS_LABEL);
    files::sync_folder(folder_);
    return;
  }
  // Staged files of a save that never committed. Best effort: one that cannot be removed makes the next
  // write to it fail with its own message.
  std::error_code ignored;
  fs::remove(config_temp, ignored);
  fs::remove(credentials_temp, ignored);
}

void ConfigStore::update_config(const BrokerConfig& config) {
  const std::string text = broker_json(config);
  std::lock_guard guard(mutex_);
  files::create_folder(folder_, FOLDER_LABEL);
  const SettingsLock folder_lock(folder_);
  recover_locked();
  files::replace_file(config_path_, with_suffix(config_path_, ".tmp"), text, CONFIG_LABEL);
}

std::optional<std::pair<BrokerConfig, std::string>> ConfigStore::load() const {
  std::optional<BrokerConfig> config;
  std::string token;
  {
    std::lock_guard guard(mutex_);
    // No folder, nothing stored: nothing to lock either, and a load never creates the folder.
    if (!files::exists(folder_, FOLDER_LABEL)) return std::nullopt;
    const SettingsLock folder_lock(folder_);
    recover_locked();
    if (!files::exists(config_path_, CONFIG_LABEL) || !files::exists(credentials_path_, CREDENTIALS_LABEL)) {
      return std::nullopt;
    }
    // Both files are read under the lock, so they are one pair.
    config.emplace(parse_broker_json(files::read_file(config_path_, CONFIG_LABEL, MAX_SETTINGS_FILE)));
    token = files::read_file(credentials_path_, CREDENTIALS_LABEL, MAX_SETTINGS_FILE);
  }
  // Unprotected outside the locks: the system's key service may take its time, and a caller that
  // holds its own lock while updating the record must not wait for it.
  if (!config_text::is_ascii(token)) throw Error("Le fichier credentials.dat est endommage: octets non ASCII");
  std::string password = unprotect(token);
  return std::make_pair(std::move(*config), std::move(password));
}

void ConfigStore::clear() {
  std::lock_guard guard(mutex_);
  std::optional<SettingsLock> folder_lock;
  if (files::exists(folder_, FOLDER_LABEL)) folder_lock.emplace(folder_);
  // A committed but unfinished save goes first, so that nothing can bring the forgotten pair back.
  files::remove_file(with_suffix(credentials_path_, ".commit"), CREDENTIALS_LABEL);
  files::remove_file(config_path_, CONFIG_LABEL);
  files::remove_file(credentials_path_, CREDENTIALS_LABEL);
}

std::optional<std::string> ConfigStore::load_guard_text() const {
  std::lock_guard guard(mutex_);
  if (!files::exists(folder_, FOLDER_LABEL)) return std::nullopt;
  const SettingsLock folder_lock(folder_);
  if (!files::exists(guard_path_, GUARD_LABEL)) return std::nullopt;
  return files::read_file(guard_path_, GUARD_LABEL, MAX_SETTINGS_FILE);
}

void ConfigStore::save_guard_text(const std::string& text) {
  std::lock_guard guard(mutex_);
  files::create_folder(folder_, FOLDER_LABEL);
  const SettingsLock folder_lock(folder_);
  files::replace_file(guard_path_, with_suffix(guard_path_, ".tmp"), text, GUARD_LABEL);
}

}  // namespace veltrano
