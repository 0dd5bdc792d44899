// What is sent is what was previewed: levels typed in points or money are converted at the moment of
// sending and follow a fill that slipped; a confirmed preview holds the send back when the price has
// moved too far; the preview's emergency stop is the one the protection pass places. Against the
// simulated terminal behind the real MT5 gateway, with a terminal wrapper that moves the price between
// the last tick and the fill.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "api/dispatcher.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/api_fixture.h"
#include "support/moving_terminal.h"
#include "support/trading_api_peer.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::testing {
namespace {

using ::testing::HasSubstr;

class OrderEdges : public ::testing::Test {
 protected:
  OrderEdges() {
    setenv("VELTRANO_KEY_FILE", (folder.path() / "protection.key").c_str(), 1);
    TradingApiDeps deps;
    deps.config_folder = folder.path() / "settings";
    deps.journal_folder = folder.path() / "journal";
    deps.environment = [](const std::string&) { return std::nullopt; };
    deps.gateway_factory = [this](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
      sim::SimSettings settings;
      settings.fast_password_hash = true;
      auto terminal = std::make_unique<sim::SimulatedTerminal>(c, settings);
      sim = terminal.get();
      auto wrapper = std::make_unique<MovingTerminal>(std::move(terminal));
      moving = wrapper.get();
      return std::make_unique<MT5Gateway>(std::move(wrapper), c);
    };
    api = std::make_unique<TradingApi>(clock, std::move(deps), /*start_worker=*/false);
    dispatcher = std::make_unique<Dispatcher>(*api);
    const Json result = call("connect", Json::array({Json{{"platform", "MT5"}, {"server", "Veltrano-Demo"},
                                                          {"login", 5001}, {"password", "demo"}}}));
    EXPECT_TRUE(result.value("connected", false)) << result.dump();
  }

  Json call(const std::string& name, Json args = Json::array()) { return successful_call(*dispatcher, name, args); }
  Json preview(Json request) { return call("order_preview", Json::array({std::move(request)})); }
  Json quote(const std::string& symbol) { return call("symbol_quote", Json::array({symbol})); }

  // Moves the symbol's prices by `points` (the spread kept) right before the next deal leaves.
  void slip_next_fill(const std::string& symbol, double points) {
    moving->before_deal = [this, symbol, points](const mt5::TradeRequest&) {
      const Json q = quote(symbol);
      const double shift = points * q["point"].get<double>();
      sim->push_tick(symbol, q["bid"].get<double>() + shift, q["ask"].get<double>() + shift);
      moving->before_deal = nullptr;
    };
  }

  Json position(int64_t index = 0) {
    const Json positions = call("snapshot", Json::array({"EURUSD"}))["positions"];
    EXPECT_GT(positions.size(), static_cast<size_t>(index));
    return positions.size() > static_cast<size_t>(index) ? positions[index] : Json();
  }

