#include "gateways/mt4/mt4_gateway.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/file_io.h"
#include "common/file_read.h"
#include "common/format.h"
#include "config/broker_config.h"
#include "gateways/mt4/csv.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace veltrano {
namespace fs = std::filesystem;
using mt4::CsvRecord;

namespace {

constexpr const char* kUnreadable = "Etat MT4 illisible: ";

// The read and conversion failures below carry a short French description naming the file and the
// field; the public operations put kUnreadable in front.
[[noreturn]] void fail(const std::string& what) { throw Error(what); }

// "Impossible de lire X: reason" gives "reason".
std::string after_colon(const std::string& message) {
  const std::size_t colon = message.find(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

// Building a std::string from a null pointer is undefined, so an unset variable becomes "", the
// same as an empty one.
std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool file_exists(const fs::path& path, const char* name) {
  std::error_code ec;
  const bool found = fs::exists(path, ec);
  // A missing file is no error and gives false. ec is set when the path could not be examined,
  // which must not pass for a missing file.
  if (ec) fail(std::string(name) + " inaccessible");
  return found;
}

// The Expert Advisor writes every line with its line end: a file that stops without one was cut while
// being written, and its last field may be a number cut short ("8" of "800.00").
std::string read_text(const fs::path& path, const char* name, std::size_t max_bytes) {
  if (!file_exists(path, name)) fail(std::string(name) + " introuvable");
  std::string text;
  try {
    text = read_regular_file(path, max_bytes, name);
  } catch (const Error& e) {
    fail(std::string(name) + " illisible: " + after_colon(e.what()));
  }
  if (!text.empty() && text.back() != '\n') fail(std::string(name) + " incomplet: derniere ligne sans fin de ligne");
  return text;
}

// Blank lines are records too, so a caller that skips them must still pass the original index to
// keep the number right.
std::string located(const char* name, size_t record_index) {
  return std::string(name) + " ligne " + std::to_string(record_index + 1);
}

// Field access with a description of what is missing or wrong; `where` names the file and line.
const std::string& field(const CsvRecord& record, size_t index, const std::string& where, const char* label) {
  if (index >= record.size()) fail(where + ": " + label + " absent");
  return record[index];
}

int64_t whole_field(const CsvRecord& record, size_t index, const std::string& where, const char* label) {
  const auto value = mt4::parse_whole(field(record, index, where, label));
  if (!value) fail(where + ": " + label + " n'est pas un nombre entier");
  return *value;
}

double real_field(const CsvRecord& record, size_t index, const std::string& where, const char* label) {
  const auto value = mt4::parse_real(field(record, index, where, label));
  if (!value) fail(where + ": " + label + " n'est pas un nombre");
  return *value;
}

std::optional<CsvRecord> first_record(const fs::path& path, const char* name, std::size_t max_bytes) {
  const std::string text = read_text(path, name, max_bytes);
  try {
    return mt4::parse_first_csv_record(text);
  } catch (const mt4::CsvError& e) {
    fail(std::string(name) + " " + e.what());
  }
}

std::vector<CsvRecord> all_records(const fs::path& path, const char* name, std::size_t max_bytes) {
  const std::string text = read_text(path, name, max_bytes);
  try {
    return mt4::parse_csv(text);
  } catch (const mt4::CsvError& e) {
    fail(std::string(name) + " " + e.what());
  }
}

CsvRecord status_record(const fs::path& path) {
  auto record = first_record(path, mt4::kStatusFile, mt4::kStatusMaxBytes);
  if (!record) fail(std::string(mt4::kStatusFile) + " vide");
  return std::move(*record);
}

// The record must have at least nine fields, because symbol and side are indexed without a check;
// snapshot filters on that. The initialisers run in order, so the first bad field is the one
// reported.
PositionView position_from(const CsvRecord& r, const std::string& where) {
  return PositionView{
      .ticket = whole_field(r, 0, where, "ticket"),
      .symbol = r[1],
      .side = r[2],
      .volume = real_field(r, 3, where, "volume"),
      .entry = real_field(r, 4, where, "prix d'entree"),
      .current = real_field(r, 5, where, "prix courant"),
      .stop_loss = real_field(r, 6, where, "stop loss"),
      .take_profit = real_field(r, 7, where, "take profit"),
      .profit = real_field(r, 8, where, "profit"),
  };
}

// A side file of a name never used before, created new: an entry already there (a link planted in the
// folder, a FIFO, a file of another program) is never opened, followed nor reused, only avoided.
// Answers false when it cannot be created.
bool create_new_file(const fs::path& path, const std::string& content) {
#ifdef _WIN32
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  const bool written = ::_write(fd, content.data(), static_cast<unsigned>(content.size())) ==
                       static_cast<int>(content.size());
  return ::_close(fd) == 0 && written;
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && done == content.size();
#endif
}

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
#ifdef _WIN32
  const auto process = static_cast<std::uint64_t>(::_getpid());
#else
  const auto process = static_cast<std::uint64_t>(::getpid());
#endif
  // Appended piece by piece: GCC's -Wrestrict misreads a chain of + over temporaries here.
  std::string suffix = ".";
  suffix += std::to_string(process);
  suffix += '-';
  suffix += std::to_string(counter++);
  suffix += '-';
  suffix += std::to_string(static_cast<std::uint64_t>(ticks) % 1000000007u);
  suffix += ".tmp";
  return suffix;
}

// The Expert Advisor polls command.csv and may open it at any moment: it must only ever see the previous
// command or the whole new one, so the line goes to a new side file that is then renamed over the old one.
void write_replacing(const fs::path& target, const std::string& content) {
  const std::string failure = std::string("Commande MT4 non transmise: ") + mt4::kCommandFile + " impossible a ecrire";
  fs::path temporary;
  bool created = false;
  for (int attempt = 0; attempt < 8 && !created; ++attempt) {
    temporary = fs::path(target).concat(unique_suffix());
    created = create_new_file(temporary, content);
    if (!created) {
      std::error_code ignored;
      // Ours only when it is a regular file we just made; anything else found there is left alone.
      if (fs::is_regular_file(fs::symlink_status(temporary, ignored))) fs::remove(temporary, ignored);
    }
  }
  if (!created) throw Error(failure);
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Error(failure);
  }
}

// The command of command.csv when one is there and readable: "CLOSE;{ticket};{time}".
struct WaitingCommand {
  int64_t ticket = 0;
  int64_t time = 0;
};

std::optional<WaitingCommand> waiting_command(const fs::path& path) {
  std::string text;
  try {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    text = read_regular_file(path, 4096, mt4::kCommandFile);
  } catch (const Error&) {
    return std::nullopt;  // not a command the Expert Advisor could act on: replaced
  }
  std::optional<CsvRecord> record;
  try {
    record = mt4::parse_first_csv_record(text);
  } catch (const mt4::CsvError&) {
    return std::nullopt;
  }
  if (!record || record->size() != 3 || (*record)[0] != "CLOSE") return std::nullopt;
  const auto ticket = mt4::parse_whole((*record)[1]);
  const auto time = mt4::parse_whole((*record)[2]);
  if (!ticket || !time) return std::nullopt;
  return WaitingCommand{*ticket, *time};
}

// "45 s", "12 min", "3 h 05 min", "2 j 4 h".
std::string age_text(double seconds) {
  const auto s = static_cast<int64_t>(std::floor(seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min";
  if (s < 86400) {
    const int64_t minutes = (s % 3600) / 60;
    return std::to_string(s / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes) + " min";
  }
  return std::to_string(s / 86400) + " j " + std::to_string((s % 86400) / 3600) + " h";
}

std::string other_account(int64_t shown, int64_t connected) {
  return "Le compte MT4 ouvert dans le terminal (" + std::to_string(shown) + ") n'est pas celui de la connexion (" +
         std::to_string(connected) + "): reconnectez-vous";
}

}  // namespace

fs::path default_mt4_bridge_folder() {
  const std::string appdata = getenv_text("APPDATA");
  // Without APPDATA, the user's home as the settings store finds it (HOME, else the password
  // database): an empty base would make the bridge folder relative to wherever the program started.
  const fs::path base = appdata.empty() ? files::home_folder() : fs::path(appdata);
  return base / "MetaQuotes" / "Terminal" / "Common" / "Files" / "VeltranoAI";
}

MT4Gateway::MT4Gateway(fs::path bridge_folder, const Clock& clock) : folder_(std::move(bridge_folder)), clock_(clock) {}

ConnectionStatus MT4Gateway::connect(const BrokerConfig& config, const std::string& /*password*/) {
  try {
    if (!file_exists(file(mt4::kStatusFile), mt4::kStatusFile)) {
      return ConnectionStatus{false, "Installer VeltranoBridge sur MT4 et activer AutoTrading"};
    }
    const CsvRecord status = status_record(file(mt4::kStatusFile));
    const std::string where = mt4::kStatusFile;
    // Each field is converted only when its test comes: a stale line is inactive whatever follows, and
    // a wrong login is reported before the figures are looked at.
    const int64_t written = whole_field(status, 0, where, "heure");
    if (clock_.now() - static_cast<double>(written) > mt4::kStatusMaxAge) {
      return ConnectionStatus{false, "Passerelle MT4 detectee mais inactive"};
    }
    const int64_t login = whole_field(status, 1, where, "login");
    const std::string& server = field(status, 2, where, "serveur");
    if (login != config.login()) {
      return ConnectionStatus{false, "Le compte MT4 ouvert ne correspond pas a l'identifiant saisi"};
    }
    const double balance = real_field(status, 3, where, "balance");
    const double equity = real_field(status, 4, where, "equity");
    login_ = login;
    return ConnectionStatus{true, "Connexion MT4 validee", balance, equity, server};
  } catch (const Error& e) {
    return ConnectionStatus{false, kUnreadable + std::string(e.what())};
  }
}

LiveSnapshot MT4Gateway::snapshot() {
  int64_t login = 0;
  int64_t status_time = 0;
  double age = 0.0;
  std::optional<LiveSnapshot> live;
  try {
    const CsvRecord status = status_record(file(mt4::kStatusFile));
    const std::string where = mt4::kStatusFile;
    const int64_t written = whole_field(status, 0, where, "heure");
    login = whole_field(status, 1, where, "login");
    const double balance = real_field(status, 3, where, "balance");
    const double equity = real_field(status, 4, where, "equity");
    const double margin_free = real_field(status, 5, where, "marge libre");
    age = clock_.now() - static_cast<double>(written);

    std::vector<PositionView> positions;
    if (file_exists(file(mt4::kPositionsFile), mt4::kPositionsFile)) {
      const auto records = all_records(file(mt4::kPositionsFile), mt4::kPositionsFile, mt4::kPositionsMaxBytes);
      for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].empty()) continue;  // a blank line
        // A line cut short would lose a position without a word.
        if (records[i].size() < 9) {
          fail(located(mt4::kPositionsFile, i) + ": " + std::to_string(records[i].size()) +
               " champs au lieu de 9");
        }
        positions.push_back(position_from(records[i], located(mt4::kPositionsFile, i)));
      }
    }
    std::string notice;
    if (age > mt4::kStatusMaxAge) {
      notice = "Etat du terminal MT4 vieux de " + age_text(age) +
               ": la passerelle ne met plus status.csv a jour, chiffres et positions peuvent etre perimes";
    }
    live.emplace(LiveSnapshot{balance, equity, margin_free, std::move(positions), std::move(notice)});
    status_time = written;
  } catch (const Error& e) {
    throw Error(kUnreadable + std::string(e.what()));
  }
  // Another account's figures must never pass for this one's.
  if (login_ && login != *login_) throw Error(other_account(login, *login_));
  // Each refresh that reads positions.csv may hand the Expert Advisor the next queued close.
  if (in_flight_ || !queue_.empty()) {
    try {
      advance_queue(live->positions, status_time);
    } catch (const Error&) {
      // The next close waits for the next refresh; the dashboard's figures are not at fault.
    }
  }
  return std::move(*live);
}

