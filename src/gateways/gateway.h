#pragma once
// The operation set that both broker gateways offer, the records they return, and the expert magic
// numbers. Gateways are not thread-safe and take no locks: TradingApi calls them under its one lock.
//
// Calling order: connect exactly once, the other operations only after a connect that answered
// connected = true, shutdown last (also right after a refused connect, so it must be harmless then).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateways/calendar.h"
#include "gateways/level_origin.h"
#include "gateways/mt5/terminal_events.h"
#include "gateways/pending_orders.h"
#include "market_analysis/domain.h"

namespace veltrano {

struct SymbolQuote;
struct MarketCheck;
struct ChartHistory;
struct DealRecord;
struct AccountFacts;

class BrokerConfig;
namespace mt5 {
class MT5Terminal;
}
using Json = nlohmann::ordered_json;

// A strategy map as a gateway keeps it. `serial` is the same for two answers only when their maps are
// the same bars (unique across gateways and symbols); 0 says nothing (an answer built anew each time).
struct KeptMarket {
  std::shared_ptr<const MarketMap> map;
  uint64_t serial = 0;
};

inline constexpr int64_t MANUAL_MAGIC = 750024;
inline constexpr int64_t AUTO_MAGIC = 750025;

// An expected refusal or an acceptance, with the French text shown to the user.
struct Outcome {
  bool ok = false;
  std::string message;
  // Neither done nor refused: the request may have executed (its answer was lost). Never sent again.
  bool unknown = false;
};

// The text of an order whose outcome is not known yet, as the page shows it until it is settled.
inline constexpr const char* kUnknownOutcome = "Resultat inconnu: verifiez vos positions avant de renvoyer l'ordre";

// What a dashboard refresh is about to read, so that a gateway paying a round trip per terminal call can
// ask for it together.
struct ReadPlan {
  std::string symbol;  // "" for the default symbol
  std::string timeframe;
  int candles = 0;
  int performance_days = 0;
};

// Result of connect. A refusal carries only connected = false and its message.
struct ConnectionStatus {
  const bool connected;
  const std::string message;
  const double balance = 0.0;
  const double equity = 0.0;
  const std::string server = "";
  // What the platform had to tell the user at this connection (French lines for the journal).
  const std::vector<std::string> notices = {};
};

// One open position.
struct PositionView {
  const int64_t ticket;
  const std::string symbol;
  const std::string side;  // "BUY"/"SELL" on MT5; the bridge's text unchanged on MT4
  const double volume;
  const double entry;
  const double current;
  const double stop_loss;    // 0 when no level is set
  const double take_profit;  // 0 when no level is set
  const double profit;
  const int64_t magic = 0;  // the expert number on MT5 (AUTO_MAGIC for AUTO's); 0 where unknown
};

// The page's JSON form of a position: the nine fields in their order.
Json to_json(const PositionView& position);

struct LiveSnapshot {
  const double balance;
  const double equity;
  const double margin_free;
  const std::vector<PositionView> positions;  // in the terminal's (or positions.csv's) order
  // French, for the dashboard: why the figures may be out of date (MT4: the bridge's state is old); "" when
  // they are live.
  const std::string notice = {};
};

// Broker-normalised levels for one order.
struct TradePreparation {
  const std::string symbol;
  const std::string side;
  const double entry;
  const double stop_loss;
  const double take_profit;
};

// Default counts of the loading operations.
inline constexpr int kMarketSeriesCount = 100;
inline constexpr int kChartCandleCount = 120;
inline constexpr int kAnalysisCandleCount = 220;
inline constexpr std::string_view kChartTimeframe = "M5";
inline constexpr int kPerformanceDays = 30;

// The MT5-only operations, named so that a gateway can say which it offers.
enum class Mt5Operation {
  execution_status,
  has_auto_position,
  auto_position_count,
  normalize_volume,
  strategy_candles,
  prepare_market_levels,
  // the order ticket, chart history and trade history (gateways/cockpit.h)
  symbol_quote,
  check_market,
  chart_history,
  deal_history,
  account_facts,
};

class BrokerGateway {
 public:
  BrokerGateway() = default;
  BrokerGateway(const BrokerGateway&) = delete;
  BrokerGateway& operator=(const BrokerGateway&) = delete;
  virtual ~BrokerGateway() = default;

