// The API end to end through the dispatcher, against the simulated terminal behind the real MT5
// gateway, with the real analysis: what a new user does on the dashboard. Every case runs on the
// simulator directly, through the terminal link (the link peer serving the simulator, as the Expert
// Advisor serves a real terminal), through the link at 15 ms a call, through the link peer playing an
// Expert Advisor of protocol version 1, and through the link with the MQL5 Expert Advisor's own code
// serving the simulator (tests/mql).
#include <algorithm>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "support/api_fixture.h"
#include "api/dispatcher.h"
#include "common/text.h"
#include "support/sim_gateway.h"
#include "support/trading_api_peer.h"
#include "support/link_harness.h"
#ifdef VELTRANO_WITH_EXPERT
#include "expert_harness.h"
#endif

namespace veltrano::testing {
namespace {

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SimulatorEndToEnd : public ::testing::TestWithParam<Backend> {
 protected:
  SimulatorEndToEnd() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    if (GetParam() == Backend::Direct) {
      deps.gateway_factory = simulator_gateway_factory();
    } else {
      // One terminal for the whole test, logged in to the demo account, as a running MT5 is; each
      // connect builds a new gateway on the same link.
      sim::SimSettings settings;
      settings.fast_password_hash = true;
      terminal = std::make_unique<sim::SimulatedTerminal>(clock, settings);
      mt5::InitializeOptions login;
      login.login = 5001;
      login.password = "demo";
      login.server = "Veltrano-Demo";
      EXPECT_TRUE(terminal->initialize(login));
#ifdef VELTRANO_WITH_EXPERT
      if (GetParam() == Backend::Expert) expert = std::make_unique<ExpertHarness>(*terminal, clock);
#endif
      if (GetParam() != Backend::Expert) {
        link = std::make_unique<LinkHarness>(*terminal, latency_for(GetParam()), peer_options_for(GetParam()));
      }
      deps.gateway_factory = [this](GatewayKind kind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
        if (kind != GatewayKind::MT5) throw Error("Passerelle MT4 absente de ce test");
#ifdef VELTRANO_WITH_EXPERT
        if (expert) return std::make_unique<MT5Gateway>(expert->terminal(), c);
#endif
        return std::make_unique<MT5Gateway>(link->terminal(), c);
      };
    }
    deps.environment = [](const std::string&) { return std::nullopt; };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher = std::make_unique<Dispatcher>(*api);
  }

  // The call's result, failing the test when the call itself failed.
  Json call(const std::string& name, Json args = Json::array()) { return successful_call(*dispatcher, name, args); }

  // The request lines the terminal's side has read: the link's round trips.
  int lines_received() const {
#ifdef VELTRANO_WITH_EXPERT
    if (expert) return expert->chart().ea().lines_received();
#endif
    return link->peer().lines_received();
  }
  // Through the link, to a peer or to the Expert Advisor's own code, of protocol version 2.
  bool linked_v2() const {
#ifdef VELTRANO_WITH_EXPERT
    if (expert) return true;
#endif
    return link && GetParam() != Backend::LinkVersion1;
  }

  Json connect() {
    return call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"}, {"login", 5001},
                                              {"password", "demo"}}}));
  }

  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC: every market open
  std::unique_ptr<sim::SimulatedTerminal> terminal;  // behind the link only
  std::unique_ptr<LinkHarness> link;
#ifdef VELTRANO_WITH_EXPERT
  std::unique_ptr<ExpertHarness> expert;
#endif
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_P(SimulatorEndToEnd, DisconnectedAnswersAreExact) {
  const Json refused = Json{{"ok", false}, {"message", "Compte deconnecte"}};
  EXPECT_EQ(call("snapshot"), (Json{{"connected", false}, {"message", "Compte deconnecte"}}));
  EXPECT_EQ(call("analyze", Json::array({"EURUSD"})), refused);
  EXPECT_EQ(call("scan", Json::array({"vol"})), Json::array());
  EXPECT_EQ(call("place_order", Json::array({"BUY", "EURUSD", 0.1})), refused);
  EXPECT_EQ(call("execute_signal", Json::array({"EURUSD"})), refused);
  EXPECT_EQ(call("close_position", Json::array({1})), refused);
  EXPECT_EQ(call("modify_position", Json::array({1, 0, 0})), refused);
  EXPECT_EQ(call("risk_settings"), refused);
  EXPECT_EQ(call("update_risk_settings", Json::array({Json::object()})), refused);
}

