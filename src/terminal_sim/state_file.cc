#include "terminal_sim/state_file.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/error.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "terminal_sim/records.h"
#include "terminal_sim/terminal_state.h"

namespace veltrano::sim {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 1: the snapshot alone (still read); 2: the snapshot names the journal generation that follows it.
constexpr int64_t STATE_FORMAT = 2;
// Below this the journal is never compacted: rewriting a small snapshot for a few records buys nothing.
constexpr uint64_t JOURNAL_FLOOR = 1024 * 1024;
// Counters continue after tickets of at most 2^53 - 1; anything far beyond is not ours.
constexpr int64_t LAST_COUNTER = int64_t{1} << 60;

// Goes into the temporary file's name, so that two processes saving to one folder do not write
// into the same temporary file.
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
  // Iterating an object visits its values, so nesting of objects and arrays is searched depth
  // first. Strings, integers, booleans and null end the descent.
  if (value.is_structured())
    for (const json& item : value)
      if (const json* bad = first_unwritable(item)) return bad;
  return nullptr;
}

void ensure_writable(const json& value) {
  if (first_unwritable(value) != nullptr)
    throw Error("etat du simulateur non enregistre: une valeur n'est pas un nombre fini");
}

std::string journal_line(const json& record) {
  const std::string text = record.dump();
  return record_hash(text) + " " + text + "\n";
}

