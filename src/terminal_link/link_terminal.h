#pragma once
// LinkTerminal: the MT5Terminal backend that answers each call by asking the Expert Advisor running in a
// real MetaTrader 5 terminal (docs/terminal-link.md), through the program's listener. One per gateway;
// the listener outlives it, and its shutdown ends this gateway's session only, leaving the Expert
// Advisor's connection and the listener open.
//
// An Expert Advisor cannot log its terminal in to another account: initialize checks that the terminal's
// login and server are the ones asked for, and the password never leaves this object. Until a user has
// confirmed a run on a real terminal, an account whose trade mode is real is refused unless
// VELTRANO_LINK_ALLOW_REAL=1.
// Not thread-safe: the gateway calls it under TradingApi's lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "gateways/mt5/terminal.h"
#include "terminal_link/link_channel.h"

namespace veltrano::link {

struct LinkTerminalOptions {
  std::chrono::milliseconds call_deadline{5000};  // every call's answer must come within this
  std::chrono::milliseconds pairing_wait{5000};   // initialize waits this long for a paired Expert Advisor
  bool allow_real = false;                        // VELTRANO_LINK_ALLOW_REAL=1
};

// The options with call_deadline from VELTRANO_LINK_TIMEOUT_MS and allow_real from
// VELTRANO_LINK_ALLOW_REAL. Throws veltrano::Error on a malformed value.
LinkTerminalOptions link_options_from_environment();

// The text of last_error after a refused real account.
extern const char* const kRealAccountRefused;
// The text of last_error for a pending order asked of an Expert Advisor of protocol version 1, which
// knows neither the order reads nor the order actions (code RES_E_UNSUPPORTED).
extern const char* const kOrdersNeedVersion2;

class LinkTerminal : public mt5::MT5Terminal {
 public:
  // The channel must outlive this object.
  LinkTerminal(LinkChannel& channel, LinkTerminalOptions options = {});
  ~LinkTerminal() override;

  bool initialize(const mt5::InitializeOptions& options) override;
  void shutdown() override;
  mt5::LastError last_error() const override;
  std::optional<mt5::AccountInfo> account_info() override;
  std::optional<mt5::TerminalInfo> terminal_info() override;
  std::optional<std::vector<mt5::SymbolInfo>> symbols_get() override;
  bool symbol_select(const std::string& name, bool enable) override;
  std::optional<mt5::SymbolInfo> symbol_info(const std::string& name) override;
  std::optional<mt5::Tick> symbol_info_tick(const std::string& name) override;
  std::optional<std::vector<mt5::Position>> positions_get(const mt5::PositionFilter& filter = {}) override;
  std::optional<std::vector<mt5::Rate>> copy_rates_from_pos(const std::string& symbol, int timeframe, int start,
                                                            int count) override;
  // Answered by an Expert Advisor that offers it (only the bars after `after` cross the link); the
  // default's whole window otherwise.
  std::optional<ClosedRates> copy_closed_rates_after(const std::string& symbol, int timeframe, int64_t after,
                                                     int count) override;
  std::optional<std::vector<mt5::Deal>> history_deals_get(double from, double to) override;
  std::optional<mt5::OrderCheckResult> order_check(const mt5::TradeRequest& request) override;
  std::optional<mt5::OrderSendResult> order_send(const mt5::TradeRequest& request) override;
  // Pending orders need an Expert Advisor of version 2; a partial close is a plain order_send (a deal
  // on the position for less than its volume) in both versions.
  bool supports_orders() const override { return open_ && version_ >= 2; }
  std::optional<std::vector<mt5::Order>> orders_get(const mt5::OrderFilter& filter = {}) override;
  std::optional<std::vector<mt5::Order>> history_orders_get(double from, double to) override;
  // Version 2 only: an Expert Advisor of version 1 cannot tell, and is not asked (the answer is then
  // "unknown").
  std::optional<mt5::SymbolSession> symbol_session(const std::string& name) override;