  TempFolder folder;
  ManualClock clock{1767621600.0};  // Monday 2026-01-05 14:00 UTC: every market open
  sim::SimulatedTerminal* sim = nullptr;  // owned by the API's gateway
  MovingTerminal* moving = nullptr;
  std::unique_ptr<TradingApi> api;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(OrderEdges, PointsAndMoneyAreConvertedFromTheNewestTickNotThePreviews) {
  const Json p = preview(Json{{"side", "BUY"},  {"symbol", "EURUSD"},      {"volume", 0.1},
                              {"stop_loss", 200}, {"stop_unit", "points"}, {"take_profit", 30},
                              {"target_unit", "money"}});
  ASSERT_TRUE(p["allowed"]) << p.dump();
  // The market moves 40 points up between the preview and the click.
  const Json q = quote("EURUSD");
  const double point = q["point"];
  sim->push_tick("EURUSD", q["bid"].get<double>() + 40 * point, q["ask"].get<double>() + 40 * point);
  const Json sent = call("place_order", Json::array({"BUY", "EURUSD", 0.1, 200, 30, "points", "money"}));
  ASSERT_TRUE(sent["ok"]) << sent.dump();
  EXPECT_FALSE(sent["corrected"]);
  const Json pos = position();
  const double entry = pos["entry"];
  EXPECT_NEAR(entry, p["entry"].get<double>() + 40 * point, 1e-9);
  EXPECT_NEAR(entry - pos["stop_loss"].get<double>(), 200 * point, 1e-9);  // 200 points from the fill
  // 30 money at 1 money per point and 0.1 lot: 300 points, never more than typed.
  EXPECT_NEAR(pos["take_profit"].get<double>() - entry, 300 * point, 1e-9);
  EXPECT_EQ(pos["stop_loss"], sent["stop_loss"]);
}

TEST_F(OrderEdges, AFillThatSlippedMovesTheRelativeLevelsWithItAndKeepsThePriceLevels) {
  struct Row {
    const char* name;
    const char* side;
    double slip;  // points between the tick the levels came from and the fill
    bool corrected;
  };
  const Row rows[] = {
      {"buy filled 15 points higher", "BUY", 15, true},
      {"sell filled 12 points lower", "SELL", -12, true},
      {"a one-tick slip is left alone", "BUY", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool buy = std::string(row.side) == "BUY";
    const Json q = quote("EURUSD");
    const double point = q["point"];
    // The stop in money, the target as a price: only the stop follows the fill.
    const double target_price = buy ? q["ask"].get<double>() + 500 * point : q["bid"].get<double>() - 500 * point;
    slip_next_fill("EURUSD", row.slip);
    const Json sent = call("place_order", Json::array({row.side, "EURUSD", 0.2, 40, target_price, "money", "price"}));
    ASSERT_TRUE(sent["ok"]) << sent.dump();
    EXPECT_EQ(sent["corrected"], row.corrected) << sent.dump();
    const Json positions = call("snapshot", Json::array({"EURUSD"}))["positions"];
    ASSERT_FALSE(positions.empty());
    const Json& pos = positions.back();
    const double fill = pos["entry"];
    EXPECT_NEAR(sent["fill"].get<double>(), fill, 1e-9);
    EXPECT_NEAR(std::fabs(fill - sent["entry"].get<double>()), std::fabs(row.slip) * point, 1e-9);
    // 40 money at 2 money per point: 200 points from where the position really opened, or from the
    // tick when the fill was within one tick of it.
    const double from = row.corrected ? fill : sent["entry"].get<double>();
    EXPECT_NEAR(std::fabs(from - pos["stop_loss"].get<double>()), 200 * point, 1e-9);
    EXPECT_NEAR(pos["take_profit"].get<double>(), target_price, 1e-9);
    if (row.corrected) {
      EXPECT_THAT(sent["message"].get<std::string>(), HasSubstr("niveaux recales sur l'execution"));
    }
    call("close_position", Json::array({pos["ticket"]}));
  }
}

TEST_F(OrderEdges, AConfirmedPreviewHoldsTheSendBackWhenThePriceMovedTooFar) {
  const Json q = quote("EURUSD");
  const double point = q["point"];
  const double stop = q["bid"].get<double>() - 100 * point;  // a price stop: the risk grows with the entry
  const Json p = preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"stop_loss", stop}});
  ASSERT_TRUE(p["allowed"]) << p.dump();
  const double risk = p["risk_money"];

  // 5 % more risk: sent as confirmed.
  const double small = std::round(0.05 * risk / 0.1 / (q["tick_value"].get<double>())) ;
  sim->push_tick("EURUSD", q["bid"].get<double>() + small * point, q["ask"].get<double>() + small * point);
  const Json within = call("place_order", Json::array({"BUY", "EURUSD", 0.1, stop, 0, "price", "price", p}));
  EXPECT_TRUE(within["ok"]) << within.dump();