// The record of one journal line, or nothing when the line does not check (torn or altered).
std::optional<json> parse_line(std::string_view line) {
  if (line.size() < 18 || line[16] != ' ') return std::nullopt;
  const std::string_view text = line.substr(17);
  if (record_hash(text) != line.substr(0, 16)) return std::nullopt;
  try {
    json j = parse_bounded_json(text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void read_header(const json& a, Account& acc) {
  acc.login = whole_number(a.at("login"), "login", 1, LAST_EXACT);
  acc.password_hash = a.at("password_hash").get<std::string>();
  acc.name = a.at("name").get<std::string>();
  acc.server = a.at("server").get<std::string>();
  acc.currency = a.at("currency").get<std::string>();
  acc.leverage = whole_number(a.at("leverage"), "leverage", 1, LAST_EXACT);
  acc.balance = a.at("balance").get<double>();
  acc.credit = a.value("credit", 0.0);
}

void read_positions(const json& list, Account& acc, double now) {
  acc.positions.clear();
  acc.swap_day.clear();
  for (const auto& p : list) {
    mt5::Position pos = position_from_json(p, now);
    acc.swap_day[pos.ticket] = whole_member(p, "swap_day", pos.time / 86400, 0, LAST_INSTANT / 86400);
    acc.positions.push_back(pos);
  }
}

std::string read_text(const fs::path& file, std::size_t cap, const std::string& label) {
  return read_regular_file(file, cap, label + " " + file.string());
}

}  // namespace

void StateFiles::append(const fs::path& file, std::string_view text) {
  files::append_synced(file, text, file.string());
}

void StateFiles::replace(const fs::path& file, std::string_view text) {
  files::create_folder(file.parent_path(), file.parent_path().string());
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp-" + std::to_string(process_id()));
  files::replace_file(file, tmp, text, file.string());
  files::sync_folder(file.parent_path());
}

void StateFiles::truncate(const fs::path& file, std::uintmax_t size) {
  std::error_code ec;
  fs::resize_file(file, size, ec);
  if (ec) throw Error("Impossible de retablir " + file.string() + ": " + files::reason(ec));
}

void write_atomically(const fs::path& file, std::string_view text) { StateFiles().replace(file, text); }

std::string record_hash(std::string_view record) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : record) h = (h ^ c) * 1099511628211ULL;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// The cast drops the fraction of a second, so two stamps taken within one second are equal.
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

json SimulatedTerminal::Impl::meta_json() {
  json selected = json::array();
  for (auto& s : symbols)
    if (s.contract.info.visible) selected.push_back(s.contract.info.name);
  return json{{"server", settings.server},
              {"session_login", session_login ? json(*session_login) : json(nullptr)},
              {"next_order", next_order},
              {"next_deal", next_deal},
              {"market_watch", selected}};
}

json SimulatedTerminal::Impl::prices_json() {
  json prices = saved_prices;
  json ticks = saved_tick_times;
  for (auto& s : symbols) {
    if (!s.market) continue;
    prices[s.contract.info.name] = s.market->tick().bid;
    ticks[s.contract.info.name] = s.market->tick().time;
  }
  return json{{"prices", prices}, {"ticks", ticks}};
}

json SimulatedTerminal::Impl::header_json(const Account& acc) {
  return json{{"login", acc.login},       {"password_hash", acc.password_hash},
              {"name", acc.name},         {"server", acc.server},
              {"currency", acc.currency}, {"leverage", acc.leverage},
              {"balance", acc.balance},   {"credit", acc.credit}};
}

json SimulatedTerminal::Impl::positions_json(const Account& acc) {
  json positions = json::array();
  for (const auto& p : acc.positions) {
    auto it = acc.swap_day.find(p.ticket);
    positions.push_back(position_json(p, it == acc.swap_day.end() ? p.time / 86400 : it->second));
  }
  return positions;
}

json SimulatedTerminal::Impl::orders_json(const std::vector<mt5::Order>& orders, size_t from) {
  json out = json::array();
  for (size_t i = from; i < orders.size(); ++i) out.push_back(order_json(orders[i]));
  return out;
}

SimulatedTerminal::Impl::Stored SimulatedTerminal::Impl::image() {
  Stored out;
  out.meta = meta_json().dump();
  out.prices = prices_json().dump();
  for (const auto& [login, acc] : accounts)
    out.books[login] = {header_json(acc).dump(), positions_json(acc).dump(), orders_json(acc.orders).dump(),
                        acc.deals.size(), acc.order_history.size()};
  return out;
}

void SimulatedTerminal::Impl::compact_state() {
  json top = meta_json();
  top.update(prices_json());
  top["format"] = STATE_FORMAT;
  top["journal"] = generation + 1;
  ensure_writable(top);
  // Written piece by piece: the deals are the bulk and never become one JSON value in memory.
  std::string text = "{";
  for (const auto& [key, value] : top.items()) text += json(key).dump() + ": " + value.dump() + ",\n";
  text += "\"accounts\": [";
  bool first_account = true;
  for (const auto& [login, acc] : accounts) {
    json head = header_json(acc);
    head["positions"] = positions_json(acc);
    head["orders"] = orders_json(acc.orders);
    head["order_history"] = orders_json(acc.order_history);
    ensure_writable(head);
    std::string open = head.dump();
    open.pop_back();  // the closing brace: the deals follow
    text += (first_account ? "\n" : ",\n") + open + ", \"deals\": [";
    first_account = false;
    for (size_t i = 0; i < acc.deals.size(); ++i) {
      const json deal = deal_json(acc.deals[i]);
      ensure_writable(deal);
      text += (i == 0 ? "\n" : ",\n") + deal.dump();
    }
    text += "]}";
  }
  text += "]}\n";
  files->replace(state_path(), text);
  // The snapshot holds everything: a journal of the previous generation is now ignored at a start.
  generation += 1;
  snapshot_bytes = text.size();
  stored = image();
  must_compact = false;
  journal_ready = false;
  const std::string header = journal_line(json{{"journal", generation}});
  try {
    files->replace(journal_path(), header);
    journal_ready = true;
    journal_bytes = header.size();
  } catch (const std::exception&) {
    // The state is safe in the snapshot; the next change makes the journal again.
  }
}

void SimulatedTerminal::Impl::append_changes() {
  if (!journal_ready) {
    const std::string header = journal_line(json{{"journal", generation}});
    files->replace(journal_path(), header);
    journal_ready = true;
    journal_bytes = header.size();
  }
  json record = json::object();
  json meta = meta_json();
  std::string meta_text = meta.dump();
  if (meta_text != stored.meta) record["meta"] = std::move(meta);
  json prices = prices_json();
  std::string prices_text = prices.dump();
  if (prices_text != stored.prices) record["prices"] = std::move(prices);
  if (stored.books.size() > accounts.size()) return compact_state();
  json books = json::array();
  std::map<int64_t, Stored::Book> changed;
  for (const auto& [login, acc] : accounts) {
    auto it = stored.books.find(login);
    const bool known = it != stored.books.end();
    // A history that shrank (never in normal use) can only be told by a whole snapshot.
    if (known && (acc.deals.size() < it->second.deals || acc.order_history.size() < it->second.order_history))
      return compact_state();
    json head = header_json(acc);
    std::string head_text = head.dump();
    json positions = positions_json(acc);
    std::string positions_text = positions.dump();
    json orders = orders_json(acc.orders);
    std::string orders_text = orders.dump();
    const size_t from = known ? it->second.deals : 0;
    const size_t history_from = known ? it->second.order_history : 0;
    if (known && head_text == it->second.header && positions_text == it->second.positions &&
        orders_text == it->second.orders && from == acc.deals.size() && history_from == acc.order_history.size())
      continue;
    json book{{"login", login}};
    if (!known || head_text != it->second.header) book["header"] = std::move(head);
    if (!known || positions_text != it->second.positions) book["positions"] = std::move(positions);
    if (!known || orders_text != it->second.orders) book["orders"] = std::move(orders);
    if (history_from < acc.order_history.size()) {
      book["history_from"] = history_from;
      book["order_history"] = orders_json(acc.order_history, history_from);
    }
    if (from < acc.deals.size()) {
      json deals = json::array();
      for (size_t i = from; i < acc.deals.size(); ++i) deals.push_back(deal_json(acc.deals[i]));
      book["deals_from"] = from;
      book["deals"] = std::move(deals);
    }
    books.push_back(std::move(book));
    changed[login] = {std::move(head_text), std::move(positions_text), std::move(orders_text), acc.deals.size(),
                      acc.order_history.size()};
  }
  if (!books.empty()) record["accounts"] = std::move(books);
  if (record.empty()) return;
  ensure_writable(record);
  const std::string line = journal_line(record);
  if (journal_bytes + line.size() > std::max(JOURNAL_FLOOR, 2 * snapshot_bytes)) return compact_state();
  try {
    files->append(journal_path(), line);
  } catch (...) {
    // Half a line must not stay in front of the next one; if it cannot be cut, the snapshot is rewritten.
    try {
      files->truncate(journal_path(), journal_bytes);
    } catch (...) {
      must_compact = true;
    }
    throw;
  }
  journal_bytes += line.size();
  stored.meta = std::move(meta_text);
  stored.prices = std::move(prices_text);
  for (auto& [login, book] : changed) stored.books[login] = std::move(book);
}

bool SimulatedTerminal::Impl::persist_if_dirty(bool compact) {
  if (!dirty && !compact) return true;
  if (!persistent) {
    dirty = false;
    return true;
  }
  try {
    if (compact || must_compact) compact_state();
    else append_changes();
    dirty = false;
    write_error.clear();
    return true;
  } catch (const std::exception& e) {
    write_error = e.what();
    return false;
  }
}

void SimulatedTerminal::Impl::load_state(bool inspect_only) {
  const fs::path file = state_path();
  const fs::path journal = journal_path();
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // A fresh broker: a journal without its snapshot is replaced by the first write.
    must_compact = true;
    return;
  }
  // Files that are not regular or are far too big are refused as they are, never moved.
  const std::string text = read_text(file, kMaxStateBytes, "le fichier d'etat du simulateur");
  std::optional<std::string> journal_text;
  if (fs::exists(journal, ec)) journal_text = read_text(journal, kMaxJournalBytes, "le journal du simulateur");
  std::string reason;
  bool journal_damaged = false;
  try {
    const json j = parse_bounded_json(text);
    const int64_t format = whole_number(j.at("format"), "format", 0, 1000);
    if (format != 1 && format != STATE_FORMAT) throw Error("format inconnu");
    for (const auto& a : j.at("accounts")) {
      Account acc;
      read_header(a, acc);
      read_positions(a.at("positions"), acc, now());
      for (const auto& d : a.at("deals")) acc.deals.push_back(deal_from_json(d));
      // Absent from the files written before pending orders existed.
      for (const auto& o : a.value("orders", json::array())) acc.orders.push_back(order_from_json(o));
      for (const auto& o : a.value("order_history", json::array())) acc.order_history.push_back(order_from_json(o));
      const int64_t login = acc.login;
      accounts[login] = std::move(acc);
    }
    const auto read_meta = [&](const json& m) {
      const json& sl = m.at("session_login");
      session_login.reset();
      if (!sl.is_null()) session_login = whole_number(sl, "session_login", 1, LAST_EXACT);
      next_order = whole_number(m.at("next_order"), "next_order", 0, LAST_COUNTER);
      next_deal = whole_number(m.at("next_deal"), "next_deal", 0, LAST_COUNTER);
      stored_server = m.value("server", std::string());
      if (m.contains("market_watch")) {
        for (auto& s : symbols) s.contract.info.visible = s.contract.info.select = false;
        for (const auto& name : m.at("market_watch"))
          if (Symbol* s = find_symbol(name.get<std::string>())) s->contract.info.visible = s->contract.info.select = true;
      }
    };
    const auto read_prices = [&](const json& m) {
      saved_prices.clear();
      saved_tick_times.clear();
      for (const auto& [name, price] : m.at("prices").items()) saved_prices[name] = price.get<double>();
      if (m.contains("ticks"))
        for (const auto& [name, t] : m.at("ticks").items())
          saved_tick_times[name] = whole_number(t, "ticks", 0, LAST_INSTANT);
    };
    read_meta(j);
    read_prices(j);
    generation = static_cast<uint64_t>(whole_member(j, "journal", 0, 0, LAST_COUNTER));
    snapshot_bytes = text.size();
    must_compact = false;
    journal_ready = false;

    if (journal_text) {
      journal_damaged = true;
      const std::string_view all = *journal_text;
      std::vector<std::pair<std::string_view, size_t>> lines;  // each line and the offset after it
      size_t pos = 0;
      bool partial = false;
      while (pos < all.size()) {
        const size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) {
          partial = true;
          break;
        }
        lines.emplace_back(all.substr(pos, nl - pos), nl + 1);
        pos = nl + 1;
      }
      size_t good_end = 0;
      bool torn = partial;
      bool current = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        std::optional<json> record = parse_line(lines[i].first);
        if (!record) {
          // Only the last line can be cut short by a crash while it was written.
          if (i + 1 == lines.size() && !partial) {
            torn = true;
            break;
          }
          throw Error("journal " + journal.string() + " endommage a la ligne " + std::to_string(i + 1));
        }
        if (i == 0) {
          current = whole_member(*record, "journal", -1, -1, LAST_COUNTER) == static_cast<int64_t>(generation);
          if (!current) break;  // left over from before the snapshot was last written whole
        } else {
          const json& r = *record;
          if (r.contains("meta")) read_meta(r.at("meta"));
          if (r.contains("prices")) read_prices(r.at("prices"));
          for (const json& b : r.value("accounts", json::array())) {
            const int64_t login = whole_number(b.at("login"), "login", 1, LAST_EXACT);
            auto it = accounts.find(login);
            if (it == accounts.end() && !b.contains("header"))
              throw Error("journal " + journal.string() + ": compte " + std::to_string(login) + " inconnu");
            Account& acc = accounts[login];
            if (b.contains("header")) read_header(b.at("header"), acc);
            if (acc.login != login) throw Error("journal " + journal.string() + ": compte incoherent");
            if (b.contains("positions")) read_positions(b.at("positions"), acc, now());
            if (b.contains("deals")) {
              if (whole_number(b.at("deals_from"), "deals_from", 0, LAST_COUNTER) !=
                  static_cast<int64_t>(acc.deals.size()))
                throw Error("journal " + journal.string() + ": transactions manquantes avant la ligne " +
                            std::to_string(i + 1));
              for (const json& d : b.at("deals")) acc.deals.push_back(deal_from_json(d));
            }
            if (b.contains("orders")) {
              acc.orders.clear();
              for (const json& o : b.at("orders")) acc.orders.push_back(order_from_json(o));
            }
            if (b.contains("order_history")) {
              if (whole_number(b.at("history_from"), "history_from", 0, LAST_COUNTER) !=
                  static_cast<int64_t>(acc.order_history.size()))
                throw Error("journal " + journal.string() + ": ordres manquants avant la ligne " +
                            std::to_string(i + 1));
              for (const json& o : b.at("order_history")) acc.order_history.push_back(order_from_json(o));
            }
          }
        }
        good_end = lines[i].second;
      }
      journal_damaged = false;
      if (current) {
        journal_bytes = good_end;
        if (torn) {
          // Nothing may be appended behind the torn line: the next change rewrites the snapshot.
          must_compact = true;
          notices.push_back("Simulateur: la derniere modification du journal " + journal.string() +
                            " etait incomplete (arret pendant son ecriture); elle est ignoree, l'etat "
                            "precedent est repris");
        } else {
          journal_ready = true;
        }
      }
    }
  } catch (const json::exception& e) {
    reason = e.what();
  } catch (const Error& e) {
    reason = e.what();
  }
  if (reason.empty()) {
    stored = image();
    if (inspect_only) return;
    for (auto& [login, acc] : accounts) {
      if (crypto::can_verify_password_hash(acc.password_hash)) continue;
      // A state file carried over from the other platform (Argon2id off Windows, PBKDF2 on Windows):
      // the account stays, with the documented demonstration password, and the user is told.
      acc.password_hash = hash_password(kDemoPassword);
      notices.push_back("Simulateur: le compte " + std::to_string(acc.login) +
                        " vient d'un fichier d'etat d'un autre systeme; son mot de passe est remis a \"" +
                        kDemoPassword + "\"");
      dirty = true;
    }
    return;
  }
  const std::string damaged = journal_damaged ? "Le journal du simulateur " + journal.string()
                                             : "Le fichier d'etat du simulateur " + file.string();
  if (inspect_only) throw Error(damaged + " est endommage (" + reason + ")");
  // Kept aside, never overwritten: the user may want the account back.
  const std::string stamp = utc_stamp(clock.now());
  const fs::path aside = file.parent_path() / (file.filename().string() + ".damaged-" + stamp);
  fs::rename(file, aside, ec);
  const bool moved = !ec;
  std::string journal_note;
  if (journal_text) {
    const fs::path journal_aside = journal.parent_path() / (journal.filename().string() + ".damaged-" + stamp);
    std::error_code jec;
    fs::rename(journal, journal_aside, jec);
    journal_note = jec ? ", journal " + journal.string() : ", journal sous " + journal_aside.string();
  }
  throw Error(damaged + " est endommage (" + reason + "); le fichier d'etat a ete mis de cote sous " +
              (moved ? aside.string() : file.string()) + journal_note);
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
  changed();
  try {
    const json j = parse_bounded_json(read_text(file, kMaxControlBytes, "le fichier de commande du simulateur"));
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
    // A half-written, hand-broken or foreign control file (a FIFO, a huge file) leaves the switches as
    // they are; veltrano-sim writes it atomically, so this only follows a manual edit.
  } catch (const Error&) {
  }
}

