#include "terminal_sim/state_file.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/json_bounded.h"
#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int STATE_FORMAT = 1;

long process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

// JSON writes an infinite or NaN number as null, which the reader then refuses: such a state must never
// replace a file that reads back.
const json* first_unwritable(const json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return &value;
  if (value.is_structured())
    for (const json& item : value)
      if (const json* bad = first_unwritable(item)) return bad;
  return nullptr;
}

}  // namespace

std::string utc_stamp(double t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

void write_atomically(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp-" + std::to_string(process_id()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error("Impossible d'ecrire " + tmp.string());
    out << text;
    out.flush();
    if (!out) throw Error("Impossible d'ecrire " + tmp.string());
  }
  // The user's profile folder already keeps the file to its owner on Windows.
  std::error_code ec;
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::rename(tmp, file);
}

json SimulatedTerminal::Impl::state_json() {
  json accs = json::array();
  for (auto& [login, acc] : accounts) {
    json positions = json::array();
    for (const auto& p : acc.positions) {
      auto it = acc.swap_day.find(p.ticket);
      positions.push_back(position_json(p, it == acc.swap_day.end() ? p.time / 86400 : it->second));
    }
    json deals = json::array();
    for (const auto& d : acc.deals) deals.push_back(deal_json(d));
    accs.push_back(json{{"login", acc.login},       {"password_hash", acc.password_hash},
                        {"name", acc.name},         {"server", acc.server},
                        {"currency", acc.currency}, {"leverage", acc.leverage},
                        {"balance", acc.balance},   {"credit", acc.credit},
                        {"positions", positions},   {"deals", deals}});
  }
  json prices = saved_prices;
  json selected = json::array();
  for (auto& s : symbols) {
    if (s.market) prices[s.contract.info.name] = s.market->tick().bid;
    if (s.contract.info.visible) selected.push_back(s.contract.info.name);
  }
  return json{{"format", STATE_FORMAT},
              {"server", settings.server},
              {"session_login", session_login ? json(*session_login) : json(nullptr)},
              {"next_order", next_order},
              {"next_deal", next_deal},
              {"accounts", accs},
              {"prices", prices},
              {"market_watch", selected}};
}

bool SimulatedTerminal::Impl::persist_if_dirty() {
  if (!dirty) return true;
  if (!persistent) {
    dirty = false;
    return true;
  }
  try {
    const json state = state_json();
    if (first_unwritable(state) != nullptr)
      throw Error("etat du simulateur non enregistre: une valeur n'est pas un nombre fini");
    write_atomically(state_path(), state.dump(2));
    dirty = false;
    write_error.clear();
    return true;
  } catch (const std::exception& e) {
    write_error = e.what();
    return false;
  }
}

void SimulatedTerminal::Impl::load_state() {
  const fs::path file = state_path();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::string reason;
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const json j = parse_bounded_json(text.str());
    if (j.at("format").get<int>() != STATE_FORMAT) throw Error("format inconnu");
    for (const auto& a : j.at("accounts")) {
      Account acc;
      acc.login = a.at("login").get<int64_t>();
      acc.password_hash = a.at("password_hash").get<std::string>();
      if (!crypto::can_verify_password_hash(acc.password_hash)) {
        // A state file carried over from the other platform (Argon2id off Windows, PBKDF2 on Windows):
        // the account stays, with the documented demonstration password, and the user is told.
        acc.password_hash = hash_password(kDemoPassword);
        notices.push_back("Simulateur: le compte " + std::to_string(acc.login) +
                          " vient d'un fichier d'etat d'un autre systeme; son mot de passe est remis a \"" +
                          kDemoPassword + "\"");
        dirty = true;
      }
      acc.name = a.at("name").get<std::string>();
      acc.server = a.at("server").get<std::string>();
      acc.currency = a.at("currency").get<std::string>();
      acc.leverage = a.at("leverage").get<int64_t>();
      acc.balance = a.at("balance").get<double>();
      acc.credit = a.value("credit", 0.0);
      for (const auto& p : a.at("positions")) {
        mt5::Position pos = position_from_json(p, now());
        acc.swap_day[pos.ticket] = p.value("swap_day", pos.time / 86400);
        acc.positions.push_back(pos);
      }
      for (const auto& d : a.at("deals")) acc.deals.push_back(deal_from_json(d));
      accounts[acc.login] = std::move(acc);
    }
    const json& sl = j.at("session_login");
    if (!sl.is_null()) session_login = sl.get<int64_t>();
    next_order = j.at("next_order").get<int64_t>();
    next_deal = j.at("next_deal").get<int64_t>();
    for (const auto& [name, price] : j.at("prices").items()) saved_prices[name] = price.get<double>();
    if (j.contains("market_watch")) {
      for (auto& s : symbols) s.contract.info.visible = s.contract.info.select = false;
      for (const auto& name : j.at("market_watch"))
        if (Symbol* s = find_symbol(name.get<std::string>())) s->contract.info.visible = s->contract.info.select = true;
    }
    return;
  } catch (const json::exception& e) {
    reason = e.what();
  } catch (const Error& e) {
    reason = e.what();
  }
  // Kept aside, never overwritten: the user may want the account back.
  const fs::path aside = file.parent_path() / (file.filename().string() + ".damaged-" + utc_stamp(clock.now()));
  fs::rename(file, aside, ec);
  throw Error("Le fichier d'etat du simulateur " + file.string() + " est endommage (" + reason +
              "); il a ete mis de cote sous " + (ec ? file.string() : aside.string()));
}

