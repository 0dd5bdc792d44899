#include "gateways/mt4/mt4_gateway.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/error.h"
#include "config/broker_config.h"
#include "gateways/mt4/temp_bridge.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr double kNow = 1767225600.0;  // 2026-01-01 00:00:00 UTC
constexpr const char* kUnreadable = "Etat MT4 illisible: ";

BrokerConfig mt4_config(int64_t login) {
  BrokerConfigFields fields;
  fields.platform = "MT4";
  fields.login = login;
  return BrokerConfig(fields);
}

class MT4GatewayTest : public ::testing::Test {
 protected:
  ManualClock clock{kNow};
  testing::TempBridge bridge;
  MT4Gateway gateway{bridge.folder(), clock};
};

TEST_F(MT4GatewayTest, ConnectTestsTheStatusInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> status;  // nullopt: no status.csv
    double age;                          // seconds the clock stands after kNow
    bool connected;
    std::string message;  // for unreadable cases, the prefix only
    double balance = 0.0;
    double equity = 0.0;
    std::string server = "";
  };
  const std::string validated = "Connexion MT4 validee";
  const std::string inactive = "Passerelle MT4 detectee mais inactive";
  const std::string other_account = "Le compte MT4 ouvert ne correspond pas a l'identifiant saisi";
  const std::vector<Case> cases = {
      {"no status file", std::nullopt, 0, false, "Installer VeltranoBridge sur MT4 et activer AutoTrading"},
      {"15.0 s old", "1767225600;5001;Demo-1;1000.5;990.25;800", 15.0, true, validated, 1000.5, 990.25, "Demo-1"},
      {"15.5 s old", "1767225600;5001;Demo-1;1000.5;990.25;800", 15.5, false, inactive},
      {"a time in the future", "1767229200;5001;Demo-1;10;11;12", 0, true, validated, 10, 11, "Demo-1"},
      {"another server is not compared", "1767225600;5001;Live-7;10;11;12", 0, true, validated, 10, 11, "Live-7"},
      {"stale with a login that is no number", "1767225000;abc;Demo-1;10;11;12", 0, false, inactive},
      {"wrong login before the figures", "1767225600;5002;Demo-1;x;y", 0, false, other_account},
      {"byte-order mark, CR LF, blanks around numbers", "\xEF\xBB\xBF 1767225600 ; 5001 ;Demo 1; 10 ;11\r\nz", 0,
       true, validated, 10, 11, "Demo 1"},
      {"quoted server", "1767225600;5001;\"Demo;\"\"A\"\"\";10;11", 0, true, validated, 10, 11, "Demo;\"A\""},
      {"only the first line counts", "1767225600;5001;S;1;2\n\"broken", 0, true, validated, 1, 2, "S"},
      {"a time with a decimal part", "1767225600.0;5001;Demo-1;10;11;12", 0, false, kUnreadable},
      {"empty file", "", 0, false, kUnreadable},
      {"blank first line", "\n1767225600;5001;S;1;2", 0, false, kUnreadable},
      {"no server field", "1767225600;5001", 0, false, kUnreadable},
      {"a balance that is no number", "1767225600;5001;S;1,5;2", 0, false, kUnreadable},
      {"no equity field", "1767225600;5001;S;1", 0, false, kUnreadable},
      {"a login that is no number", "1767225600;abc;S;1;2", 0, false, kUnreadable},
      {"quote left open", "1767225600;5001;\"S;1;2", 0, false, kUnreadable},
      {"invalid UTF-8 in the server", "1767225600;5001;\xFF;1;2", 0, false, kUnreadable},
  };
  const BrokerConfig config = mt4_config(5001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.remove(mt4::kStatusFile);
    if (c.status) bridge.write(mt4::kStatusFile, *c.status);
    clock.set_wall(kNow + c.age);
    MT4Gateway fresh(bridge.folder(), clock);
    const ConnectionStatus status = fresh.connect(config, "ignored password");
    EXPECT_EQ(status.connected, c.connected);
    if (c.message == kUnreadable) {
      EXPECT_THAT(status.message, StartsWith(kUnreadable));
      EXPECT_GT(status.message.size(), std::string(kUnreadable).size() + 5) << status.message;
    } else {
      EXPECT_EQ(status.message, c.message);
    }
    EXPECT_EQ(status.balance, c.balance);
    EXPECT_EQ(status.equity, c.equity);
    EXPECT_EQ(status.server, c.server);
  }
}