  // --- the common operation set ---
  virtual ConnectionStatus connect(const BrokerConfig& config, const std::string& password) = 0;
  virtual void shutdown() = 0;
  // Throws Error when the account cannot be read.
  virtual LiveSnapshot snapshot() = 0;
  virtual std::vector<std::string> available_symbols() = 0;
  // available_symbols as one shared list that a gateway may hand out again, the very same object, while
  // the terminal lists the same names: a caller that kept the last answer then knows the list unchanged
  // without comparing it. The list is never changed once handed out.
  virtual std::shared_ptr<const std::vector<std::string>> available_symbols_shared() {
    return std::make_shared<const std::vector<std::string>>(available_symbols());
  }
  virtual std::string resolve_symbol(const std::string& query) = 0;
  // Why an order may not trade the symbol `query` resolves to (it names none clearly enough), or nothing
  // when it may. Gateways that take names as given refuse none.
  virtual std::optional<std::string> order_symbol_refusal(const std::string& /*query*/) { return std::nullopt; }
  virtual std::string default_symbol() = 0;
  // Keys login, server, company, currency, trade_allowed, leverage; an empty object when unreadable.
  virtual Json account_metadata() = 0;
  virtual std::vector<double> market_series(const std::string& symbol, int count) = 0;
  // An array of {time, open, high, low, close, volume} objects, oldest first.
  virtual Json chart_candles(const std::string& symbol, const std::string& timeframe, int count) = 0;
  virtual MarketMap analysis_candles(const std::string& symbol, int count) = 0;
  // Keys net_profit, win_rate, profit_factor, drawdown, roi, trades (all reals).
  virtual Json performance_metrics(int days) = 0;
  // Throws Error with a French message when no volume can be computed.
  virtual double risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) = 0;
  virtual Outcome risk_guard(double daily_loss_percent) = 0;
  // A level of 0 means that no such level is set.
  virtual Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                               double take_profit) = 0;
  virtual Outcome close_position(int64_t ticket) = 0;
  virtual Outcome modify_position(int64_t ticket, double stop_loss, double take_profit) = 0;
  virtual std::vector<std::string> protect_profitable_positions() = 0;

  // --- the gateway's kind: the MT5 gateway accepts the extra arguments below ---
  virtual bool is_mt5() const { return false; }
  // Whether the gateway offers one of the MT5-only operations (fallbacks are the caller's).
  virtual bool offers(Mt5Operation) const { return false; }

  // --- extra arguments, meaningful only when is_mt5(); the defaults forward to the common forms ---
  virtual Outcome risk_guard(double daily_loss_percent, int max_consecutive_losses, int max_daily_auto_trades) {
    (void)max_consecutive_losses;
    (void)max_daily_auto_trades;
    return risk_guard(daily_loss_percent);
  }
  virtual Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                               double take_profit, bool is_auto) {
    (void)is_auto;
    return place_market(side, symbol, volume, stop_loss, take_profit);
  }
  virtual std::vector<std::string> protect_profitable_positions(double break_even_r) {
    (void)break_even_r;
    return protect_profitable_positions();
  }
  // The same pass, each message with the level it placed; the default tells no level.
  virtual std::vector<ProtectionStep> protect_positions(double break_even_r);
  // Which rule placed the current stop and target of a position this gateway set a level on (an order,
  // a modification, a protection pass); nothing for a position it holds no record of.
  virtual std::optional<PositionLevels> level_origins(int64_t ticket) const {
    (void)ticket;
    return std::nullopt;
  }

  // --- MT5-only operations; a gateway that does not offer one throws std::logic_error ---
  virtual Outcome execution_status();
  virtual bool has_auto_position(const std::string& symbol);
  virtual int auto_position_count(const std::string& symbol);
  // auto_position_count for a name of available_symbols_shared's last answer, resolved against the
  // names of that answer rather than a list read again: the rotation counts its candidates in the pass
  // that has just read the list they come from.
  virtual int listed_auto_position_count(const std::string& listed) { return auto_position_count(listed); }
  // Open positions on the symbol whose magic is not AUTO's (the ticket's, the terminal's, another
  // expert's), and pending orders there whose magic is not AUTO's (positions to come); 0 from a
  // gateway that cannot tell.
  virtual int manual_position_count(const std::string& /*symbol*/) { return 0; }
  virtual double normalize_volume(const std::string& symbol, double volume);
  virtual MarketMap strategy_candles(const std::string& symbol, int count);
  // strategy_candles' map, shared and never changed once returned: a gateway may keep it between calls
  // and extend it with the bars closed since. The default wraps strategy_candles' answer, serial 0.
  virtual KeptMarket strategy_market(const std::string& symbol, int count);
  virtual TradePreparation prepare_market_levels(const std::string& side, const std::string& symbol,
                                                 double invalidation, double reward_risk);

  // --- MT5-only reads of the order ticket and the history (records in gateways/cockpit.h) ---
  // Throws Error "Symbole introuvable dans MT5" or "Prix indisponible".
  virtual SymbolQuote symbol_quote(const std::string& symbol);
  // place_market's checks and the terminal's pre-check of the same request, without sending it.
  virtual MarketCheck check_market(const std::string& side, const std::string& symbol, double volume,
                                   double stop_loss, double take_profit);
  // The `count` bars that opened before `before` (epoch seconds; 0 for now), oldest first.
  virtual ChartHistory chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                                     int count);
  // The deals whose time lies in [from, to] (epoch seconds), in the terminal's order.
  virtual std::vector<DealRecord> deal_history(double from, double to);
  // Throws Error "Compte MT5 deconnecte" when the account cannot be read.
  virtual AccountFacts account_facts();

  // --- a refresh's reads, orders of unknown outcome, and the terminal's own events ---
  // The reads between begin_reads and end_reads (they nest) belong to one refresh: a gateway may answer
  // a read again with what it read within it, and read what `plan` names ahead (nullptr: a connect).
  virtual void begin_reads(const ReadPlan* /*plan*/) {}
  virtual void end_reads() {}
  // Settles the orders whose outcome was unknown where the terminal now tells it; answers one French
  // line for each settled one, for the journal.
  virtual std::vector<std::string> settle_outcomes() { return {}; }
  // The orders whose outcome is still unknown: [{kind, symbol, side, volume, since, message}].
  virtual Json unknown_outcomes() { return Json::array(); }
  // Whether the terminal told of its own accord that the protection pass is due now (cleared by it).
  virtual bool take_protection_due() { return false; }
  // What the terminal told of its own accord since the last call (positions opened, closed or changed
  // outside this program), in French, oldest first.
  virtual std::vector<std::string> take_terminal_news() { return {}; }
  // The counts of the terminal's own events, for a page that waits for the next one; nullptr when this
  // gateway's terminal tells none (the MT4 bridge, the simulator): the page then polls alone.
  virtual std::shared_ptr<mt5::TerminalEvents> terminal_events() { return nullptr; }

  // --- partial closes and pending orders (MT5; other gateways answer "Disponible sur MT5 uniquement") ---
  // Closes `volume` lots of the position, fitted down to the volume step; a close that would leave less
  // than the minimum closes the whole position and says so.
  virtual Outcome close_partial(int64_t ticket, double volume);
  // The trigger and levels on the tick grid, the volume on the step; refused before sending when the
  // trigger or a level lies on the wrong side or within the stops level.
  virtual Outcome place_pending(const PendingRequest& request);
  // place_pending's checks and the terminal's pre-check of the same request, without sending it.
  virtual PendingCheck check_pending(const PendingRequest& request);
  virtual Outcome modify_pending(const PendingChange& change);
  virtual Outcome cancel_pending(int64_t ticket);
  // The account's pending orders, in the terminal's order; none from a gateway without them.
  virtual std::vector<PendingOrder> pending_orders() { return {}; }
  // Pending orders that were filled, cancelled or expired since the last call, as journal lines (French).
  virtual std::vector<std::string> take_pending_news() { return {}; }

  // --- the terminal itself, for passes that speak its interface (trade management) ---
  // Runs `work` on the MT5 terminal behind the gateway; false, without running it, when there is none.
  virtual bool with_terminal(const std::function<void(mt5::MT5Terminal&)>& work) {
    (void)work;
    return false;
  }
  // --- the economic calendar (the news blackout) ---
  // The events whose time lies in [from, to] (epoch seconds, UTC) of `currencies` (all when empty), of
  // at least `min_importance`. The default has no calendar.
  virtual CalendarRead calendar_events(int64_t /*from*/, int64_t /*to*/, const std::vector<std::string>& /*currencies*/,
                                       int /*min_importance*/) {
    return {false, {}, kCalendarUnavailable};
  }
  // The symbol's base and profit currencies (each once, empty ones left out); nothing when unknown.
  virtual std::vector<std::string> symbol_currencies(const std::string& /*symbol*/) { return {}; }
  // --- the account guard's reads and its closing (api/account_guard.h) ---
  // The deals of a period, or nullopt when the terminal could not give them whole (deal_history reads a
  // failure as "no deal", which the guard must never take for a quiet day). Not offered: nullopt.
  virtual std::optional<std::vector<DealRecord>> deal_history_read(double from, double to);
  // The tickets of the pending orders; nullopt when they could not be read (or the platform has none).
  virtual std::optional<std::vector<int64_t>> pending_order_tickets();
  // Deletes one pending order: the server would otherwise fill it after the guard closed everything.
  virtual Outcome cancel_pending_order(int64_t ticket);
};

// begin_reads for the life of the scope.
class ReadScope {
 public:
  ReadScope(BrokerGateway& gateway, const ReadPlan* plan) : gateway_(gateway) { gateway_.begin_reads(plan); }
  ~ReadScope() { gateway_.end_reads(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  BrokerGateway& gateway_;
};

}  // namespace veltrano
