// What the trading API tells the alerts: AUTO TRADE's state changes, the positions the terminal shows
// opening and closing, and the money-management day's summary, over the fake broker on a manual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/remote_control.h"
#include "common/error.h"
#include "api/dispatcher.h"
#include "gateways/mt5/mt5_gateway.h"
#include "gateways/mt5/terminal.h"
#include "support/api_fixture.h"
#include "support/temp_folder.h"
#include "terminal_sim/simulated_terminal.h"
#include "support/auto_fixture.h"
#include "support/recording_alerts.h"

namespace veltrano::testing {
namespace {

using alerts::EventKind;

class AlertWatch : public AutoTradeFixture {
 protected:
  AlertWatch() {
    alerts = recording;
    make_api();
  }
  std::vector<EventKind> kinds() {
    std::vector<EventKind> out;
    for (const auto& e : recording->take()) out.push_back(e.kind);
    return out;
  }
  std::shared_ptr<RecordingAlerts> recording = std::make_shared<RecordingAlerts>();
};

TEST_F(AlertWatch, AutoStateChangesAreToldOnceWithTheirReason) {
  connect();
  api->toggle_auto_trade(true);
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::auto_resumed});

  broker->script.guard = {false, "Limite de perte journaliere atteinte"};
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());  // the same stop again is no news
  auto told = recording->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, EventKind::money_stop);
  EXPECT_EQ(told[0].rule, "perte journaliere");
  EXPECT_NE(told[0].reason.find("Limite de perte journaliere atteinte"), std::string::npos);

  broker->script.guard = {true, "Risque autorise"};
  broker->script.execution = {false, "Activez le bouton Algo Trading dans MT5"};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::algo_trading_off});
  broker->script.execution = {true, "Execution autorisee"};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::auto_resumed});

  // The remote pause holds the cycles; lifting it lets the next cycle ask the money management again.
  EXPECT_EQ(api->pause_auto_remotely(), "AUTO TRADE en pause: aucun nouvel ordre jusqu'a /reprendre");
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::auto_paused});
  broker->clear_calls();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(broker->count("risk_guard"), 0);  // no cycle ran
  broker->script.guard = {false, "Limite de perte journaliere atteinte"};
  api->lift_remote_pause();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventKind::auto_resumed, EventKind::money_stop}));
  EXPECT_EQ(api->_auto_status_record().state, "RISK_PAUSED");

  api->toggle_auto_trade(false);
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::auto_paused});
}

TEST_F(AlertWatch, PositionsOpeningAndClosingAreToldWithTheClosingDealsResult) {
  FakePosition before;
  before.ticket = 7;
  before.profit = -3.0;
  broker->script.positions = {before};
  connect();
  api->watch_for_alerts();
  EXPECT_TRUE(recording->take().empty());  // open before the watch began

  FakePosition opened;
  opened.ticket = 8;
  opened.side = "SELL";
  opened.entry = 1.23456;
  opened.stop_loss = 1.25;
  broker->script.positions = {before, opened};
  clock.advance(1);
  api->watch_for_alerts();
  EXPECT_TRUE(recording->take().empty());  // the watch keeps its pace between reads
  clock.advance(1);
  api->watch_for_alerts();
  auto told = recording->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, EventKind::order_filled);
  EXPECT_EQ(told[0].ticket, 8);
  EXPECT_EQ(told[0].side, "sell");
  EXPECT_EQ(told[0].price, 1.23456);
  EXPECT_EQ(told[0].stop, 1.25);
  EXPECT_EQ(told[0].digits, 5);
  EXPECT_EQ(told[0].currency, "USD");

  // #7 closes at its stop in two deals; #8 closes with no deal the terminal tells (its last result).
  DealRecord first;
  first.position_id = 7;
  first.time = static_cast<int64_t>(clock.now());
  first.type = mt5::DEAL_TYPE_SELL;
  first.entry = mt5::DEAL_ENTRY_OUT;
  first.reason = 4;
  first.profit = -12.0;
  first.commission = -0.5;
  DealRecord second = first;
  second.profit = -1.0;
  broker->script.deals = {first, second};
  broker->script.positions = {};
  clock.advance(2);
  api->watch_for_alerts();
  told = recording->take();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].kind, EventKind::position_closed);
  EXPECT_EQ(told[0].ticket, 7);
  EXPECT_DOUBLE_EQ(told[0].result, -14.0);
  EXPECT_EQ(told[0].exit_reason, "stop");
  EXPECT_EQ(told[1].ticket, 8);
  EXPECT_EQ(told[1].exit_reason, "");
}

TEST_F(AlertWatch, AlertsSwitchedOnLaterStartFromWhatIsOpenThen) {
  connect();
  recording->on = false;
  FakePosition opened;
  opened.ticket = 9;
  broker->script.positions = {opened};
  clock.advance(2);
  api->watch_for_alerts();
  recording->on = true;
  clock.advance(2);
  api->watch_for_alerts();
  EXPECT_TRUE(recording->take().empty());
  broker->script.positions = {};
  clock.advance(2);
  api->watch_for_alerts();
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::position_closed});
}

