#include "terminal_sim/bridge/bridge_sim.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_read.h"
#include "common/format.h"
#include "common/text.h"

namespace veltrano::sim {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStatusFile = "status.csv";
constexpr const char* kPositionsFile = "positions.csv";
constexpr const char* kMarketFile = "market.csv";
constexpr const char* kCommandFile = "command.csv";
constexpr int kDeviation = 20;  // points of slippage accepted on a close

// A text field in the bridge's quoting: quoted only when it holds the separator, a quote or a line end.
std::string field(const std::string& text) {
  if (text.find_first_of(";\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

std::string money(double value) { return format_fixed(value, 2); }

// The other process may read at any moment: it sees the old file or the whole new one.
void write_whole(const fs::path& target, const std::string& content) {
  const fs::path temporary = fs::path(target).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw Error("ecriture impossible: " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    throw Error("remplacement impossible: " + target.string());
  }
}

std::optional<int64_t> whole(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

int filling_for(const mt5::SymbolInfo& info) {
  if (info.filling_mode & mt5::SYMBOL_FILLING_FOK) return mt5::ORDER_FILLING_FOK;
  if (info.filling_mode & mt5::SYMBOL_FILLING_IOC) return mt5::ORDER_FILLING_IOC;
  return mt5::ORDER_FILLING_RETURN;
}

}  // namespace

BridgeSim::BridgeSim(mt5::MT5Terminal& terminal, const Clock& clock, BridgeSimOptions options)
    : terminal_(terminal), clock_(clock), options_(std::move(options)) {}

BridgeStep BridgeSim::step() {
  BridgeStep result;
  if (auto command = pending_command()) {
    result.report = execute(*command);
    handled_ = *command;
    // Read, so gone: the program sees that the command was taken, and a restart never reads it again.
    std::error_code ignored;
    fs::remove(options_.folder / kCommandFile, ignored);
    result.command = std::move(command);
    next_due_.reset();  // show the closed position gone without waiting for the next second
  }
  const double now = clock_.monotonic();
  if (next_due_ && now < *next_due_) return result;
  std::string reason;
  try {
    result.files_written = write_files(reason);
  } catch (const Error& e) {
    reason = e.what();
  }
  if (!result.files_written && result.report.empty()) result.report = reason;
  next_due_ = now + options_.status_interval;
  return result;
}

std::optional<std::string> BridgeSim::pending_command() {
  const fs::path path = options_.folder / kCommandFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  std::string text;
  try {
    // Never more than a command's worth, and never waiting on something that is not a file.
    text = read_regular_file(path, 4096, kCommandFile);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (text == handled_) return std::nullopt;
  return text;
}

std::string BridgeSim::execute(const std::string& command) {
  const std::vector<std::string> fields = split(trim(command), ';');
  const bool queued = options_.version >= 2 && fields.size() == 5;
  const auto time = fields.size() == 3 || queued ? whole(fields[2]) : std::nullopt;
  if ((fields.size() != 3 && !queued) || fields[0] != "CLOSE" || !time) return "commande ignoree: " + command;
  const auto ticket = whole(fields[1]);
  if (!ticket) return "commande ignoree: " + command;
  double lots = 0.0;
  if (queued) {
    // Plain decimals only, as the Expert Advisor reads them: no sign, exponent or comma.
    const std::string& text = fields[3];
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos &&
                       std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
    if (!plain || !whole(fields[4])) return "commande ignoree: " + command;
    lots = std::strtod(text.c_str(), nullptr);
  }
  // A terminal started long after a request must not close a position from an old file.
  if (clock_.now() - static_cast<double>(*time) > options_.command_max_age) {
    return "commande trop ancienne ignoree: " + trim(command);
  }
  return close(*ticket, lots);
}

std::string BridgeSim::close(int64_t ticket, double lots) {
  const std::string name = "position " + std::to_string(ticket);
  mt5::PositionFilter filter;
  filter.ticket = ticket;
  const auto positions = terminal_.positions_get(filter);
  if (!positions) return name + " non fermee: " + terminal_.last_error().text;
  if (positions->empty()) return name + " introuvable";
  const mt5::Position& p = positions->front();
  const auto tick = terminal_.symbol_info_tick(p.symbol);
  const auto info = terminal_.symbol_info(p.symbol);
  if (!tick || !info) return name + " non fermee: cotation indisponible";

  mt5::TradeRequest request;
  request.action = mt5::TRADE_ACTION_DEAL;
  request.symbol = p.symbol;
  request.volume = p.volume;
  if (lots > 0) {
    // Down to the step, at least the minimum; all of it when what would stay open is below the minimum.
    double fitted = info->volume_step > 0 ? std::floor(lots / info->volume_step + 1e-6) * info->volume_step : lots;
    fitted = std::max(fitted, info->volume_min);
    if (fitted < p.volume - 1e-9 && p.volume - fitted >= info->volume_min - 1e-9) request.volume = fitted;
  }
  const bool long_position = p.type == mt5::POSITION_TYPE_BUY;
  request.type = long_position ? mt5::ORDER_TYPE_SELL : mt5::ORDER_TYPE_BUY;
  request.price = long_position ? tick->bid : tick->ask;
  request.deviation = kDeviation;
  request.magic = p.magic;
  request.comment = "VeltranoBridge";
  request.type_filling = filling_for(*info);
  request.position = ticket;
  const auto sent = terminal_.order_send(request);
  if (!sent) return name + " non fermee: " + terminal_.last_error().text;
  if (sent->retcode != mt5::TRADE_RETCODE_DONE) {
    return name + " non fermee: retcode " + std::to_string(sent->retcode) + " " + sent->comment;
  }
  if (request.volume < p.volume - 1e-9) return name + ": " + format_g(request.volume) + " lot ferme(s) sur " + format_g(p.volume);
  return name + " fermee";
}

const std::string& BridgeSim::chart_symbol() {
  if (symbol_.empty()) {
    if (!options_.symbol.empty()) {
      symbol_ = options_.symbol;
    } else if (const auto symbols = terminal_.symbols_get(); symbols && !symbols->empty()) {
      symbol_ = symbols->front().name;
    }
    if (!symbol_.empty()) terminal_.symbol_select(symbol_, true);
  }
  return symbol_;
}

bool BridgeSim::write_files(std::string& reason) {
  const auto account = terminal_.account_info();
  if (!account) {
    reason = "compte indisponible: " + terminal_.last_error().text;
    return false;
  }
  const auto positions = terminal_.positions_get();
  if (!positions) {
    reason = "positions indisponibles: " + terminal_.last_error().text;
    return false;
  }

  std::map<std::string, int> digits;  // per symbol, asked once per write
  auto price = [&](const std::string& symbol, double value) {
    auto it = digits.find(symbol);
    if (it == digits.end()) {
      const auto info = terminal_.symbol_info(symbol);
      it = digits.emplace(symbol, info ? info->digits : -1).first;
    }
    return it->second >= 0 ? format_fixed(value, it->second) : format_repr(value);
  };

  std::string positions_text;
  for (const auto& p : *positions) {
    positions_text += std::to_string(p.ticket) + ";" + field(p.symbol) + ";" +
                      (p.type == mt5::POSITION_TYPE_BUY ? "BUY" : "SELL") + ";" + format_fixed(p.volume, 2) + ";" +
                      price(p.symbol, p.price_open) + ";" + price(p.symbol, p.price_current) + ";" +
                      price(p.symbol, p.sl) + ";" + price(p.symbol, p.tp) + ";" + money(p.profit) + "\r\n";
  }

  std::string market_text;
  const std::string& symbol = chart_symbol();
  if (!symbol.empty()) {
    const auto rates = terminal_.copy_rates_from_pos(symbol, mt5::TIMEFRAME_M1, 0, options_.market_prices);
    if (rates && !rates->empty()) {
      for (const auto& bar : *rates) market_text += field(symbol) + ";" + price(symbol, bar.close) + "\r\n";
    } else if (const auto tick = terminal_.symbol_info_tick(symbol)) {
      market_text += field(symbol) + ";" + price(symbol, tick->bid) + "\r\n";
    }
  }

  const auto seconds = static_cast<int64_t>(std::floor(clock_.now()));
  const std::string status_text = std::to_string(seconds) + ";" + std::to_string(account->login) + ";" +
                                  field(account->server) + ";" + money(account->balance) + ";" +
                                  money(account->equity) + ";" + money(account->margin_free) +
                                  (options_.version >= 2 ? ";" + std::to_string(options_.version) : std::string()) +
                                  "\r\n";

  std::error_code ec;
  fs::create_directories(options_.folder, ec);
  if (ec) throw Error("dossier de la passerelle impossible a creer: " + options_.folder.string());
  // The status goes last: a fresh status means the other two files are at least as recent.
  write_whole(options_.folder / kPositionsFile, positions_text);
  write_whole(options_.folder / kMarketFile, market_text);
  write_whole(options_.folder / kStatusFile, status_text);
  return true;
}

int BridgeSim::open_demo_positions(int count) {
  const auto positions = terminal_.positions_get();
  if (!positions || !positions->empty()) return 0;
  const std::string& symbol = chart_symbol();
  if (symbol.empty()) return 0;
  const auto info = terminal_.symbol_info(symbol);
  if (!info) return 0;
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    const auto tick = terminal_.symbol_info_tick(symbol);
    if (!tick) break;
    mt5::TradeRequest request;
    request.action = mt5::TRADE_ACTION_DEAL;
    request.symbol = symbol;
    request.volume = info->volume_min > 0.0 ? info->volume_min : 0.01;
    const bool buy = i % 2 == 0;
    request.type = buy ? mt5::ORDER_TYPE_BUY : mt5::ORDER_TYPE_SELL;
    request.price = buy ? tick->ask : tick->bid;
    request.deviation = kDeviation;
    request.comment = "VeltranoBridge demo";
    request.type_filling = filling_for(*info);
    const auto sent = terminal_.order_send(request);
    if (sent && sent->retcode == mt5::TRADE_RETCODE_DONE) ++opened;
  }
  if (opened > 0) next_due_.reset();
  return opened;
}

}  // namespace veltrano::sim