TEST_F(MT4GatewayTest, UnreadableStatusSaysWhatIsWrong) {
  const BrokerConfig config = mt4_config(5001);
  bridge.write(mt4::kStatusFile, "1767225600.5;5001;S;1;2");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv: heure n'est pas un nombre entier");
  bridge.write(mt4::kStatusFile, "1767225600;5001;S;1");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv: equity absent");
  bridge.write(mt4::kStatusFile, "");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv vide");
  bridge.remove(mt4::kStatusFile);
  std::filesystem::create_directory(bridge.path(mt4::kStatusFile));
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv illisible");
}

TEST_F(MT4GatewayTest, SnapshotReadsStatusAndPositions) {
  // Stale on purpose: after connect the last figures written stay visible.
  bridge.write(mt4::kStatusFile, "1767000000;5001;Demo-1;1000.5;990.25;800.75;extra\nignored");
  bridge.write(mt4::kPositionsFile,
               "123;EURUSD;BUY;0.10;1.1;1.2;1.0;1.3;9.5\r\n"
               "124;GBPUSD;SELL;1;2;3;4;5\n"  // eight fields: skipped
               "\n"
               "125;\"Or;Spot\";sell; 2 ;2000;1990;0;0;-15.25;more;fields\n");
  const LiveSnapshot snap = gateway.snapshot();
  EXPECT_EQ(snap.balance, 1000.5);
  EXPECT_EQ(snap.equity, 990.25);
  EXPECT_EQ(snap.margin_free, 800.75);
  ASSERT_EQ(snap.positions.size(), 2u);
  EXPECT_EQ(to_json(snap.positions[0]).dump(),
            R"({"ticket":123,"symbol":"EURUSD","side":"BUY","volume":0.1,"entry":1.1,"current":1.2,)"
            R"("stop_loss":1.0,"take_profit":1.3,"profit":9.5})");
  const PositionView& gold = snap.positions[1];
  EXPECT_EQ(gold.ticket, 125);
  EXPECT_EQ(gold.symbol, "Or;Spot");
  EXPECT_EQ(gold.side, "sell");  // the bridge's text, unchanged
  EXPECT_EQ(gold.volume, 2.0);
  EXPECT_EQ(gold.profit, -15.25);

  bridge.remove(mt4::kPositionsFile);
  EXPECT_TRUE(gateway.snapshot().positions.empty());
}

TEST_F(MT4GatewayTest, SnapshotFailsOnAnyUnreadableValue) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::string positions;
    std::string description;
  };
  const std::string good = "1767225600;5001;S;1;2;3";
  const std::vector<Case> cases = {
      {"no status file", std::nullopt, "", "status.csv introuvable"},
      {"five status fields", "1767225600;5001;S;1;2", "", "status.csv: marge libre absent"},
      {"a free margin that is no number", "1767225600;5001;S;1;2;n/a", "", "status.csv: marge libre n'est pas un nombre"},
      {"nine fields with a bad volume", good, "1;EURUSD;BUY;0.1;1;1;0;0;0\n2;EURUSD;BUY;abc;1;1;0;0;0",
       "positions.csv ligne 2: volume n'est pas un nombre"},
      {"a ticket with a decimal part", good, "1.5;EURUSD;BUY;0.1;1;1;0;0;0", "positions.csv ligne 1: ticket n'est pas un nombre entier"},
      {"a broken quote", good, "1;\"EURUSD;BUY;0.1;1;1;0;0;0", "positions.csv ligne 1: guillemet non ferme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.remove(mt4::kStatusFile);
    if (c.status) bridge.write(mt4::kStatusFile, *c.status);
    bridge.write(mt4::kPositionsFile, c.positions);
    try {
      (void)gateway.snapshot();
      ADD_FAILURE() << "snapshot succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), kUnreadable + c.description);
    }
  }
}