std::string MT4Gateway::default_symbol() {
  try {
    if (!file_exists(file(mt4::kMarketFile), mt4::kMarketFile)) return "";
    const auto first = first_record(file(mt4::kMarketFile), mt4::kMarketFile, mt4::kMarketMaxBytes);
    if (!first || first->empty()) return "";
    return (*first)[0];
  } catch (const Error& e) {
    throw Error(kUnreadable + std::string(e.what()));
  }
}

std::vector<std::string> MT4Gateway::available_symbols() {
  std::string symbol = default_symbol();
  if (symbol.empty()) return {};
  return {std::move(symbol)};
}

std::vector<double> MT4Gateway::market_series(const std::string& symbol, int count) {
  try {
    if (count < 1 || !file_exists(file(mt4::kMarketFile), mt4::kMarketFile)) return {};
    const auto records = all_records(file(mt4::kMarketFile), mt4::kMarketFile, mt4::kMarketMaxBytes);
    std::vector<size_t> kept;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].size() >= 2 && records[i][0] == symbol) kept.push_back(i);
    }
    const size_t first = kept.size() > static_cast<size_t>(count) ? kept.size() - static_cast<size_t>(count) : 0;
    std::vector<double> prices;
    prices.reserve(kept.size() - first);
    for (size_t k = first; k < kept.size(); ++k) {
      prices.push_back(real_field(records[kept[k]], 1, located(mt4::kMarketFile, kept[k]), "prix"));
    }
    return prices;
  } catch (const Error& e) {
    throw Error(kUnreadable + std::string(e.what()));
  }
}