TEST_P(SimulatorEndToEnd, ConnectRefreshAnalyseAndScan) {
  const Json connected = connect();
  ASSERT_TRUE(connected["connected"]) << connected.dump();
  EXPECT_THAT(keys_of(connected),
              ::testing::ElementsAre("connected", "message", "platform", "account", "symbols", "auto_status"));
  EXPECT_THAT(keys_of(connected["account"]),
              ::testing::ElementsAre("login", "server", "company", "currency", "trade_allowed", "leverage"));

  const Json snap = call("snapshot", Json::array({"", "M15"}));
  ASSERT_TRUE(snap["connected"]);
  EXPECT_FALSE(snap["symbol"].get<std::string>().empty());
  EXPECT_EQ(snap["balance"], 10000.0);
  EXPECT_EQ(snap["candles"].size(), 120u);
  EXPECT_THAT(keys_of(snap["candles"][0]), ::testing::ElementsAre("time", "open", "high", "low", "close", "volume"));
  EXPECT_THAT(keys_of(snap["performance"]),
              ::testing::ElementsAre("net_profit", "win_rate", "profit_factor", "drawdown", "roi", "trades"));

  const Json report = call("analyze", Json::array({"Volatility 75 Index"}));
  EXPECT_THAT(keys_of(report),
              ::testing::ElementsAre("symbol", "direction", "confidence", "entry", "zone", "stop_loss",
                                     "take_profits", "ratio", "duration", "details", "ok", "formatted"));
  EXPECT_EQ(report["symbol"], "Volatility 75 Index");
  EXPECT_NE(report["formatted"].get<std::string>().find("Volatility 75 Index"), std::string::npos);

  const Json rows = call("scan", Json::array({"vol"}));
  ASSERT_FALSE(rows.empty());
  EXPECT_LE(rows.size(), 15u);
  int64_t previous = 101;
  for (const Json& row : rows) {
    EXPECT_THAT(keys_of(row), ::testing::ElementsAre("symbol", "direction", "confidence", "quality", "strategy"));
    EXPECT_THAT(keys_of(row["strategy"]), ::testing::ElementsAre("confirmed", "signal", "confidence", "reason"));
    EXPECT_NE(casefold(row["symbol"].get<std::string>()).find("vol"), std::string::npos);
    EXPECT_LE(row["confidence"].get<int64_t>(), previous);
    previous = row["confidence"].get<int64_t>();
  }
}

TEST_P(SimulatorEndToEnd, PlaceModifyAndCloseAnOrder) {
  ASSERT_TRUE(connect()["connected"]);
  const Json snap = call("snapshot", Json::array({"Volatility 75 Index"}));
  const double price = snap["candles"].back()["close"].get<double>();
  // Levels on the symbol's grid of 0.01, as a broker requires of a manual order.
  const auto on_grid = [](double level) { return std::round(level * 100.0) / 100.0; };
  const Json placed = call("place_order", Json::array({"buy", "Volatility 75 Index", 0.5, on_grid(price * 0.97),
                                                       on_grid(price * 1.05)}));
  ASSERT_TRUE(placed["ok"]) << placed.dump();
  Json positions = call("snapshot", Json::array({"Volatility 75 Index"}))["positions"];
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_THAT(keys_of(positions[0]), ::testing::ElementsAre("ticket", "symbol", "side", "volume", "entry", "current",
                                                            "stop_loss", "take_profit", "profit", "auto"));
  EXPECT_EQ(positions[0]["auto"], false);
  EXPECT_EQ(positions[0]["side"], "BUY");
  const int64_t ticket = positions[0]["ticket"];
  const double stop = positions[0]["stop_loss"];

  const Json modified = call("modify_position", Json::array({ticket, 0, on_grid(price * 1.08)}));
  EXPECT_TRUE(modified["ok"]) << modified.dump();
  positions = call("snapshot")["positions"];
  EXPECT_EQ(positions[0]["stop_loss"], stop) << "a stop loss of 0 keeps the current stop";
  EXPECT_GT(positions[0]["take_profit"].get<double>(), price * 1.07);

  const Json closed = call("close_position", Json::array({std::to_string(ticket)}));
  EXPECT_TRUE(closed["ok"]) << closed.dump();
  EXPECT_TRUE(call("snapshot")["positions"].empty());
}