  // 30 % more: nothing is sent, the answer carries the new figures to confirm.
  sim->push_tick("EURUSD", q["bid"].get<double>() + 0.3 * (risk / 0.1) * point,
                 q["ask"].get<double>() + 0.3 * (risk / 0.1) * point);
  const Json moved = call("place_order", Json::array({"BUY", "EURUSD", 0.1, stop, 0, "price", "price", p}));
  EXPECT_FALSE(moved["ok"]);
  EXPECT_EQ(moved["message"], "Le prix a bouge depuis l'apercu: confirmez les nouveaux chiffres");
  EXPECT_TRUE(moved["requote"]);
  EXPECT_GT(moved["preview"]["risk_money"].get<double>(), 1.25 * risk);
  EXPECT_EQ(call("snapshot", Json::array({"EURUSD"}))["positions"].size(), 1u);
  // Confirmed again with the new figures, it leaves.
  const Json again = call("place_order", Json::array({"BUY", "EURUSD", 0.1, stop, 0, "price", "price", moved["preview"]}));
  EXPECT_TRUE(again["ok"]) << again.dump();

  // A check that passed at the preview and refuses now: the new verdict is shown, nothing leaves.
  sim->queue_retcode("order_check", 10019, "No money");
  const Json refused = call("place_order", Json::array({"BUY", "EURUSD", 0.1, stop, 0, "price", "price", moved["preview"]}));
  EXPECT_TRUE(refused["requote"]) << refused.dump();
  EXPECT_FALSE(refused["preview"]["allowed"]);
  EXPECT_EQ(refused["preview"]["message"], "Marge libre insuffisante pour ce volume");
  EXPECT_EQ(call("snapshot", Json::array({"EURUSD"}))["positions"].size(), 2u);
}

TEST_F(OrderEdges, TheStopNeverLeavesAfterTheOrder) {
  // A stop in points on the wrong side of the newest tick (below the stops distance) is refused whole:
  // the order is not sent bare with its stop to follow.
  const Json sent = call("place_order", Json::array({"BUY", "EURUSD", 0.1, 0.4, 0, "points", "price"}));
  EXPECT_FALSE(sent["ok"]) << sent.dump();
  EXPECT_EQ(call("snapshot", Json::array({"EURUSD"}))["positions"], Json::array());
  const Json units = call("place_order", Json::array({"BUY", "EURUSD", 0.1, 100, 0, "pips", "price"}));
  EXPECT_EQ(units, (Json{{"ok", false}, {"message", "Unite de niveau invalide: price, points ou money attendu"}}));
}

TEST_F(OrderEdges, ThePreviewNamesTheBrokenVolumeRuleAndTheNearestValidVolumes) {
  // Volatility 75 Index: minimum 0.001, step 0.001, maximum 1.
  struct Row {
    double volume;
    Json rule;
    Json nearest;
    Json warnings;
  };
  const Row rows[] = {
      {1000, "maximum", Json::array({1.0}), Json::array({"Volume ajuste au maximum du broker: 1 lot"})},
      {0.0004, "minimum", Json::array({0.001}), Json::array()},
      {0.0015, "step", Json::array({0.001, 0.002}), Json::array({"Volume ajuste au pas du broker: 0.001 lot"})},
      {0.5, nullptr, Json::array(), Json::array()},
  };
  const Json q = quote("Volatility 75 Index");
  const double stop = q["bid"].get<double>() - 20000 * q["point"].get<double>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.volume);
    const Json p =
        preview(Json{{"side", "BUY"}, {"symbol", "Volatility 75 Index"}, {"volume", row.volume}, {"stop_loss", stop}});
    EXPECT_EQ(p["volume_rule"]["rule"], row.rule) << p.dump();
    EXPECT_EQ(p["volume_rule"]["valid"], row.rule.is_null());
    EXPECT_EQ(p["volume_rule"]["nearest"], row.nearest);
    Json volume_warnings = Json::array();
    for (const Json& w : p["warnings"]) {
      if (w.get<std::string>().rfind("Volume", 0) == 0) volume_warnings.push_back(w);
    }
    EXPECT_EQ(volume_warnings, row.warnings);
  }
}

