#pragma once
// MT5Gateway: the broker gateway that drives a MetaTrader 5 terminal through MT5Terminal.
//
// Ownership: the gateway owns its terminal backend and borrows the clock, which must outlive it.
// Thread safety: none. TradingApi calls every operation under its one re-entrant lock; that lock also
// guards the two members of the protection pass (protection_attempts_, trade_disabled_reported_).
// The gateway keeps no copy of the account, positions or symbols: every call asks the terminal again.
//
// The sources are split by concern: mt5_session.cc (connect, account, symbols), mt5_market_data.cc,
// mt5_risk.cc (guard, performance, sizing), mt5_orders.cc, mt5_protection.cc, mt5_cockpit.cc (the
// order ticket's quote and pre-check, older bars, deal history).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "gateways/cockpit.h"
#include "gateways/gateway.h"
#include "gateways/mt5/terminal.h"

namespace veltrano {

// The chart's timeframe for a page code; anything unknown shows five minutes.
int mt5_chart_timeframe(const std::string& code);

class MT5Gateway final : public BrokerGateway {
 public:
  // Throws Error when `terminal` is null.
  MT5Gateway(std::unique_ptr<mt5::MT5Terminal> terminal, const Clock& clock);

  // --- session, account and symbols ---
  ConnectionStatus connect(const BrokerConfig& config, const std::string& password) override;
  void shutdown() override;
  LiveSnapshot snapshot() override;
  Json account_metadata() override;
  Outcome execution_status() override;
  std::vector<std::string> available_symbols() override;
  std::shared_ptr<const std::vector<std::string>> available_symbols_shared() override;
  std::string resolve_symbol(const std::string& query) override;
  // "Symbole ambigu: precisez le nom exact" for a query that matches no name exactly (after folding) and
  // either is contained in several names, or is contained in one but is digits alone or shorter than
  // three letters and digits.
  std::optional<std::string> order_symbol_refusal(const std::string& query) override;
  // resolve_symbol's answer with how it was found: by an exact match after folding, or by containment in
  // `containing` listed names (0 when nothing matched and the query is given back).
  struct SymbolMatch {
    std::string name;
    bool exact = false;
    size_t containing = 0;
  };
  SymbolMatch _match_symbol(const std::string& query);
  std::string default_symbol() override;

  // --- market data ---
  std::vector<double> market_series(const std::string& symbol, int count) override;
  Json chart_candles(const std::string& symbol, const std::string& timeframe, int count) override;
  MarketMap analysis_candles(const std::string& symbol, int count) override;
  MarketMap strategy_candles(const std::string& symbol, int count) override;
  KeptMarket strategy_market(const std::string& symbol, int count) override;

  // --- risk guard, performance and sizing ---
  Json performance_metrics(int days) override;
  Outcome risk_guard(double daily_loss_percent) override;
  Outcome risk_guard(double daily_loss_percent, int max_consecutive_losses, int max_daily_auto_trades) override;
  double risk_volume(const std::string& symbol, double entry, double stop_loss, double risk_percent) override;
  double normalize_volume(const std::string& symbol, double volume) override;
  int auto_position_count(const std::string& symbol) override;
  int listed_auto_position_count(const std::string& listed) override;
  int manual_position_count(const std::string& symbol) override;
  bool has_auto_position(const std::string& symbol) override;