// The analysis resolves " 5 " to Jump 25 Index; an order never trades a symbol the user did not name.
TEST_P(SimulatorEndToEnd, OrdersOnAnAmbiguousSymbolAreRefused) {
  ASSERT_TRUE(connect()["connected"]);
  EXPECT_EQ(call("analyze", Json::array({" 5 "}))["symbol"], "Jump 25 Index");
  const Json refused = Json{{"ok", false}, {"message", "Symbole ambigu: precisez le nom exact"}};
  for (const char* query : {" 5 ", "75 Index", "jump", "USD", "Volatility", "Index"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(call("place_order", Json::array({"BUY", query, 0.01})), refused);
    EXPECT_EQ(call("execute_signal", Json::array({query})), refused);
    EXPECT_EQ(call("symbol_quote", Json::array({query})), refused);
    EXPECT_EQ(call("order_preview", Json::array({Json{{"side", "BUY"}, {"symbol", query}, {"volume", 0.01}}})), refused);
  }
  EXPECT_TRUE(call("snapshot")["positions"].empty());
}

TEST_P(SimulatorEndToEnd, SignalAnswersAndMoneyManagement) {
  ASSERT_TRUE(connect()["connected"]);
  for (const char* symbol : {"Volatility 75 Index", "Step Index", "EURUSD"}) {
    SCOPED_TRACE(symbol);
    const Json answer = call("execute_signal", Json::array({symbol}));
    const std::string message = answer["message"];
    if (answer.contains("volume")) {
      EXPECT_GT(answer["volume"].get<double>(), 0.0);
    } else {
      EXPECT_FALSE(answer["ok"]);
      EXPECT_EQ(message.rfind("Strategie systematique non confirmee: ", 0), 0u) << message;
    }
  }

  Json settings = call("risk_settings")["settings"];
  EXPECT_EQ(settings["equity"].get<double>() > 0.0, true);
  settings["max_risk_percent"] = 0.5;
  settings["max_auto_positions"] = 2;
  const Json updated = call("update_risk_settings", Json::array({settings}));
  ASSERT_TRUE(updated["ok"]) << updated.dump();
  EXPECT_EQ(updated["settings"]["profile"], "PRUDENT");
  EXPECT_EQ(updated["message"], "Money Management enregistre: risque 0.5% | stop jour 3% | max 2 positions");
  settings["max_auto_positions_per_symbol"] = 3;
  EXPECT_EQ(call("update_risk_settings", Json::array({settings})),
            (Json{{"ok", false}, {"message", "La limite par actif ne peut pas depasser la limite globale"}}));
  const Json logs = call("snapshot")["logs"];
  EXPECT_THAT(logs, ::testing::Contains(updated["message"]));
  EXPECT_EQ(call("disconnect", Json::array({true})), (Json{{"ok", true}}));
  EXPECT_TRUE(call("bootstrap")["needs_login"]);
}

TEST_P(SimulatorEndToEnd, AutoTradeCyclesOnTheDemoBroker) {
  ASSERT_TRUE(connect()["connected"]);
  const Json on = call("toggle_auto_trade", Json::array({true}));
  ASSERT_TRUE(on["ok"]) << on.dump();
  for (int cycle = 0; cycle < 6; ++cycle) {
    TradingApiTestPeer::run_auto_cycle(*api);
    clock.advance(2.0);
  }
  const Json status = call("snapshot")["auto_status"];
  // The demo broker's seeded prices give the same signal whichever backend is behind.
  EXPECT_TRUE(status["enabled"]);
  EXPECT_EQ(status["state"], "ORDER_EXECUTED") << status.dump();
  EXPECT_EQ(call("snapshot")["positions"].size(), 1u);
  if (terminal) {
    // Every position AUTO opened through the link carries the automatic magic number.
    const auto positions = terminal->positions_get();
    ASSERT_TRUE(positions.has_value());
    EXPECT_EQ(positions->size(), 1u);
    for (const mt5::Position& p : *positions) EXPECT_EQ(p.magic, AUTO_MAGIC);
  }
}

// Through the link each terminal call is a round trip through the Expert Advisor's timer loop: a connect
// takes at most four and a dashboard refresh at most three (they are counted at the peer, or at the
// Expert Advisor's sockets).
TEST_P(SimulatorEndToEnd, AConnectAndASnapshotTakeFewRoundTrips) {
  if (!linked_v2()) GTEST_SKIP() << "no batches behind the simulator";
  const int start = lines_received();
  ASSERT_TRUE(connect()["connected"]);
  const int connected = lines_received();
  EXPECT_LE(connected - start, 4);
  for (const Json& args : {Json::array({"", "M15"}), Json::array({"Volatility 75 Index", "M5"})}) {
    SCOPED_TRACE(args.dump());
    const int before = lines_received();
    const Json snap = call("snapshot", args);
    ASSERT_TRUE(snap["connected"]) << snap.dump();
    EXPECT_EQ(snap["candles"].size(), 120u);
    EXPECT_LE(lines_received() - before, 3);
  }
  // The ticket's quote, asked after every refresh, sessions included: the symbol list, then one batch.
  const int before_quote = lines_received();
  const Json quote = call("symbol_quote", Json::array({"EURUSD"}));
  ASSERT_TRUE(quote["ok"]) << quote.dump();
  EXPECT_EQ(quote["market_open"], true);
  EXPECT_LE(lines_received() - before_quote, 2);
}

// A position opened in the terminal without a stop gets its emergency stop from the terminal's own
// event, by the worker alone: no page asks for a snapshot, AUTO TRADE is off.
TEST_P(SimulatorEndToEnd, APositionWithoutAStopIsProtectedOnTheTerminalsEvent) {
  if (!linked_v2()) GTEST_SKIP() << "no events from this terminal";
  ASSERT_TRUE(connect()["connected"]);
  EXPECT_FALSE(api->tick_worker_once());
  const auto tick = terminal->symbol_info_tick("Volatility 75 Index");
  ASSERT_TRUE(tick.has_value());
  mt5::TradeRequest manual;
  manual.symbol = "Volatility 75 Index";
  manual.volume = 0.5;
  manual.type = mt5::ORDER_TYPE_BUY;
  manual.price = tick->ask;
  manual.deviation = 30;
  manual.type_filling = mt5::ORDER_FILLING_IOC;
  const auto sent = terminal->order_send(manual);
  ASSERT_TRUE(sent && sent->retcode == mt5::TRADE_RETCODE_DONE);
  auto stop_of = [&] {
    const auto positions = terminal->positions_get();
    return positions && positions->size() == 1 ? positions->front().sl : 0.0;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stop_of() <= 0.0 && std::chrono::steady_clock::now() < give_up) {
    (void)api->tick_worker_once();
    std::this_thread::yield();
  }
  EXPECT_GT(stop_of(), 0.0);
  EXPECT_LT(stop_of(), tick->bid);
  // The journal tells of the position opened outside Veltrano, once; the stop Veltrano placed is no news.
  const int64_t ticket = terminal->positions_get()->front().ticket;
  std::vector<std::string> texts;
  const Json journal = api->journal(0);
  for (const Json& line : journal["lines"]) texts.push_back(line["text"].get<std::string>());
  EXPECT_THAT(texts, ::testing::Contains("Terminal: position #" + std::to_string(ticket) +
                                         " ouverte hors de Veltrano (BUY Volatility 75 Index 0.5 lot, sans stop)"));
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains(::testing::HasSubstr("changes dans le terminal"))));

  // Veltrano's own close is no news; a close made in the terminal is.
  ASSERT_TRUE(call("close_position", Json::array({ticket}))["ok"]);
  auto journal_texts = [&] {
    std::vector<std::string> out;
    const Json journal_now = api->journal(0);
    for (const Json& line : journal_now["lines"]) out.push_back(line["text"].get<std::string>());
    return out;
  };
  // Until the journal holds a line starting with `text`, driving the worker as its wake-ups would.
  auto wait_for_news = [&](const std::string& text) {
    const auto give_up_news = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto found = [&] {
      const auto lines = journal_texts();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
    };
    while (!found() && std::chrono::steady_clock::now() < give_up_news) {
      (void)api->tick_worker_once();
      std::this_thread::yield();
    }
    return found();
  };
  const auto again = terminal->order_send(manual);
  ASSERT_TRUE(again && again->retcode == mt5::TRADE_RETCODE_DONE);
  const std::string second = "Terminal: position #" + std::to_string(again->order);
  ASSERT_TRUE(wait_for_news(second + " ouverte hors de Veltrano"));
  mt5::TradeRequest close = manual;
  close.type = mt5::ORDER_TYPE_SELL;
  close.price = terminal->symbol_info_tick("Volatility 75 Index")->bid;
  close.position = again->order;
  ASSERT_EQ(terminal->order_send(close)->retcode, mt5::TRADE_RETCODE_DONE);
  EXPECT_TRUE(wait_for_news(second + " fermee (stop, objectif ou cloture dans le terminal)"));
  texts = journal_texts();
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains("Terminal: position #" + std::to_string(ticket) +
                                                        " fermee (stop, objectif ou cloture dans le terminal)")));
}