// A manual position (any magic but AUTO's) on every symbol AUTO may pick, with a wide stop, then six
// cycles: AUTO leaves them alone unless the money management allows it beside manual positions.
class AutoBesideManual : public OrderEdges, public ::testing::WithParamInterface<bool> {};

TEST_P(AutoBesideManual, AutoOpensBesideAManualPositionOnlyWhenAllowed) {
  const bool allowed = GetParam();
  if (allowed) {
    const Json saved = call("update_risk_settings", Json::array({Json{{"auto_beside_manual", true}}}));
    ASSERT_TRUE(saved["ok"]) << saved.dump();
    EXPECT_EQ(saved["settings"]["auto_beside_manual"], true);
  }
  for (const std::string& symbol : api->_eligible_auto_symbols_locked()) {
    const Json q = quote(symbol);
    const double points = std::round(0.05 * q["bid"].get<double>() / q["point"].get<double>());
    const Json manual =
        call("place_order", Json::array({"BUY", symbol, q["volume_min"], points, 0, "points", "price"}));
    ASSERT_TRUE(manual["ok"]) << symbol << ": " << manual.dump();
  }
  ASSERT_TRUE(call("toggle_auto_trade", Json::array({true}))["ok"]);
  bool said = false;
  for (int cycle = 0; cycle < 6; ++cycle) {
    TradingApiTestPeer::run_auto_cycle(*api);
    said = said || call("snapshot")["auto_status"]["message"].get<std::string>().find("position manuelle ouverte") !=
                       std::string::npos;
    clock.advance(2.0);
  }
  const Json snap = call("snapshot");
  int autos = 0;
  for (const Json& p : snap["positions"]) autos += p["auto"].get<bool>() ? 1 : 0;
  if (allowed) {
    EXPECT_EQ(snap["auto_status"]["state"], "ORDER_EXECUTED") << snap["auto_status"].dump();
    EXPECT_EQ(autos, 1);
  } else {
    EXPECT_EQ(autos, 0) << snap["positions"].dump();
    EXPECT_TRUE(said);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, AutoBesideManual, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Allowed" : "Default"; });

TEST_F(OrderEdges, TheBesideManualSettingIsKeptWithoutTouchingTheOtherFields) {
  const auto broker_json = [this] {
    std::ifstream in(folder.path() / "settings" / "broker.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string before = broker_json();
  EXPECT_EQ(before.find("auto_beside_manual"), std::string::npos);
  EXPECT_EQ(call("update_risk_settings", Json::array({Json{{"auto_beside_manual", "oui"}}}))["message"],
            "auto_beside_manual doit etre true ou false");
  ASSERT_TRUE(call("update_risk_settings", Json::array({Json{{"auto_beside_manual", true}}}))["ok"]);
  const std::string after = broker_json();
  // The fifteen fields as they were, the new one after them.
  EXPECT_EQ(after.substr(0, before.size() - 2), before.substr(0, before.size() - 2));
  EXPECT_NE(after.find("\"auto_beside_manual\": true\n}"), std::string::npos) << after;
  // A later change of the nine limits keeps it.
  ASSERT_TRUE(call("update_risk_settings", Json::array({Json{{"max_risk_percent", 2}}}))["ok"]);
  EXPECT_EQ(call("risk_settings")["settings"]["auto_beside_manual"], true);
  call("disconnect", Json::array({false}));
  ASSERT_TRUE(call("bootstrap")["connected"]);
  EXPECT_EQ(call("risk_settings")["settings"]["auto_beside_manual"], true);
}

TEST_F(OrderEdges, ThePreviewSaysWhichLevelIsOnTheWrongSideAndThatAutosStopsDoNotBlockAManualOrder) {
  const Json q = quote("EURUSD");
  const double bid = q["bid"], ask = q["ask"], point = q["point"];
  const Json sell = preview(Json{{"side", "SELL"}, {"symbol", "EURUSD"}, {"volume", 0.1},
                                 {"stop_loss", bid + 0.002}, {"take_profit", bid + 0.001}});
  EXPECT_EQ(sell["message"], "SL et TP incoherents avec le prix actuel");
  EXPECT_EQ(sell["wrong_side"], Json::array({"take_profit"}));
  EXPECT_EQ(sell["warnings"][0], "Take profit " + format_repr(bid + 0.001) + " au-dessus du prix " + format_repr(bid) +
                                     ": pour un SELL il doit etre en dessous");
  EXPECT_EQ(sell["reward_money"], nullptr);
  EXPECT_EQ(sell["reward_risk"], nullptr);
  const Json buy = preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"stop_loss", ask + 50 * point}});
  EXPECT_EQ(buy["wrong_side"], Json::array({"stop_loss"}));
  EXPECT_THAT(buy["warnings"][0].get<std::string>(), HasSubstr("au-dessus du prix"));

  // A day's loss beyond the 3 % stop: AUTO stops, a manual order is only told so.
  const Json v75 = quote("Volatility 75 Index");
  ASSERT_TRUE(call("place_order", Json::array({"BUY", "Volatility 75 Index", 0.1}))["ok"]);
  sim->push_tick("Volatility 75 Index", v75["bid"].get<double>() * 0.99, v75["ask"].get<double>() * 0.99);
  const Json positions = call("snapshot", Json::array({"EURUSD"}))["positions"];
  ASSERT_EQ(positions.size(), 1u);
  ASSERT_TRUE(call("close_position", Json::array({positions[0]["ticket"]}))["ok"]);
  const Json after = preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}});
  EXPECT_TRUE(after["allowed"]) << after.dump();
  EXPECT_THAT(after["warnings"], ::testing::Contains(
                                     "la limite de perte journaliere d'AUTO est atteinte; cet ordre manuel n'est pas bloque"));
}

