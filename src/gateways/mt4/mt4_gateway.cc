#include "gateways/mt4/mt4_gateway.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "config/broker_config.h"
#include "common/file_io.h"
#include "gateways/mt4/csv.h"

namespace veltrano {
namespace fs = std::filesystem;
using mt4::CsvRecord;

namespace {

constexpr const char* kUnreadable = "Etat MT4 illisible: ";

// The read and conversion failures below carry a short French description naming the file and the
// field; the public operations put kUnreadable in front.
[[noreturn]] void fail(const std::string& what) { throw Error(what); }

std::string getenv_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool file_exists(const fs::path& path, const char* name) {
  std::error_code ec;
  const bool found = fs::exists(path, ec);
  if (ec) fail(std::string(name) + " inaccessible");
  return found;
}

std::string read_text(const fs::path& path, const char* name) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) fail(std::string(name) + (fs::exists(path, ec) ? " illisible" : " introuvable"));
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(std::string(name) + " illisible");
  std::string text;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, static_cast<size_t>(in.gcount()));
  if (in.bad()) fail(std::string(name) + " illisible");
  return text;
}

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

std::optional<CsvRecord> first_record(const fs::path& path, const char* name) {
  const std::string text = read_text(path, name);
  try {
    return mt4::parse_first_csv_record(text);
  } catch (const mt4::CsvError& e) {
    fail(std::string(name) + " " + e.what());
  }
}

std::vector<CsvRecord> all_records(const fs::path& path, const char* name) {
  const std::string text = read_text(path, name);
  try {
    return mt4::parse_csv(text);
  } catch (const mt4::CsvError& e) {
    fail(std::string(name) + " " + e.what());
  }
}

CsvRecord status_record(const fs::path& path) {
  auto record = first_record(path, mt4::kStatusFile);
  if (!record) fail(std::string(mt4::kStatusFile) + " vide");
  return std::move(*record);
}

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

// The Expert Advisor polls command.csv and may open it at any moment: it must only ever see the previous
// command or the whole new one, so the line goes to a side file that is then renamed over the old one.
void write_replacing(const fs::path& target, const std::string& content) {
  const fs::path temporary = fs::path(target).concat(".tmp");
  const std::string failure = std::string("Commande MT4 non transmise: ") + mt4::kCommandFile + " impossible a ecrire";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw Error(failure);
    }
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw Error(failure);
  }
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
    return ConnectionStatus{true, "Connexion MT4 validee", balance, equity, server};
  } catch (const Error& e) {
    return ConnectionStatus{false, kUnreadable + std::string(e.what())};
  }
}

LiveSnapshot MT4Gateway::snapshot() {
  try {
    const CsvRecord status = status_record(file(mt4::kStatusFile));
    const std::string where = mt4::kStatusFile;
    const double balance = real_field(status, 3, where, "balance");
    const double equity = real_field(status, 4, where, "equity");
    const double margin_free = real_field(status, 5, where, "marge libre");

    std::vector<PositionView> positions;
    if (file_exists(file(mt4::kPositionsFile), mt4::kPositionsFile)) {
      const auto records = all_records(file(mt4::kPositionsFile), mt4::kPositionsFile);
      for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].size() < 9) continue;  // short and blank lines are not positions
        positions.push_back(position_from(records[i], located(mt4::kPositionsFile, i)));
      }
    }
    return LiveSnapshot{balance, equity, margin_free, std::move(positions)};
  } catch (const Error& e) {
    throw Error(kUnreadable + std::string(e.what()));
  }
}

std::string MT4Gateway::default_symbol() {
  try {
    if (!file_exists(file(mt4::kMarketFile), mt4::kMarketFile)) return "";
    const auto first = first_record(file(mt4::kMarketFile), mt4::kMarketFile);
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
    const auto records = all_records(file(mt4::kMarketFile), mt4::kMarketFile);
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

Json MT4Gateway::performance_metrics(int /*days*/) {
  Json out = Json::object();
  for (const char* key : {"net_profit", "win_rate", "profit_factor", "drawdown", "roi", "trades"}) out[key] = 0.0;
  return out;
}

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

Outcome MT4Gateway::close_position(int64_t ticket) {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) throw Error("Commande MT4 non transmise: dossier de la passerelle impossible a creer");
  const auto seconds = static_cast<int64_t>(std::floor(clock_.now()));
  write_replacing(file(mt4::kCommandFile), "CLOSE;" + std::to_string(ticket) + ";" + std::to_string(seconds));
  return {true, "Commande de fermeture transmise a MT4"};
}

}  // namespace veltrano