// A partial close made in the terminal is told as one: "fermeture partielle" with the volume closed, the
// deal's realised result and what remains, never as a position "ouverte hors de Veltrano".
TEST_P(SimulatorEndToEnd, APartialCloseInTheTerminalIsJournalledAsOne) {
  if (!linked_v2()) GTEST_SKIP() << "no events from this terminal";
  ASSERT_TRUE(connect()["connected"]);
  const std::string symbol = "Volatility 75 Index";
  const auto tick = terminal->symbol_info_tick(symbol);
  ASSERT_TRUE(tick.has_value());
  mt5::TradeRequest manual;
  manual.symbol = symbol;
  manual.volume = 0.5;
  manual.type = mt5::ORDER_TYPE_BUY;
  manual.price = tick->ask;
  manual.sl = std::round((tick->bid * 0.9) * 100) / 100;
  manual.deviation = 30;
  manual.type_filling = mt5::ORDER_FILLING_IOC;
  const auto opened = terminal->order_send(manual);
  ASSERT_TRUE(opened && opened->retcode == mt5::TRADE_RETCODE_DONE);
  const int64_t ticket = static_cast<int64_t>(opened->order);
  const std::string position = "position #" + std::to_string(ticket);
  auto journal_texts = [&] {
    std::vector<std::string> out;
    const Json journal = api->journal(0);
    for (const Json& line : journal["lines"]) out.push_back(line["text"].get<std::string>());
    return out;
  };
  auto wait_for_news = [&](const std::string& part) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto found = [&] {
      const auto lines = journal_texts();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    while (!found() && std::chrono::steady_clock::now() < give_up) {
      (void)api->tick_worker_once();
      std::this_thread::yield();
    }
    return found();
  };
  ASSERT_TRUE(wait_for_news(position + " ouverte hors de Veltrano"));

  mt5::TradeRequest part = manual;
  part.type = mt5::ORDER_TYPE_SELL;
  part.volume = 0.2;
  part.sl = 0;
  part.price = terminal->symbol_info_tick(symbol)->bid;
  part.position = ticket;
  const auto partial = terminal->order_send(part);
  ASSERT_TRUE(partial && partial->retcode == mt5::TRADE_RETCODE_DONE);
  ASSERT_TRUE(wait_for_news("fermeture partielle de la " + position)) << ::testing::PrintToString(journal_texts());
  const auto deals = terminal->history_deals_get(0, 4e9);
  ASSERT_TRUE(deals.has_value());
  const auto deal = std::find_if(deals->begin(), deals->end(), [&](const mt5::Deal& d) {
    return d.position_id == ticket && d.entry == mt5::DEAL_ENTRY_OUT;
  });
  ASSERT_NE(deal, deals->end());
  const double result = deal->profit + deal->commission + deal->swap + deal->fee;
  const auto texts = journal_texts();
  EXPECT_THAT(texts, ::testing::Contains(fmt::format("Terminal: fermeture partielle de la {} dans le terminal (0.2 lot, "
                                                     "resultat {:.2f} USD; reste 0.3 lot)", position, result)));
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [&](const std::string& l) { return l.find(position + " ouverte") != std::string::npos; }),
            1);
  EXPECT_THAT(texts, ::testing::Not(::testing::Contains(::testing::HasSubstr(position + " fermee"))));
}