fs::path SimulatedTerminal::default_data_dir() {
#ifdef _WIN32
  // The simulated broker's accounts belong to this machine's user, beside the crash report.
  if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0') {
    return fs::path(local) / "VELTRANO AI TRADING" / "simulateur";
  }
#endif
  // An empty variable counts as unset. With neither variable present, the path becomes relative to
  // the working directory.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "veltrano";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local" / "share" / "veltrano";
}

// Both switches are written each time, as read_control requires both. To change one, read the
// current pair first and pass the other back unchanged.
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
  try {
    return parse_bounded_json(read_text(data_dir / CONTROL_FILE, kMaxControlBytes, "le fichier de commande du simulateur"))
        .contains("reset_account");
  } catch (const std::exception&) {
    return false;
  }
}

SimulatedTerminal::Switches SimulatedTerminal::read_control(const fs::path& data_dir) {
  Switches out;
  const fs::path file = data_dir / CONTROL_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  const std::string text = read_text(file, kMaxControlBytes, "le fichier de commande du simulateur");
  try {
    const json j = parse_bounded_json(text);
    out.trade_allowed = j.at("trade_allowed").get<bool>();
    out.tradeapi_disabled = j.at("tradeapi_disabled").get<bool>();
  } catch (const json::exception& e) {
    throw Error("Le fichier de commande du simulateur " + file.string() + " est endommage (" + e.what() + ")");
  }
  return out;
}

SimulatedTerminal::StateSummary SimulatedTerminal::read_state_summary(const fs::path& data_dir) {
  StateSummary out;
  std::error_code ec;
  if (!fs::exists(data_dir / STATE_FILE, ec)) return out;
  SystemClock clock;
  SimSettings settings;
  settings.data_dir = data_dir;
  Impl m(clock, settings);
  m.persistent = true;
  m.dir = data_dir;
  m.load_state(true);
  out.exists = true;
  out.server = m.stored_server;
  out.session_login = m.session_login;
  for (const auto& [login, acc] : m.accounts)
    out.accounts.push_back(
        {login, acc.balance, acc.currency, acc.positions.size(), acc.orders.size(), acc.deals.size()});
  return out;
}

fs::path SimulatedTerminal::state_file() const { return impl_->state_path(); }

}  // namespace veltrano::sim