// All the keys are present with the real 0.0, even the number of trades, so a reader finds the
// form that the interface promises.
Json MT4Gateway::performance_metrics(int /*days*/) {
  Json out = Json::object();
  for (const char* key : {"net_profit", "win_rate", "profit_factor", "drawdown", "roi", "trades"}) out[key] = 0.0;
  return out;
}

// Throws as the interface requires when no volume can be computed; a returned 0 could be taken for
// a result.
double MT4Gateway::risk_volume(const std::string&, double, double, double) {
  throw Error("Calcul automatique du volume disponible sur MT5 uniquement");
}

Outcome MT4Gateway::risk_guard(double /*daily_loss_percent*/) {
  return {false, "Garde-fous AUTO disponibles sur MT5 uniquement"};
}

Outcome MT4Gateway::place_market(const std::string&, const std::string&, double, double, double) {
  return {false, "Les ordres du Centre de commande ne sont pas encore disponibles sur MT4"};
}

Outcome MT4Gateway::modify_position(int64_t, double, double) {
  return {false, "La modification SL / TP depuis Veltrano est disponible sur MT5 uniquement"};
}

std::optional<Outcome> MT4Gateway::refused(int64_t ticket) {
  if (ticket < 1 || ticket > mt4::kMaxTicket) {
    return Outcome{false, "Ticket MT4 invalide: " + std::to_string(ticket) + " (MT4 numerote ses ordres de 1 a " +
                              std::to_string(mt4::kMaxTicket) + ")"};
  }
  if (login_) {
    // The terminal acts on whatever account it holds: never send it a close meant for another one.
    int64_t login = 0;
    try {
      login = whole_field(status_record(file(mt4::kStatusFile)), 1, mt4::kStatusFile, "login");
    } catch (const Error& e) {
      return Outcome{false, "Commande MT4 non transmise: " + std::string(e.what())};
    }
    if (login != *login_) return Outcome{false, "Commande MT4 non transmise: " + other_account(login, *login_)};
  }
  return std::nullopt;
}

