// The news blackout end to end: AUTO TRADE with forex in its watch list (the news API setting set to a
// stand-in) pauses EURUSD around a calendar event read from the terminal, and only EURUSD, through the
// simulator itself, the link peer (on a broker two hours off UTC, so the event's time must come back
// through the link's offset), a peer of protocol version 1 (which has no calendar) and the MQL5 Expert
// Advisor's own code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/dispatcher.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/api_fixture.h"
#include "support/link_harness.h"
#include "terminal_sim/simulated_terminal.h"
#ifdef VELTRANO_WITH_EXPERT
#include "expert_harness.h"
#endif

namespace veltrano::testing {
namespace {

constexpr double kStart = 1767621600.0;      // Monday 2026-01-05 14:00 UTC: forex open
constexpr int64_t kPayrolls = 1767625200;    // 15:00 UTC
constexpr int64_t kServerOffset = 7200;      // the linked broker's clock: UTC+2

const char* const kScenario = R"({
  "default_symbols": false,
  "symbols": [{"name": "EURUSD", "bid": 1.1, "ask": 1.1002},
              {"name": "Volatility 75 Index", "bid": 400000.0, "ask": 400010.0}],
  "account": {"login": 5001, "password": "demo", "balance": 10000, "logged_in": true},
  "calendar": [{"time": 1767625200, "name": "Nonfarm Payrolls", "currency": "USD", "importance": "high"},
               {"time": 1767623400, "name": "ECB Speech", "currency": "EUR", "importance": "moderate"},
               {"time": 1767625200, "name": "CNY PMI", "currency": "CNY", "importance": "high"}]
})";

class NewsBlackoutEndToEnd : public ::testing::TestWithParam<Backend> {
 protected:
  NewsBlackoutEndToEnd() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    if (GetParam() == Backend::Direct) {
      deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
        return std::make_unique<MT5Gateway>(sim::SimulatedTerminal::from_scenario_json(clock, kScenario), c);
      };
    } else {
      terminal = sim::SimulatedTerminal::from_scenario_json(clock, kScenario);
      mt5::InitializeOptions login;
      login.login = 5001;
      login.password = "demo";
      EXPECT_TRUE(terminal->initialize(login));
#ifdef VELTRANO_WITH_EXPERT
      if (GetParam() == Backend::Expert) {
        ExpertOptions options;
        options.terminal.server_offset = [](int64_t) { return kServerOffset; };
        expert = std::make_unique<ExpertHarness>(*terminal, clock, options);
      }
#endif
      if (GetParam() != Backend::Expert) {
        link::PeerOptions peer = peer_options_for(GetParam());
        peer.server_offset = kServerOffset;
        harness = std::make_unique<LinkHarness>(*terminal, latency_for(GetParam()), peer);
      }
      deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
#ifdef VELTRANO_WITH_EXPERT
        if (expert) return std::make_unique<MT5Gateway>(expert->terminal(), c);
#endif
        return std::make_unique<MT5Gateway>(harness->terminal(), c);
      };
    }
    // The news API setting only widens the watch list to forex and gold: a stand-in is enough.
    deps.environment = [](const std::string& name) -> std::optional<std::string> {
      if (name == "VELTRANO_NEWS_API_URL") return "https://news.invalid";
      if (name == "VELTRANO_NEWS_API_KEY") return "stand-in";
      return std::nullopt;
    };
    deps.engines.engine = [](const std::string&, const MarketMap&) { return EngineView{}; };
    deps.engines.strategy = [](const std::string&, const MarketMap&) {
      PlanView plan;
      plan.reasons = {"EMA 50/200 H1 non alignees"};
      return plan;
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher = std::make_unique<Dispatcher>(*api);
  }

  Json call(const std::string& name, Json args = Json::array()) { return successful_call(*dispatcher, name, args); }

  void connect_with_blackout(Json settings) {
    const Json answer = call("update_news_blackout", Json::array({settings}));
    ASSERT_TRUE(answer["ok"]) << answer.dump();
    const Json connected = call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                             {"login", 5001}, {"password", "demo"}}}));
    ASSERT_TRUE(connected["connected"]) << connected.dump();
    ASSERT_TRUE(call("toggle_auto_trade", Json::array({true}))["ok"]);
  }

  // Two cycles from `at` (every symbol of the two-symbol watch list taken once): each symbol's status.
  std::map<std::string, AutoStatusRecord> cycles_at(int64_t at) {
    clock.advance(static_cast<double>(at) - clock.now());
    std::map<std::string, AutoStatusRecord> seen;
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(api->tick_worker_once());
      const AutoStatusRecord status = api->_auto_status_record();
      seen[status.symbol] = status;
      clock.advance(api->auto_interval_seconds());
    }
    return seen;
  }

  TempFolder folder;
  ManualClock clock{kStart};
  std::unique_ptr<sim::SimulatedTerminal> terminal;  // behind the link only
  std::unique_ptr<LinkHarness> harness;
#ifdef VELTRANO_WITH_EXPERT
  std::unique_ptr<ExpertHarness> expert;