void SimulatedTerminal::Impl::watch_control() {
  if (!persistent) return;
  const double mono = clock.monotonic();
  if (mono - control_checked < 0.5 && mono >= control_checked) return;
  control_checked = mono;
  const fs::path file = dir / CONTROL_FILE;
#ifdef _WIN32
  // No inode number through the standard calls: the time (100 ns ticks) and size tell a new version.
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return;
  const auto size = fs::file_size(file, ec);
  if (ec) return;
  const ControlStamp stamp{0, static_cast<int64_t>(written.time_since_epoch().count()), static_cast<int64_t>(size)};
#else
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return;
  const ControlStamp stamp{static_cast<uint64_t>(st.st_ino),
                           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                           static_cast<int64_t>(st.st_size)};
#endif
  if (stamp == control_stamp) return;
  control_stamp = stamp;
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const json j = parse_bounded_json(text.str());
    trade_allowed = j.value("trade_allowed", trade_allowed);
    tradeapi_disabled = j.value("tradeapi_disabled", tradeapi_disabled);
    if (const auto reset = j.find("reset_account"); reset != j.end() && reset->is_number_integer()) {
      const int64_t login = reset->get<int64_t>();
      if (accounts.erase(login) > 0) {
        notices.push_back("Compte de demonstration " + std::to_string(login) + " reinitialise");
        if (session_login == login) {
          session_login.reset();
          connected = false;
        }
        dirty = true;
        persist_if_dirty();
      }
      // Done once: the request leaves the control file, the switches stay.
      write_control(dir, trade_allowed, tradeapi_disabled);
    }
  } catch (const json::exception&) {
    // A half-written or hand-broken control file leaves the switches as they are; veltrano-sim
    // writes it atomically, so this only follows a manual edit.
  } catch (const JsonTooDeep&) {
  }
}

fs::path SimulatedTerminal::default_data_dir() {
#ifdef _WIN32
  // The simulated broker's accounts belong to this machine's user, beside the crash report.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0') {
    return fs::path(local) / "VELTRANO AI TRADING" / "simulateur";
  }
#endif
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "veltrano";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local" / "share" / "veltrano";
}

void SimulatedTerminal::write_control(const fs::path& data_dir, bool trade_allowed, bool tradeapi_disabled) {
  const json j{{"trade_allowed", trade_allowed}, {"tradeapi_disabled", tradeapi_disabled}};
  write_atomically(data_dir / CONTROL_FILE, j.dump(2) + "\n");
}

void SimulatedTerminal::request_account_reset(const fs::path& data_dir, int64_t login) {
  const Switches now = read_control(data_dir);
  const json j{{"trade_allowed", now.trade_allowed}, {"tradeapi_disabled", now.tradeapi_disabled},
               {"reset_account", login}};
  write_atomically(data_dir / CONTROL_FILE, j.dump(2) + "\n");
}

bool SimulatedTerminal::account_reset_pending(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir / CONTROL_FILE, ec)) return false;
  std::ifstream in(data_dir / CONTROL_FILE, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    return parse_bounded_json(text.str()).contains("reset_account");
  } catch (const std::exception&) {
    return false;
  }
}

SimulatedTerminal::Switches SimulatedTerminal::read_control(const fs::path& data_dir) {
  Switches out;
  const fs::path file = data_dir / CONTROL_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  try {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const json j = parse_bounded_json(text.str());
    out.trade_allowed = j.at("trade_allowed").get<bool>();
    out.tradeapi_disabled = j.at("tradeapi_disabled").get<bool>();
  } catch (const json::exception& e) {
    throw Error("Le fichier de commande du simulateur " + file.string() + " est endommage (" + e.what() + ")");
  }
  return out;
}

fs::path SimulatedTerminal::state_file() const { return impl_->state_path(); }

}  // namespace veltrano::sim