int64_t MT4Gateway::bridge_version() {
  try {
    const CsvRecord status = status_record(file(mt4::kStatusFile));
    // Field 6 is the bridge's version; an Expert Advisor that writes none is the first one.
    if (status.size() <= 6) return 1;
    const auto version = mt4::parse_whole(status[6]);
    return version && *version >= 1 ? *version : 1;
  } catch (const Error& e) {
    throw Error(kUnreadable + std::string(e.what()));
  }
}

Outcome MT4Gateway::close_position(int64_t ticket) {
  if (auto refusal = refused(ticket)) return *refusal;
  // Without a readable status.csv nothing says the bridge knows the queue: the first format, which
  // every bridge reads.
  int64_t version = 1;
  try {
    version = bridge_version();
  } catch (const Error&) {
  }
  if (version < mt4::kQueueBridgeVersion) return close_single(ticket);
  return enqueue({ticket, 0.0});
}

Outcome MT4Gateway::close_partial(int64_t ticket, double volume) {
  if (auto refusal = refused(ticket)) return *refusal;
  if (!std::isfinite(volume) || volume <= 0.0) {
    return {false, "Volume de fermeture partielle invalide: " + format_g(volume) + " (un nombre de lots positif)"};
  }
  int64_t version = 1;
  try {
    version = bridge_version();
  } catch (const Error& e) {
    return {false, "Commande MT4 non transmise: " + std::string(e.what())};
  }
  if (version < mt4::kQueueBridgeVersion) {
    return {false, "Fermeture partielle indisponible: la passerelle VeltranoBridge installee dans MT4 est ancienne; "
                   "installez la version actuelle de VeltranoBridge.mq4"};
  }
  return enqueue({ticket, volume});
}

std::vector<PositionView> MT4Gateway::read_positions() {
  std::vector<PositionView> positions;
  if (!file_exists(file(mt4::kPositionsFile), mt4::kPositionsFile)) return positions;
  const auto records = all_records(file(mt4::kPositionsFile), mt4::kPositionsFile, mt4::kPositionsMaxBytes);
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].size() < 9) continue;  // the snapshot reports such a line; here it only cannot match
    positions.push_back(position_from(records[i], located(mt4::kPositionsFile, i)));
  }
  return positions;
}