  void begin_reads() override;
  void read_ahead(const mt5::ReadAhead& reads) override;
  void end_reads() override;
  mt5::SendFate last_send_fate() const override { return send_fate_; }
  uint64_t last_send_token() const override { return send_token_; }
  mt5::LateSend late_send(uint64_t token) override;
  bool take_protection_due() override { return protection_due_.exchange(false); }
  // What the terminal's events told that Veltrano did not do itself: a position opened in the terminal,
  // one closed (a stop or target hit, a close by hand), levels changed by hand.
  std::vector<std::string> take_notices() override;
  bool reads_ahead() const override { return version_ >= 2; }
  // Live while the open session's Expert Advisor speaks version 2 (it sends events).
  std::shared_ptr<mt5::TerminalEvents> events() override { return events_; }
  // The terminal's calendar, from an Expert Advisor of protocol version 2 (version 1 has none).
  bool supports_calendar() const override { return version_ >= 2; }
  std::optional<std::vector<mt5::CalendarEvent>> calendar_events(const mt5::CalendarQuery& query) override;

  // The protocol agreed with the Expert Advisor of the open session (0: none).
  int protocol_version() const { return version_; }

 private:
  // The answer's result, or nullopt with last_error set.
  std::optional<Answer> ask(std::string_view method, const std::vector<std::string>& fields = {},
                            CallTrace* trace = nullptr);
  // The answer to `answer` as a call's: its own failure sets last_error.
  std::optional<Answer> accept(Answer answer);
  bool peer_changed();
  void take_peer(const PeerInfo& peer);
  // copy_closed_rates_after's request fields, with the epoch held for its series.
  std::vector<std::string> closed_rates_fields(const std::string& symbol, int timeframe, int64_t after, int count);
  void set_session_events();
  void on_event(const Event& event);
  // The journal's line for a partial close told by the terminal. Caller holds news_mutex_.
  std::string partial_close_line(const std::string& ticket, const Event& event) const;
  // Decodes a result with `decode`; a malformed result is the terminal answering garbage.
  template <typename F>
  auto decode(const Answer& answer, F decode) -> std::optional<decltype(decode(answer))>;
  int64_t offset_of(const Answer& answer);
  // The request's fields in the agreed version; nullopt with last_error set when it is an order action
  // that version 1 cannot carry.
  std::optional<std::vector<std::string>> order_fields(const mt5::TradeRequest& request);

  LinkChannel& channel_;
  LinkTerminalOptions options_;
  bool open_ = false;
  bool found_none_ = false;  // the last initialize waited in vain for an Expert Advisor
  uint64_t session_ = 0;
  int64_t login_ = 0;  // the account of the open session
  std::string server_;
  int64_t server_offset_ = 0;
  int version_ = 0;
  bool closed_rates_ = false;  // the open session's Expert Advisor offers copy_closed_rates_after
  // The history epoch of each (symbol, timeframe, count) as the Expert Advisor told it last in this
  // session: the bars this program handed out for it are from that epoch.
  // and the server offset its bars were put in UTC with.
  struct HeldEpoch {
    int64_t epoch = 0;
    int64_t offset = 0;
  };
  uint64_t epochs_session_ = 0;
  std::map<std::string, HeldEpoch> epochs_;
  mt5::LastError last_error_;
  // Answers kept while reads are grouped (begin_reads), by request text; see MT5Terminal.
  int reads_depth_ = 0;
  std::map<std::string, Answer> kept_;
  mt5::SendFate send_fate_ = mt5::SendFate::NotSent;
  uint64_t send_token_ = 0;
  uint64_t subscription_ = 0;
  std::atomic<bool> protection_due_{false};
  const std::shared_ptr<mt5::TerminalEvents> events_ = std::make_shared<mt5::TerminalEvents>();
  // Written by the listener's reading thread (events), read by the gateway's.
  std::mutex news_mutex_;
  std::vector<std::string> news_;
  std::string currency_;  // the account's, for the results the news tell
  // Positions this program just closed or changed: the event it expects back ("closed" or "changed").
  struct Echo {
    std::string what;
    std::chrono::steady_clock::time_point at;
  };
  std::map<int64_t, Echo> own_;
};

}  // namespace veltrano::link