TEST_F(OrderEdges, AModificationJournalsOnlyTheLevelsThatMoved) {
  ASSERT_TRUE(call("place_order", Json::array({"BUY", "EURUSD", 0.1, 200, 300, "points", "points"}))["ok"]);
  const Json p = position();
  const int64_t ticket = p["ticket"];
  const double sl = p["stop_loss"], tp = p["take_profit"];
  const double point = quote("EURUSD")["point"];
  const double new_sl = std::round((sl + 50 * point) / point) * point;
  // The journal line up to the gateway's own answer.
  auto last_line = [this] {
    const std::string text = call("journal")["lines"].back()["text"].get<std::string>();
    return text.substr(0, text.find(": "));
  };
  ASSERT_TRUE(call("modify_position", Json::array({ticket, new_sl, 0}))["ok"]);
  EXPECT_THAT(last_line(), ::testing::StartsWith("Modification #" + std::to_string(ticket) + " SL " + format_repr(sl) +
                                                 " -> " + format_repr(position()["stop_loss"].get<double>())));
  EXPECT_THAT(last_line(), ::testing::Not(HasSubstr("TP")));
  // The stop typed again as it stands and a new target: only the target is named.
  const double stands = position()["stop_loss"];
  ASSERT_TRUE(call("modify_position", Json::array({ticket, stands, std::round((tp + 100 * point) / point) * point}))["ok"]);
  EXPECT_THAT(last_line(), ::testing::StartsWith("Modification #" + std::to_string(ticket) + " TP " + format_repr(tp) +
                                                 " -> "));
  EXPECT_THAT(last_line(), ::testing::Not(HasSubstr("SL")));
}