void MT4Gateway::advance_queue(const std::vector<PositionView>& positions, int64_t status_time) {
  auto volume_of = [&](int64_t ticket) {
    for (const PositionView& p : positions)
      if (p.ticket == ticket) return p.volume;
    return -1.0;
  };
  const double now = clock_.now();
  if (in_flight_) {
    std::error_code ec;
    const bool waiting = fs::exists(fs::symlink_status(file(mt4::kCommandFile), ec)) ||
                         fs::exists(fs::symlink_status(fs::path(file(mt4::kCommandFile)).concat(".taken"), ec));
    if (waiting) {
      // A command the Expert Advisor would now ignore as too old is void: the next one replaces it.
      if (now - static_cast<double>(in_flight_->time) <= mt4::kCommandMaxAge) return;
    } else {
      // The Expert Advisor is done with it. positions.csv shows a close done; a refusal shows only as a
      // state written after the command (the same pass rewrites both files, status.csv first).
      const double volume = volume_of(in_flight_->close.ticket);
      const bool shown = volume < 0 || (in_flight_->volume >= 0 && volume < in_flight_->volume - 1e-9);
      if (!shown && status_time <= in_flight_->time) return;
    }
    in_flight_.reset();
  }
  if (queue_.empty()) return;
  const Close next = queue_.front();
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw Error("Commande MT4 non transmise: dossier de la passerelle impossible a creer");
  const auto seconds = static_cast<int64_t>(std::floor(now));
  const int64_t id = next_id_++;
  write_replacing(file(mt4::kCommandFile), "CLOSE;" + std::to_string(next.ticket) + ";" + std::to_string(seconds) +
                                               ";" + (next.lots > 0 ? format_g(next.lots) : std::string("0")) + ";" +
                                               std::to_string(id));
  queue_.pop_front();
  in_flight_ = InFlight{next, seconds, id, volume_of(next.ticket)};
}

Outcome MT4Gateway::enqueue(Close close) {
  for (const Close& c : queue_) {
    if (c.ticket == close.ticket && c.lots == 0.0 && close.lots == 0.0)
      return {true, "Fermeture du ticket " + std::to_string(close.ticket) + " deja en file d'attente pour MT4"};
  }
  queue_.push_back(close);
  try {
    int64_t status_time = 0;
    try {
      status_time = whole_field(status_record(file(mt4::kStatusFile)), 0, mt4::kStatusFile, "heure");
    } catch (const Error&) {
    }
    advance_queue(read_positions(), status_time);
  } catch (const Error& e) {
    // Unreadable positions: the close waits in the queue for the next refresh.
    (void)e;
  }
  const bool handed = std::none_of(queue_.begin(), queue_.end(), [&](const Close& c) {
    return c.ticket == close.ticket && c.lots == close.lots;
  });
  const std::string what = close.lots > 0 ? "Fermeture partielle (" + format_g(close.lots) + " lot) du ticket "
                                          : "Fermeture du ticket ";
  if (handed) return {true, what + std::to_string(close.ticket) + " transmise a MT4"};
  return {true, what + std::to_string(close.ticket) + " en file d'attente pour MT4 (" + std::to_string(queue_.size()) +
                    " en attente): transmise des que la passerelle aura traite la precedente"};
}

Outcome MT4Gateway::close_single(int64_t ticket) {
  // One command file: a second close before the Expert Advisor has taken the first would replace it.
  // Only a command of about now counts: one the Expert Advisor ignores as too old, or one dated far
  // ahead (a clock set wrong), must not block every close.
  if (const auto waiting = waiting_command(file(mt4::kCommandFile));
      waiting && std::abs(clock_.now() - static_cast<double>(waiting->time)) <= mt4::kCommandMaxAge) {
    return {false, "Une fermeture attend deja MT4 (ticket " + std::to_string(waiting->ticket) +
                       "): reessayez quand la passerelle l'aura prise en compte, dans quelques secondes"};
  }
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw Error("Commande MT4 non transmise: dossier de la passerelle impossible a creer");
  const auto seconds = static_cast<int64_t>(std::floor(clock_.now()));
  write_replacing(file(mt4::kCommandFile), "CLOSE;" + std::to_string(ticket) + ";" + std::to_string(seconds));
  return {true, "Commande de fermeture transmise a MT4"};
}

}  // namespace veltrano