TEST_F(MT4GatewayTest, MarketSeriesKeepsTheAskedSymbolInFileOrder) {
  bridge.write(mt4::kMarketFile,
               "EURUSD;1.10\nGBPUSD;1.25\nEURUSD; 1.11\r\nEURUSD\nEURUSD;1.12;x\n\nGBPUSD;1.26\nEURUSD;1.13\n");
  EXPECT_THAT(gateway.market_series("EURUSD", 3), ElementsAre(1.11, 1.12, 1.13));
  EXPECT_THAT(gateway.market_series("EURUSD", 100), ElementsAre(1.10, 1.11, 1.12, 1.13));
  EXPECT_THAT(gateway.market_series("GBPUSD", 100), ElementsAre(1.25, 1.26));
  EXPECT_TRUE(gateway.market_series("eurusd", 100).empty());  // same case only, not resolved
  EXPECT_TRUE(gateway.market_series("EURUSD", 0).empty());

  bridge.write(mt4::kMarketFile, "EURUSD;1.10\nEURUSD;abc\n");
  EXPECT_THROW(gateway.market_series("EURUSD", 100), Error);
  bridge.remove(mt4::kMarketFile);
  EXPECT_TRUE(gateway.market_series("EURUSD", 100).empty());
}

TEST_F(MT4GatewayTest, TheBridgeSymbolIsTheFirstLineOfMarket) {
  struct Case {
    const char* name;
    std::optional<std::string> market;
    std::string symbol;
  };
  const std::vector<Case> cases = {
      {"no market file", std::nullopt, ""},
      {"empty file", "", ""},
      {"blank first line", "\r\nEURUSD;1.1", ""},
      {"empty first field", ";1.1\nEURUSD;1.1", ""},
      {"two symbols", "\xEF\xBB\xBF" "EURUSD;1.1\nGBPUSD;1.2\nEURUSD;1.2", "EURUSD"},
      {"a name alone", "Volatility 75 Index", "Volatility 75 Index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.remove(mt4::kMarketFile);
    if (c.market) bridge.write(mt4::kMarketFile, *c.market);
    EXPECT_EQ(gateway.default_symbol(), c.symbol);
    const auto symbols = gateway.available_symbols();
    if (c.symbol.empty()) {
      EXPECT_TRUE(symbols.empty());
    } else {
      EXPECT_THAT(symbols, ElementsAre(c.symbol));
    }
  }
  EXPECT_EQ(gateway.resolve_symbol("eur"), "eur");
}

TEST_F(MT4GatewayTest, ClosePositionHandsOverOneLine) {
  testing::TempBridge empty;
  const auto nested = empty.root() / "missing" / "VeltranoAI";
  clock.set_wall(kNow + 42.75);
  MT4Gateway fresh(nested, clock);
  const Outcome outcome = fresh.close_position(123);  // no such position: only the hand-over is reported
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "Commande de fermeture transmise a MT4");
  std::ifstream in(nested / "command.csv", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "CLOSE;123;1767225642");

  clock.set_wall(kNow + 60.0);
  EXPECT_TRUE(gateway.close_position(9876543210).ok);
  EXPECT_TRUE(gateway.close_position(7).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225660");  // replaced whole
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(bridge.folder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("command.csv"));  // no side file left behind
}

TEST_F(MT4GatewayTest, CloseFailsWhenTheCommandCannotBeWritten) {
  bridge.write("plain-file", "x");
  MT4Gateway blocked(bridge.path("plain-file") / "VeltranoAI", clock);
  EXPECT_THROW(blocked.close_position(1), Error);
  std::filesystem::create_directory(bridge.path(mt4::kCommandFile));
  std::filesystem::create_directory(bridge.path(mt4::kCommandFile) / "keep");  // a folder rename cannot replace
  EXPECT_THROW(gateway.close_position(1), Error);
  EXPECT_FALSE(std::filesystem::exists(bridge.path("command.csv.tmp")));
}

TEST_F(MT4GatewayTest, EverythingElseIsRefusedOrEmpty) {
  EXPECT_FALSE(gateway.is_mt5());
  for (auto op : {Mt5Operation::execution_status, Mt5Operation::has_auto_position, Mt5Operation::auto_position_count,
                  Mt5Operation::normalize_volume, Mt5Operation::strategy_candles, Mt5Operation::prepare_market_levels}) {
    EXPECT_FALSE(gateway.offers(op));
  }
  struct Refusal {
    const char* name;
    Outcome outcome;
    std::string message;
  };
  BrokerGateway& contract = gateway;
  const std::vector<Refusal> refusals = {
      {"risk guard", contract.risk_guard(3.0), "Garde-fous AUTO disponibles sur MT5 uniquement"},
      {"risk guard, MT5 arguments", contract.risk_guard(3.0, 3, 5), "Garde-fous AUTO disponibles sur MT5 uniquement"},
      {"order", contract.place_market("BUY", "EURUSD", 0.1, 0, 0),
       "Les ordres du Centre de commande ne sont pas encore disponibles sur MT4"},
      {"automatic order", contract.place_market("BUY", "EURUSD", 0.1, 0, 0, true),
       "Les ordres du Centre de commande ne sont pas encore disponibles sur MT4"},
      {"modify", contract.modify_position(123, 1.0, 2.0),
       "La modification SL / TP depuis Veltrano est disponible sur MT5 uniquement"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.outcome.ok);
    EXPECT_EQ(r.outcome.message, r.message);
  }
  try {
    contract.risk_volume("EURUSD", 1.1, 1.0, 1.0);
    ADD_FAILURE() << "risk_volume answered";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Calcul automatique du volume disponible sur MT5 uniquement");
  }
  EXPECT_EQ(contract.performance_metrics(7).dump(),
            R"({"net_profit":0.0,"win_rate":0.0,"profit_factor":0.0,"drawdown":0.0,"roi":0.0,"trades":0.0})");
  EXPECT_EQ(contract.chart_candles("EURUSD", "H1", 50), Json::array());
  EXPECT_TRUE(contract.analysis_candles("EURUSD", 220).empty());
  EXPECT_EQ(contract.account_metadata(), Json::object());
  EXPECT_TRUE(contract.protect_profitable_positions().empty());
  EXPECT_TRUE(contract.protect_profitable_positions(1.0).empty());
  EXPECT_THROW(contract.strategy_candles("EURUSD", 220), std::logic_error);
  contract.shutdown();  // harmless, also without a connect
}

// Saves and restores the environment variables that locate the bridge folder.
class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(MT4BridgeFolder, AppDataElseHome) {
  ScopedEnv appdata("APPDATA");
  ScopedEnv home("HOME");
  const auto tail = std::filesystem::path("MetaQuotes") / "Terminal" / "Common" / "Files" / "VeltranoAI";
  ::setenv("APPDATA", "/data/roaming", 1);
  ::setenv("HOME", "/home/trader", 1);
  EXPECT_EQ(default_mt4_bridge_folder(), std::filesystem::path("/data/roaming") / tail);
  ::unsetenv("APPDATA");
  EXPECT_EQ(default_mt4_bridge_folder(), std::filesystem::path("/home/trader") / tail);
  // Neither: the home of the password database, never a folder relative to the working folder.
  ::unsetenv("HOME");
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(default_mt4_bridge_folder(), std::filesystem::path(entry->pw_dir) / tail);
  EXPECT_TRUE(default_mt4_bridge_folder().is_absolute());
}

}  // namespace
}  // namespace veltrano