  // --- order execution ---
  TradePreparation prepare_market_levels(const std::string& side, const std::string& symbol, double invalidation,
                                         double reward_risk) override;
  Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                       double take_profit) override;
  Outcome place_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                       double take_profit, bool is_auto) override;
  Outcome close_position(int64_t ticket) override;
  Outcome modify_position(int64_t ticket, double stop_loss, double take_profit) override;

  // --- order ticket and history reads (mt5_cockpit.cc) ---
  SymbolQuote symbol_quote(const std::string& symbol) override;
  MarketCheck check_market(const std::string& side, const std::string& symbol, double volume, double stop_loss,
                           double take_profit) override;
  ChartHistory chart_history(const std::string& symbol, const std::string& timeframe, int64_t before,
                             int count) override;
  std::vector<DealRecord> deal_history(double from, double to) override;
  AccountFacts account_facts() override;

  // --- the account guard's reads and closing (mt5_guard.cc) ---
  std::optional<std::vector<DealRecord>> deal_history_read(double from, double to) override;
  std::optional<std::vector<int64_t>> pending_order_tickets() override;
  Outcome cancel_pending_order(int64_t ticket) override;

  // --- position protection ---
  std::vector<std::string> protect_profitable_positions() override;
  std::vector<std::string> protect_profitable_positions(double break_even_r) override;
  std::vector<ProtectionStep> protect_positions(double break_even_r) override;
  // Recorded as each level is accepted by the terminal: the order's own levels (Order, or AutoPlan for
  // an automatic order), a modification's (User), a protection pass's stop (Emergency, BreakEven).
  std::optional<PositionLevels> level_origins(int64_t ticket) const override;

  // --- a refresh's reads, orders of unknown outcome, events (mt5_outcomes.cc) ---
  void begin_reads(const ReadPlan* plan) override;
  void end_reads() override;
  std::vector<std::string> settle_outcomes() override;
  Json unknown_outcomes() override;
  bool take_protection_due() override { return terminal_->take_protection_due(); }
  std::vector<std::string> take_terminal_news() override { return terminal_->take_notices(); }
  std::shared_ptr<mt5::TerminalEvents> terminal_events() override { return terminal_->events(); }

  // --- partial closes and pending orders (mt5_pending.cc) ---
  Outcome close_partial(int64_t ticket, double volume) override;
  Outcome place_pending(const PendingRequest& request) override;
  PendingCheck check_pending(const PendingRequest& request) override;
  Outcome modify_pending(const PendingChange& change) override;
  Outcome cancel_pending(int64_t ticket) override;
  std::vector<PendingOrder> pending_orders() override;
  std::vector<std::string> take_pending_news() override;
  bool with_terminal(const std::function<void(mt5::MT5Terminal&)>& work) override {
    work(*terminal_);
    return true;
  }
  // --- the economic calendar (mt5_calendar.cc) ---
  CalendarRead calendar_events(int64_t from, int64_t to, const std::vector<std::string>& currencies,
                               int min_importance) override;
  std::vector<std::string> symbol_currencies(const std::string& symbol) override;

  bool is_mt5() const override { return true; }
  bool offers(Mt5Operation) const override { return true; }

  // The order filling value for a symbol's filling flags; the name is used as passed, unresolved.
  int _filling_mode(const std::string& symbol);
  // place_market's own checks in their order, then the request it sends: the first refusal, or the
  // request. check_market pre-checks the very same request.
  std::variant<Outcome, mt5::TradeRequest> _market_request(const std::string& side, const std::string& symbol,
                                                           double volume, double stop_loss, double take_profit,
                                                           bool is_auto);

 private:
  // An order_send that answered nothing and whose outcome the terminal could not tell yet.
  struct UnknownOrder {
    enum class Kind { Open, Close, Modify } kind = Kind::Open;
    mt5::TradeRequest request;
    std::string side;
    double sent_at = 0.0;
    uint64_t token = 0;  // the terminal's number for its late answer
    bool is_auto = false;
    std::vector<int64_t> open_before;  // the positions of the symbol before an opening order
  };
  enum class Found { None, One, Several };
  // begin_reads' two batches for a dashboard refresh.
  void read_ahead(const ReadPlan& plan);
  // Whether the terminal shows `order` executed: a deal or a position of its symbol, side and magic that
  // appeared since, for an opening (a partial fill counts); the position gone for a close; its levels
  // for a modification.
  Found find_execution(const UnknownOrder& order, int64_t& ticket, double& volume);
  // place_market's, close_position's and modify_position's answer after order_send answered nothing.
  Outcome after_lost_answer(UnknownOrder order, const std::string& not_sent);
  Outcome executed(const UnknownOrder& order, int retcode, int64_t ticket, double volume, const std::string& comment);
  int unknown_auto_opens(const std::string& symbol) const;
  // The clock, held still for the reads of one refresh so that they name the same bounds.
  double now() const { return reads_now_ ? *reads_now_ : clock_.now(); }

  // The terminal's last failure, as the text that messages quote.
  std::string last_error_text() const;
  MarketMap load_map(const std::string& symbol, int count, const std::vector<std::pair<std::string, int>>& table);
  // The strategy map's selection and reads named to a terminal that answers them as one batch.
  void read_strategy_ahead(const std::string& name, int count);
  std::vector<mt5::Deal> deals_between(double from, double to);
  // The compact names of `symbols`, from the fold of an earlier call when the terminal lists the same
  // names (case folding was most of resolve_symbol's cost, and every refresh resolves).
  const std::vector<std::string>& compact_names(const std::vector<mt5::SymbolInfo>& symbols);
  const std::vector<std::string>& compact_names(const std::vector<std::string>& names);
  // _match_symbol's search of `query` in `names` (the terminal's, in its order) and their compact forms.
  SymbolMatch match_in(const std::string& query, const std::vector<std::string>& names,
                       const std::vector<std::string>& compact);
  // auto_position_count's count of the positions `positions_get` found for the resolved name.
  int auto_positions_of(const std::optional<std::string>& resolved);

  std::unique_ptr<mt5::MT5Terminal> terminal_;
  const Clock& clock_;
  // Guarded by TradingApi's lock, like every call of this class.
  std::unordered_map<int64_t, double> protection_attempts_;  // ticket -> wall time of the last request
  bool trade_disabled_reported_ = false;
  // Positions without a stop whose emergency stop could only lie at or below zero or on the wrong side
  // of the price: reported once while they stay so.
  std::unordered_set<int64_t> unplaceable_reported_;
  std::vector<UnknownOrder> unknown_;
  std::vector<int64_t> open_before_;  // the positions _market_request saw on the order's symbol
  std::vector<std::string> notes_;  // journal lines waiting for settle_outcomes
  int reads_depth_ = 0;
  std::optional<double> reads_now_;
  // Position ticket -> the origin of its current levels, for every position this session set a level on;
  // kept after the position closes, for its exit reason.
  std::unordered_map<int64_t, PositionLevels> level_origins_;
  void record_levels(const PositionLevels& change);
  // The strategy maps of the symbols read so far, each extended with the bars closed since the last read
  // (rebuilding five series of closed bars at every cycle was most of a strategy cycle).
  struct StrategyMarket {
    int count = 0;
    std::shared_ptr<MarketMap> map;
    uint64_t serial = 0;
  };
  std::unordered_map<std::string, StrategyMarket> strategy_markets_;
  // available_symbols' answer for the names the terminal listed last, in the terminal's order: ordering
  // folds every name, and AUTO asks at every cycle for a list that seldom changes.
  std::vector<std::string> listed_names_;
  std::shared_ptr<const std::vector<std::string>> listed_order_;
  std::optional<std::string> folded_query_;  // resolve_symbol's last query, and its compact form
  std::string compact_query_;
  std::vector<std::string> folded_names_;   // the names compact_names_ was folded from, in order
  std::vector<std::string> compact_names_;
  // The pending orders seen at the last take_pending_news, by ticket (nullopt before the first look, so
  // that the orders already there at a connect are not news), and the wall time of that look.
  std::optional<std::unordered_map<int64_t, PendingOrder>> pending_seen_;
  double pending_seen_at_ = 0.0;
  // The pending orders take_pending_news read within the current refresh (begin_reads), which
  // pending_orders answers again rather than asking the terminal twice; dropped at end_reads and by
  // every order operation.
  std::optional<std::vector<PendingOrder>> pending_read_;
  // place_pending's checks in their order, then the request it sends.
  std::variant<std::string, mt5::TradeRequest> pending_request(const PendingRequest& request, PendingRequest& fitted);
};

}  // namespace veltrano
