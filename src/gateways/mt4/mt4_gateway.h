#pragma once
// MT4Gateway: a MetaTrader 4 account reached through the CSV files of the bridge Expert Advisor
// "VeltranoBridge". It never talks to the terminal: it reads status.csv, positions.csv and market.csv for
// the dashboard and writes command.csv to close a position. Everything else of the contract answers a
// fixed refusal or an empty result, and it offers none of the MT5-only operations.
//
// State: the bridge folder path, fixed at construction, and the login of the last successful connect;
// nothing else is cached, every call reads the files again. Not thread-safe (TradingApi's lock serialises
// the calls); it takes no file lock either, so a read that meets a half-written file fails like any
// unreadable file: each file must end with a line end, and every line of positions.csv must be whole.
// Every file is opened only if it is a regular file (never waiting on a FIFO), and read up to a cap.
#include <cstdint>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "gateways/gateway.h"

namespace veltrano {

// Where the terminal's Expert Advisor keeps the files: MetaQuotes\Terminal\Common\Files\VeltranoAI under
// APPDATA, or under the home folder when APPDATA is not set. Read from the environment at each call.
std::filesystem::path default_mt4_bridge_folder();

namespace mt4 {
inline constexpr const char* kStatusFile = "status.csv";
inline constexpr const char* kPositionsFile = "positions.csv";
inline constexpr const char* kMarketFile = "market.csv";
inline constexpr const char* kCommandFile = "command.csv";
// Freshness of status.csv at connect: its time may lag the wall clock by this much, fractions included.
// Past it, a snapshot says how old the terminal's state is.
inline constexpr double kStatusMaxAge = 15.0;
// The Expert Advisor ignores a command older than this; until then a command in command.csv is waiting.
inline constexpr double kCommandMaxAge = 30.0;
// The most that is read of each file: far above what a terminal writes, far below what hurts.
inline constexpr std::size_t kStatusMaxBytes = 64 * 1024;
inline constexpr std::size_t kPositionsMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMarketMaxBytes = 1024 * 1024;
// MT4 numbers its orders with a 32-bit int.
inline constexpr int64_t kMaxTicket = 2147483647;
// The bridge Expert Advisor that reports this version (or a later one) as field 6 of status.csv reads the
// queued close commands "CLOSE;{ticket};{time};{lots};{id}"; one without the field is version 1, which
// knows only "CLOSE;{ticket};{time}".
inline constexpr int64_t kQueueBridgeVersion = 2;
}  // namespace mt4

class MT4Gateway final : public BrokerGateway {
 public:
  // The clock gives the freshness reference and the time stamp of close commands; it must outlive the
  // gateway.
  explicit MT4Gateway(std::filesystem::path bridge_folder = default_mt4_bridge_folder(),
                      const Clock& clock = system_clock());

  const std::filesystem::path& bridge_folder() const { return folder_; }

  using BrokerGateway::place_market;
  using BrokerGateway::protect_profitable_positions;
  using BrokerGateway::risk_guard;

  // Tests status.csv: present, fresh, the configured login. The password is not used.
  ConnectionStatus connect(const BrokerConfig& config, const std::string& password) override;
  void shutdown() override {}
  // Throws Error "Etat MT4 illisible: ..." when status.csv or positions.csv cannot be read, and an Error
  // naming both logins when status.csv is another account's than the connected one. A status older than
  // kStatusMaxAge gives a notice saying how old it is.
  LiveSnapshot snapshot() override;
  std::vector<std::string> available_symbols() override;
  std::string resolve_symbol(const std::string& query) override { return query; }
  std::string default_symbol() override;
  Json account_metadata() override { return Json::object(); }
  // The prices of the market.csv lines of exactly this symbol, the newest `count` in file order (none for
  // a count below 1). Throws Error on a returned price that is not a number.
  std::vector<double> market_series(const std::string& symbol, int count) override;
  Json chart_candles(const std::string&, const std::string&, int) override { return Json::array(); }
  MarketMap analysis_candles(const std::string&, int) override { return {}; }
  Json performance_metrics(int days) override;
  double risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) override;
  Outcome risk_guard(double daily_loss_percent) override;
  Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                       double take_profit) override;
  // Hands "CLOSE;{ticket};{time}" to the Expert Advisor; the position is not looked up. Refused (ok
  // false): a ticket outside 1..kMaxTicket, a command still waiting in command.csv (younger than
  // kCommandMaxAge), status.csv of another account than the connected one. Throws Error when the command
  // file cannot be written.
  // With a bridge of version 2 the close is queued instead: the first command is written at once, the
  // next once the Expert Advisor is done with the one before (neither command.csv nor its taken copy is
  // left, and positions.csv shows the ticket gone or reduced, or status.csv is newer than the command),
  // so that several closes never replace each other. The queue lives as long as this object.
  Outcome close_position(int64_t ticket) override;
  // Closes `volume` lots of the position (the Expert Advisor fits them to the symbol's step and minimum,
  // and closes the whole position when the rest would fall below the minimum). A bridge of version 2
  // only; with an older one it answers ok false and writes nothing.
  Outcome close_partial(int64_t ticket, double volume) override;
  // The bridge's version from status.csv (1 when it reports none). Throws Error "Etat MT4 illisible: ..."
  // when status.csv cannot be read.
  int64_t bridge_version();
  // Closes waiting behind the one the Expert Advisor is working on.
  size_t queued_closes() const { return queue_.size(); }
  Outcome modify_position(int64_t ticket, double stop_loss, double take_profit) override;
  std::vector<std::string> protect_profitable_positions() override { return {}; }

 private:
  std::filesystem::path file(const char* name) const { return folder_ / name; }

  // One close of the queue: its ticket and lots (0: the whole position).
  struct Close {
    int64_t ticket = 0;
    double lots = 0.0;
  };
  // The command the Expert Advisor has been handed and not yet finished.
  struct InFlight {
    Close close;
    int64_t time = 0;    // of the command, whole UTC seconds
    int64_t id = 0;
    double volume = -1;  // the position's volume in positions.csv when it was written (-1: not listed)
  };
  // Refusals common to both closes: a ticket out of range, status.csv of another account. Empty when
  // the close may go on.
  std::optional<Outcome> refused(int64_t ticket);
  // The older single command, for a bridge of version 1.
  Outcome close_single(int64_t ticket);
  Outcome enqueue(Close close);
  // Hands the next close to the Expert Advisor once it is done with the one before; `positions` as
  // positions.csv holds them now, `status_time` field 0 of status.csv.
  void advance_queue(const std::vector<PositionView>& positions, int64_t status_time);
  std::vector<PositionView> read_positions();

  std::filesystem::path folder_;
  const Clock& clock_;
  std::optional<int64_t> login_;  // of the last successful connect
  std::deque<Close> queue_;
  std::optional<InFlight> in_flight_;
  int64_t next_id_ = 1;
};

}  // namespace veltrano