// The page waits on terminal_events for the terminal's next event rather than polling alone: the wait
// ends when the terminal tells a trade, holds no lock (a snapshot goes through meanwhile), and a
// terminal without events answers at once, so the page keeps its own rhythm.
TEST_P(SimulatorEndToEnd, APageWaitingForTerminalEventsWakesOnATradeAndHoldsUpNoCall) {
  EXPECT_EQ(call("terminal_events", Json::array({-1, 0}))["events"], false);  // nothing connected
  ASSERT_TRUE(connect()["connected"]);
  const Json first = call("terminal_events", Json::array({-1, 0}));
  if (!linked_v2()) {
    EXPECT_EQ(first["events"], false);
    // Asked to wait, it answers at once all the same: there is nothing to wait for.
    EXPECT_EQ(call("terminal_events", Json::array({first["seq"], 60000}))["events"], false);
    return;
  }
  ASSERT_EQ(first["events"], true) << first.dump();
  const int64_t seen = first["seq"].get<int64_t>();
  std::promise<Json> woke;
  std::thread waiter([&] { woke.set_value(successful_call(*dispatcher, "terminal_events", Json::array({seen, 60000}))); });
  auto answer = woke.get_future();
  // A snapshot while the page waits: the wait holds no lock, and a snapshot is no event.
  ASSERT_TRUE(call("snapshot")["connected"]);
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  const auto tick = terminal->symbol_info_tick("Volatility 75 Index");
  ASSERT_TRUE(tick.has_value());
  mt5::TradeRequest manual;
  manual.symbol = "Volatility 75 Index";
  manual.volume = 0.5;
  manual.type = mt5::ORDER_TYPE_BUY;
  manual.price = tick->ask;
  manual.deviation = 30;
  manual.type_filling = mt5::ORDER_FILLING_IOC;
  ASSERT_EQ(terminal->order_send(manual)->retcode, mt5::TRADE_RETCODE_DONE);
  const Json woken = answer.get();
  waiter.join();
  EXPECT_EQ(woken["events"], true);
  EXPECT_GT(woken["trades"].get<int64_t>(), first["trades"].get<int64_t>());
  EXPECT_NE(woken["seq"], first["seq"]);
  // The refresh the page makes on it shows the news at once, before the worker's next wake-up.
  ASSERT_TRUE(call("snapshot")["connected"]);
  const Json journal = api->journal(0);
  std::vector<std::string> texts;
  for (const Json& line : journal["lines"]) texts.push_back(line["text"].get<std::string>());
  EXPECT_THAT(texts, ::testing::Contains(::testing::HasSubstr("ouverte hors de Veltrano")));
  // A seq of another stream (a counter that started again) answers at once; so does a disconnect.
  const Json reset = call("terminal_events", Json::array({woken["seq"].get<int64_t>() + 1000, 60000}));
  EXPECT_GE(reset["seq"].get<int64_t>(), woken["seq"].get<int64_t>());
  std::promise<Json> ended;
  std::thread second([&] {
    // The echo of the stop the snapshot placed may still come first: the page then waits again.
    Json got = successful_call(*dispatcher, "terminal_events", Json::array({reset["seq"], 60000}));
    while (got["events"] == true) got = successful_call(*dispatcher, "terminal_events", Json::array({got["seq"], 60000}));
    ended.set_value(got);
  });
  auto late = ended.get_future();
  (void)call("disconnect", Json::array({false}));
  EXPECT_EQ(late.get()["events"], false);
  second.join();
}

const Backend kBackends[] = {Backend::Direct, Backend::Link, Backend::LinkLatency15, Backend::LinkVersion1
#ifdef VELTRANO_WITH_EXPERT
                             , Backend::Expert
#endif
};
INSTANTIATE_TEST_SUITE_P(Backends, SimulatorEndToEnd, ::testing::ValuesIn(kBackends), backend_name);

}  // namespace
}  // namespace veltrano::testing