TEST_F(AlertWatch, TheDaysSummaryComesAtTheMoneyManagementDaysEnd) {
  clock.set_wall(1767657595.0);  // 2026-01-05 23:59:55 UTC, the local time of this clock
  BrokerConfigFields fields;
  fields.daily_loss_percent = 2.0;
  connect(fields);
  api->watch_for_alerts();
  auto deal = [&](double profit, double at) {
    DealRecord d;
    d.position_id = static_cast<int64_t>(at);
    d.time = static_cast<int64_t>(at);
    d.entry = mt5::DEAL_ENTRY_OUT;
    d.profit = profit;
    return d;
  };
  broker->script.deals = {deal(30.0, 1767650000.0), deal(-10.0, 1767655000.0), deal(5.0, 1767657601.0)};
  broker->script.facts.balance = 1000.0;
  clock.advance(3);
  api->watch_for_alerts();
  EXPECT_TRUE(recording->take().empty());  // still the same day
  clock.advance(4);
  api->watch_for_alerts();
  const auto told = recording->take();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, EventKind::daily_summary);
  EXPECT_EQ(told[0].day, "2026-01-05");
  EXPECT_DOUBLE_EQ(told[0].result, 20.0);
  EXPECT_EQ(told[0].trades, 2);
  EXPECT_EQ(told[0].wins, 1);
  // The day began at 1 000 - 25 (what closed since): 2 % of it, none of it used by a winning day.
  ASSERT_TRUE(told[0].budget_left);
  EXPECT_DOUBLE_EQ(*told[0].budget_left, 19.5);
  clock.advance(60);
  api->watch_for_alerts();
  EXPECT_TRUE(recording->take().empty());
}

TEST_F(AlertWatch, AlgoTradingSwitchedOffIsToldOnceAutoTradeOnOrNot) {
  connect();
  broker->script.execution = {false, "Activez le bouton Algo Trading dans MT5"};
  clock.advance(2);
  api->watch_for_alerts();
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::algo_trading_off});
  api->toggle_auto_trade(true);  // refused by the same switch: no second message
  clock.advance(2);
  api->watch_for_alerts();
  EXPECT_TRUE(kinds().empty());
  broker->script.execution = {true, "Execution autorisee"};
  clock.advance(2);
  api->watch_for_alerts();
  broker->script.execution = {false, "Activez le bouton Algo Trading dans MT5"};
  clock.advance(2);
  api->watch_for_alerts();
  EXPECT_EQ(kinds(), std::vector<EventKind>{EventKind::algo_trading_off});
}

TEST_F(AlertWatch, CloseAllGoesOnPastATicketThatFails) {
  for (int64_t ticket : {1, 2, 3}) {
    FakePosition p;
    p.ticket = ticket;
    broker->script.positions.push_back(p);
  }
  connect();
  int closes = 0;
  broker->on_call = [&](const std::string& op) {
    if (op == "close_position" && ++closes == 2) throw Error("Liaison interrompue");
  };
  TradingRemote remote(*api);
  EXPECT_EQ(remote.close_all(), "2 position(s) fermee(s) sur 3, 1 refusee(s):\n#2: Liaison interrompue");
  // The failing call never reached the broker's record; the one after it did.
  std::vector<int64_t> closed;
  for (const FakeCall& call : broker->calls_of("close_position")) closed.push_back(call.args[0]);
  EXPECT_EQ(closed, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(closes, 3);
}

// The account guard's halt on the simulated terminal: told once as it is made, and AUTO stopping on it
// is no second money-management message.
TEST(AlertWatchGuard, AGuardHaltIsToldOnceAsAGuardRule) {
  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC
  setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
  auto recording = std::make_shared<RecordingAlerts>();
  sim::SimulatedTerminal* terminal = nullptr;
  TradingApiDeps deps;
  deps.config_folder = folder.path() / "settings";
  deps.guard_presets_file = VELTRANO_PRESETS_FILE;
  deps.environment = [](const std::string&) { return std::nullopt; };
  deps.alerts = recording;
  deps.gateway_factory = [&terminal](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
    sim::SimSettings settings;
    settings.fast_password_hash = true;
    auto owned = std::make_unique<sim::SimulatedTerminal>(c, settings);
    terminal = owned.get();
    return std::make_unique<MT5Gateway>(std::move(owned), c);
  };
  TradingApi api(clock, std::move(deps), /*start_worker=*/false);
  Dispatcher dispatcher(api);
  ASSERT_TRUE(successful_call(dispatcher, "connect",
                              Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001},
                                                {"password", "demo"}}}))["connected"]);
  const Json rules = {{"daily_loss", {{"value", 100.0}, {"unit", "money"}}}, {"buffer_percent", 80.0},
                      {"actions", Json::object()}};
  ASSERT_TRUE(successful_call(dispatcher, "set_guard_rules", Json::array({rules, nullptr}))["ok"]);
  const Json quote = successful_call(dispatcher, "symbol_quote", Json::array({"EURUSD"}));
  const double point = quote["point"];
  const double stop = quote["bid"].get<double>() - 2000 * point;
  ASSERT_TRUE(successful_call(dispatcher, "place_order", Json::array({"BUY", "EURUSD", 1.0, stop}))["ok"]);
  // 1 USD a point: 90 points down is a loss of 90, past the 80 the guard acts at.
  terminal->push_tick("EURUSD", quote["bid"].get<double>() - 90 * point, quote["ask"].get<double>() - 90 * point);
  recording->take();
  successful_call(dispatcher, "snapshot", Json::array({"EURUSD"}));
  successful_call(dispatcher, "toggle_auto_trade", Json::array({true}));
  successful_call(dispatcher, "snapshot", Json::array({"EURUSD"}));
  std::vector<alerts::Event> guard_events;
  for (const auto& e : recording->take()) {
    EXPECT_NE(e.kind, EventKind::money_stop);
    if (e.kind == EventKind::guard_fired) guard_events.push_back(e);
  }
  ASSERT_EQ(guard_events.size(), 1u);
  EXPECT_EQ(guard_events[0].rule, "perte journaliere");
  EXPECT_NE(guard_events[0].reason.find("Limite de perte du jour"), std::string::npos) << guard_events[0].reason;
  EXPECT_EQ(api._auto_status_record().state, "RISK_PAUSED");
}

}  // namespace
}  // namespace veltrano::testing