TEST_F(OrderEdges, TheSavedAccountIsShownAfterADisconnectWithoutItsPassword) {
  ASSERT_TRUE(call("update_risk_settings", Json::array({Json{{"max_risk_percent", 2}, {"daily_loss_percent", 5}}}))["ok"]);
  ASSERT_TRUE(call("disconnect", Json::array({false}))["ok"]);
  const Json saved = call("saved_account");
  EXPECT_EQ(saved["saved"], true);
  EXPECT_EQ(saved["server"], "Veltrano-Demo");
  EXPECT_EQ(saved["login"], 5001);
  EXPECT_EQ(saved["settings"]["max_risk_percent"], 2.0);
  EXPECT_EQ(saved["settings"]["daily_loss_percent"], 5.0);
  EXPECT_FALSE(saved.contains("password"));
  ASSERT_TRUE(call("disconnect", Json::array({true}))["ok"]);
  EXPECT_EQ(call("saved_account"), (Json{{"ok", true}, {"saved", false}}));
}

TEST_F(OrderEdges, TheQuoteSaysWhetherTheMarketTradesNowAndWhenItReopens) {
  EXPECT_EQ(quote("EURUSD")["market_open"], true);
  EXPECT_EQ(quote("EURUSD")["next_open"], nullptr);
  clock.advance(5 * 86400.0);  // Saturday 2026-01-10 14:00 UTC
  const Json closed = quote("EURUSD");
  EXPECT_EQ(closed["market_open"], false);
  EXPECT_EQ(closed["next_open"], 1768168800);  // Sunday 22:00 UTC
  EXPECT_EQ(quote("Volatility 75 Index")["market_open"], true) << "synthetic indices trade every day";
  // The analysis still works on a closed market; an order says why it cannot go.
  EXPECT_TRUE(call("analyze", Json::array({"EURUSD"})).contains("direction"));
  EXPECT_EQ(preview(Json{{"side", "BUY"}, {"symbol", "EURUSD"}, {"volume", 0.1}})["message"], "Marche ferme");
}

// One symbol of each kind of the demo catalogue, bought and sold without a stop: the stop that the next
// refresh's protection pass places is the level, the distance and the money the preview announced.
TEST_F(OrderEdges, TheEmergencyStopOfThePreviewIsTheOnePlacedOnEverySymbolClass) {
  const char* const symbols[] = {"Volatility 75 Index", "Volatility 10 (1s) Index", "Boom 500 Index",
                                 "Crash 500 Index", "Step Index", "Jump 50 Index", "XAUUSD", "EURUSD", "USDJPY",
                                 "BTCUSD", "USTEC"};
  for (const char* symbol : symbols) {
    for (const char* side : {"BUY", "SELL"}) {
      SCOPED_TRACE(std::string(symbol) + " " + side);
      const Json q = quote(symbol);
      const double volume = q["volume_min"];
      const Json p = preview(Json{{"side", side}, {"symbol", symbol}, {"volume", volume}});
      ASSERT_TRUE(p["allowed"]) << p.dump();
      const Json& e = p["emergency_stop"];
      ASSERT_TRUE(e.is_object()) << p.dump();
      EXPECT_EQ(p["warnings"][0], "Aucun stop: un stop d'urgence sera place a " + format_g(e["points"].get<double>()) +
                                      " points");
      ASSERT_TRUE(call("place_order", Json::array({side, symbol, volume}))["ok"]);
      const Json positions = call("snapshot", Json::array({symbol}))["positions"];
      ASSERT_EQ(positions.size(), 1u);
      EXPECT_NEAR(positions[0]["stop_loss"].get<double>(), e["price"].get<double>(), 1e-9);
      const double entry = positions[0]["entry"];
      const double loss = std::fabs(entry - e["price"].get<double>()) / q["tick_size"].get<double>() *
                          q["tick_value"].get<double>() * volume;
      EXPECT_NEAR(e["risk_money"].get<double>(), loss, 0.01);
      EXPECT_TRUE(e["atr_m1"].is_number()) << e.dump();
      call("close_position", Json::array({positions[0]["ticket"]}));
    }
  }
}

}  // namespace
}  // namespace veltrano::testing