#endif
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_P(NewsBlackoutEndToEnd, AutoPausesEurusdAroundACalendarEventOfItsCurrencies) {
  connect_with_blackout(Json{{"enabled", true}, {"minutes_before", 30}, {"minutes_after", 15}});
  const bool has_calendar = GetParam() != Backend::LinkVersion1;
  const std::string paused =
      "annonce economique Nonfarm Payrolls (USD, importance high) a 15:00 UTC: pause sur EURUSD jusqu'a 15:15 UTC";

  // (time, EURUSD paused): the span's first second, its last, and the first one after it. The ECB
  // speech at 14:30 is below the importance asked for, the CNY release is no currency of EURUSD.
  const std::vector<std::pair<int64_t, bool>> rows = {{kPayrolls - 30 * 60 - 4, false},
                                                      {kPayrolls - 30 * 60, true},
                                                      {kPayrolls + 15 * 60 - 4, true},
                                                      {kPayrolls + 15 * 60, false}};
  for (const auto& [at, expect_pause] : rows) {
    SCOPED_TRACE(at);
    auto seen = cycles_at(at);
    ASSERT_EQ(seen.count("EURUSD"), 1u);
    EXPECT_EQ(seen["Volatility 75 Index"].state, "WAITING_SIGNAL");  // synthetic: never paused
    if (expect_pause && has_calendar) {
      EXPECT_EQ(seen["EURUSD"].state, "NEWS_PAUSED");
      EXPECT_EQ(seen["EURUSD"].message, paused);
    } else {
      EXPECT_EQ(seen["EURUSD"].state, "WAITING_SIGNAL");
    }
  }

  const Json status = call("news_blackout");
  EXPECT_EQ(status["calendar"]["available"], has_calendar) << status.dump();
  const Json journal = call("journal");
  const std::string lines = journal.dump();
  if (has_calendar) {
    EXPECT_THAT(lines, ::testing::HasSubstr("AUTO EURUSD: " + paused));
  } else {
    // Said with its reason from the first read on.
    std::vector<std::string> said;
    for (const Json& line : journal["lines"]) {
      const std::string text = line["text"].get<std::string>();
      if (text.rfind("Blackout des annonces sans calendrier", 0) == 0) said.push_back(text);
    }
    EXPECT_EQ(said, std::vector<std::string>{"Blackout des annonces sans calendrier: " + std::string(kCalendarUnavailable)});
  }
}

TEST_P(NewsBlackoutEndToEnd, ManualOrdersAreRefusedWithTheEventOnlyWhenAsked) {
  if (GetParam() == Backend::LinkVersion1) GTEST_SKIP() << "an Expert Advisor of protocol 1 has no calendar";
  connect_with_blackout(Json{{"enabled", true}, {"minutes_before", 30}, {"minutes_after", 15}});
  clock.advance(static_cast<double>(kPayrolls) - clock.now());
  const Json request{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.01}};
  const Json told = call("order_preview", Json::array({request}));
  EXPECT_TRUE(told["allowed"]) << told.dump();
  EXPECT_THAT(told["warnings"].dump(), ::testing::HasSubstr("cet ordre manuel n'est pas bloque"));
  const Json allowed = call("place_order", Json::array({"BUY", "EURUSD", 0.01}));
  EXPECT_TRUE(allowed["ok"]) << allowed.dump();

  ASSERT_TRUE(call("update_news_blackout", Json::array({Json{{"pause_manual", true}}}))["ok"]);
  const Json refused = call("place_order", Json::array({"BUY", "EURUSD", 0.01}));
  EXPECT_FALSE(refused["ok"]);
  EXPECT_EQ(refused["message"], "Ordre refuse: annonce economique Nonfarm Payrolls (USD, importance high) a 15:00 UTC: "
                                "pause sur EURUSD jusqu'a 15:15 UTC");
  const Json ticket = call("order_preview", Json::array({request}));
  EXPECT_FALSE(ticket["allowed"]);
  EXPECT_EQ(ticket["message"], refused["message"]);
  const Json preview = call("signal_preview", Json::array({"EURUSD"}));
  EXPECT_FALSE(preview["confirmed"]);
  EXPECT_EQ(preview["message"], refused["message"]);
  const Json signal = call("execute_signal", Json::array({"EURUSD"}));
  EXPECT_FALSE(signal["ok"]);
  EXPECT_THAT(signal["message"].get<std::string>(), ::testing::HasSubstr("Nonfarm Payrolls"));
  // A synthetic index is no currency's: its orders go on.
  EXPECT_TRUE(call("place_order", Json::array({"BUY", "Volatility 75 Index", 0.001}))["ok"]);
}

std::vector<Backend> blackout_backends() {
  std::vector<Backend> all = {Backend::Direct, Backend::Link, Backend::LinkVersion1};
#ifdef VELTRANO_WITH_EXPERT
  all.push_back(Backend::Expert);
#endif
  return all;
}

INSTANTIATE_TEST_SUITE_P(Backends, NewsBlackoutEndToEnd, ::testing::ValuesIn(blackout_backends()), backend_name);

}  // namespace
}  // namespace veltrano::testing
