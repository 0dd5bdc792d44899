// Session side of MT5Gateway against the fake terminal: connect paths, account reads, execution
// permission and the symbol services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "config/broker_config.h"
#include "gateway_fixture.h"

namespace veltrano {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

BrokerConfig config_for(int64_t login, const std::string& server, const std::string& path = "") {
  BrokerConfigFields f;
  f.platform = "MT5";
  f.login = login;
  f.server = server;
  f.terminal_path = path;
  return BrokerConfig(f);
}

mt5::AccountInfo account(int64_t login, const std::string& server) {
  mt5::AccountInfo a;
  a.login = login;
  a.server = server;
  a.balance = 1000.0;
  a.equity = 990.5;
  a.margin_free = 900.25;
  a.company = "Demo Broker";
  a.currency = "USD";
  a.leverage = 500;
  return a;
}

TEST_F(GatewayTest, ConstructionWithoutTerminalFailsWithTheComponentMessage) {
  try {
    MT5Gateway broken(nullptr, clock);
    FAIL() << "construction succeeded";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Le composant MetaTrader5 ne peut pas demarrer: "));
  }
}

struct ConnectCase {
  const char* name;
  bool reuse_opens;                          // the initialize without credentials succeeds
  std::optional<mt5::AccountInfo> running;   // account of the running session
  std::optional<mt5::AccountInfo> logged_in;  // account after the log-in
  bool algo_trading;
  bool connected;
  std::string message;
  int initializations;
  int shutdowns;
};

class ConnectTest : public GatewayTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, FollowsReuseThenLogIn) {
  const ConnectCase& c = GetParam();
  term->terminal->trade_allowed = c.algo_trading;
  term->account = c.running;
  term->on_initialize = [&](const mt5::InitializeOptions& o) {
    if (!o.login) return c.reuse_opens;
    term->account = c.logged_in;
    return true;
  };
  const ConnectionStatus status = gateway->connect(config_for(1001, "Demo-Server"), "secret");

  EXPECT_EQ(status.connected, c.connected);
  EXPECT_EQ(status.message, c.message);
  EXPECT_EQ(term->count("initialize"), c.initializations);
  EXPECT_EQ(term->shutdowns, c.shutdowns);
  if (c.connected) {
    EXPECT_EQ(status.balance, 1000.0);
    EXPECT_EQ(status.equity, 990.5);
    EXPECT_EQ(status.server, "Demo-Server");
  } else {
    EXPECT_EQ(status.balance, 0.0);
    EXPECT_EQ(status.equity, 0.0);
    EXPECT_EQ(status.server, "");
  }
  // The reuse attempt never carries credentials; only the log-in carries the password.
  const mt5::InitializeOptions& first = term->initializations.front();
  EXPECT_FALSE(first.login || first.password || first.server);
  EXPECT_EQ(first.timeout, 8000);
  if (term->initializations.size() == 2) {
    const mt5::InitializeOptions& login = term->initializations[1];
    EXPECT_EQ(login.login, 1001);
    EXPECT_EQ(login.password, "secret");
    EXPECT_EQ(login.server, "Demo-Server");
    EXPECT_EQ(login.timeout, 15000);
  }
}

const mt5::AccountInfo kSame = account(1001, "Demo-Server");
INSTANTIATE_TEST_SUITE_P(
    Paths, ConnectTest,
    ::testing::Values(
        ConnectCase{"reused", true, kSame, kSame, true, true, "Session MT5 ouverte reutilisee", 1, 0},
        ConnectCase{"reused_algo_off", true, kSame, kSame, false, true,
                    "Session MT5 ouverte reutilisee - connexion valide, mais Algo Trading est desactive dans MT5", 1,
                    0},
        ConnectCase{"same_login_other_server", true, account(1001, "Other-Server"), kSame, true, true,
                    "Connexion MT5 validee", 2, 1},
        ConnectCase{"other_login_same_server", true, account(1002, "Demo-Server"), kSame, true, true,
                    "Connexion MT5 validee", 2, 1},
        ConnectCase{"server_differs_in_case_only", true, account(1001, "demo-server"), kSame, true, true,
                    "Connexion MT5 validee", 2, 1},
        ConnectCase{"running_without_account", true, std::nullopt, kSame, true, true, "Connexion MT5 validee",
                    2, 1},
        ConnectCase{"no_running_terminal", false, std::nullopt, kSame, true, true, "Connexion MT5 validee", 2,
                    0},
        ConnectCase{"login_algo_off", false, std::nullopt, kSame, false, true,
                    "Connexion MT5 validee - activez Algo Trading dans MT5 avant toute execution", 2, 0},
        ConnectCase{"login_without_account", false, std::nullopt, std::nullopt, true, false,
                    "Informations du compte indisponibles", 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GatewayTest, RefusedLogInQuotesTheTerminalErrorAndLeavesShutdownToTheCaller) {
  term->account = std::nullopt;
  term->refuse("initialize", {mt5::RES_E_AUTH_FAILED, "Terminal: Authorization failed"});
  const ConnectionStatus status = gateway->connect(config_for(1001, "Demo-Server", "/opt/mt5/terminal64.exe"), "pw");
  EXPECT_FALSE(status.connected);
  EXPECT_EQ(status.message, "Connexion refusee: Terminal: Authorization failed");
  EXPECT_EQ(term->shutdowns, 0);
  ASSERT_EQ(term->initializations.size(), 2u);
  EXPECT_EQ(term->initializations[0].path, "/opt/mt5/terminal64.exe");
  EXPECT_EQ(term->initializations[1].path, "/opt/mt5/terminal64.exe");
}

TEST_F(GatewayTest, ShutdownAlwaysReachesTheTerminal) {
  gateway->shutdown();
  gateway->shutdown();
  EXPECT_EQ(term->shutdowns, 2);
}

TEST_F(GatewayTest, SnapshotMapsPositionsInTerminalOrder) {
  term->account = account(1001, "Demo-Server");
  mt5::Position buy;
  buy.ticket = 11;
  buy.symbol = "EURUSD";
  buy.type = mt5::POSITION_TYPE_BUY;
  buy.volume = 0.1;
  buy.price_open = 1.1;
  buy.price_current = 1.2;
  buy.sl = 1.05;
  buy.tp = 1.3;
  buy.profit = 12.5;
  mt5::Position odd = buy;
  odd.ticket = 7;
  odd.type = 5;  // any type but buy shows as a sell
  mt5::Position sell = buy;
  sell.ticket = 9;
  sell.type = mt5::POSITION_TYPE_SELL;
  term->positions = {buy, odd, sell};

  const LiveSnapshot snap = gateway->snapshot();
  EXPECT_EQ(snap.balance, 1000.0);
  EXPECT_EQ(snap.equity, 990.5);
  EXPECT_EQ(snap.margin_free, 900.25);
  ASSERT_EQ(snap.positions.size(), 3u);
  EXPECT_EQ(to_json(snap.positions[0]).dump(),
            R"({"ticket":11,"symbol":"EURUSD","side":"BUY","volume":0.1,"entry":1.1,"current":1.2,)"
            R"("stop_loss":1.05,"take_profit":1.3,"profit":12.5})");
  EXPECT_EQ(snap.positions[1].ticket, 7);
  EXPECT_EQ(snap.positions[1].side, "SELL");
  EXPECT_EQ(snap.positions[2].side, "SELL");

  // Unreadable positions are no empty list: the snapshot says so.
  term->refuse("positions_get");
  try {
    gateway->snapshot();
    FAIL() << "snapshot with unreadable positions";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Positions MT5 illisibles: ", 0), 0u) << e.what();
  }
  term->refuse("account_info");
  try {
    gateway->snapshot();
    FAIL() << "snapshot without account";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Compte MT5 deconnecte");
  }
}

TEST_F(GatewayTest, AccountMetadataCarriesTheTerminalSwitch) {
  mt5::AccountInfo a = account(1001, "Demo-Server");
  a.trade_allowed = true;  // the account's own permission is not what is reported
  term->account = a;
  term->terminal->trade_allowed = false;
  EXPECT_EQ(gateway->account_metadata().dump(),
            R"({"login":1001,"server":"Demo-Server","company":"Demo Broker","currency":"USD",)"
            R"("trade_allowed":false,"leverage":500})");
  term->terminal->trade_allowed = true;
  EXPECT_TRUE(gateway->account_metadata()["trade_allowed"].get<bool>());
  term->refuse("terminal_info");
  EXPECT_FALSE(gateway->account_metadata()["trade_allowed"].get<bool>());
  term->refuse("account_info");
  EXPECT_EQ(gateway->account_metadata(), Json::object());
}

TEST_F(GatewayTest, ExecutionStatusReportsTheFirstFailingTest) {
  struct Row {
    const char* refuse;  // operation answering nothing, or ""
    bool tradeapi_disabled, terminal_allows, account_allows, expert_allowed;
    Outcome expected;
  };
  const std::vector<Row> rows = {
      {"terminal_info", false, true, true, true, {false, "Terminal ou compte MT5 indisponible"}},
      {"account_info", false, true, true, true, {false, "Terminal ou compte MT5 indisponible"}},
      {"", true, false, false, false, {false, "L'API de trading est desactivee dans MT5"}},
      {"", false, false, false, false, {false, "Activez le bouton Algo Trading dans MT5"}},
      {"", false, true, false, false, {false, "Le broker interdit le trading sur ce compte"}},
      {"", false, true, true, false, {false, "Le compte interdit les ordres des Expert Advisors"}},
      {"", false, true, true, true, {true, "Execution MT5 autorisee"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected.message);
    auto fake = std::make_unique<fakes::FakeTerminal>();
    fakes::FakeTerminal& t = *fake;
    MT5Gateway gw(std::move(fake), clock);
    t.terminal->tradeapi_disabled = row.tradeapi_disabled;
    t.terminal->trade_allowed = row.terminal_allows;
    t.account->trade_allowed = row.account_allows;
    t.account->trade_expert = row.expert_allowed;
    if (*row.refuse) t.refuse(row.refuse);
    const Outcome out = gw.execution_status();
    EXPECT_EQ(out.ok, row.expected.ok);
    EXPECT_EQ(out.message, row.expected.message);
    EXPECT_THAT(t.calls, ElementsAre("terminal_info", "account_info"));
  }
}

class SymbolTest : public GatewayTest {
 protected:
  void list(const std::vector<std::string>& names) {
    term->symbols.emplace();
    for (const auto& n : names) term->symbols->push_back(fakes::FakeTerminal::symbol(n));
  }
};

TEST_F(SymbolTest, AvailableSymbolsPutPreferredWordsFirstThenFoldedOrder) {
  list({"EURUSD", "Volatility 75 Index", "XAUUSD", "Boom 500 Index", "AUDUSD", "Volatility 75 (1s) Index", "eurusd",
        "XAUUSD"});
  EXPECT_THAT(gateway->available_symbols(),
              ElementsAre("Boom 500 Index", "Volatility 75 (1s) Index", "Volatility 75 Index", "XAUUSD", "AUDUSD",
                          "EURUSD", "eurusd"));
  list({"Step Index", "GOLD.m", "Crash 300 Index", "btcusd", "BTCUSD"});
  EXPECT_THAT(gateway->available_symbols(),
              ElementsAre("Crash 300 Index", "GOLD.m", "Step Index", "BTCUSD", "btcusd"));
  // The answer for an unchanged list is handed out again; a list of as many names, one of them new, or
  // the same names in another order, is read afresh.
  const auto kept = gateway->available_symbols_shared();
  EXPECT_EQ(gateway->available_symbols_shared(), kept);
  list({"Step Index", "GOLD.m", "Crash 300 Index", "btcusd", "ETHUSD"});
  EXPECT_THAT(*gateway->available_symbols_shared(),
              ElementsAre("Crash 300 Index", "GOLD.m", "Step Index", "btcusd", "ETHUSD"));
  EXPECT_THAT(*kept, ElementsAre("Crash 300 Index", "GOLD.m", "Step Index", "BTCUSD", "btcusd"));
  list({"ETHUSD", "GOLD.m", "Crash 300 Index", "btcusd", "Step Index"});
  EXPECT_THAT(gateway->available_symbols(),
              ElementsAre("Crash 300 Index", "GOLD.m", "Step Index", "btcusd", "ETHUSD"));
  term->symbols = std::vector<mt5::SymbolInfo>{};
  EXPECT_TRUE(gateway->available_symbols().empty());
  term->refuse("symbols_get");
  EXPECT_TRUE(gateway->available_symbols().empty());
}

TEST_F(SymbolTest, ResolveMatchesNormalisedNamesThenShortestContainment) {
  list({"EURUSD", "Volatility 75 Index", "XAUUSD", "Boom 500 Index", "AUDUSD", "Volatility 75 (1s) Index", "eurusd"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xauusd", "XAUUSD"},
      {"XAU/USD", "XAUUSD"},
      {"volatility 75", "Volatility 75 Index"},
      {"75", "Volatility 75 Index"},
      {"Volatility 75 (1s) Index", "Volatility 75 (1s) Index"},
      {"eurusd", "EURUSD"},  // both normalise alike: the first in terminal order wins
      {"usd", "EURUSD"},     // equally short containments: terminal order
      {"ZZZ", "ZZZ"},
      {"", ""},
      {"/ - ()", "/ - ()"},  // normalises to nothing: no containment
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(gateway->resolve_symbol(query), expected);
  }
  list({"EUR/USD", "EURUSD"});
  EXPECT_EQ(gateway->resolve_symbol("EURUSD"), "EUR/USD");
  list({"XAU/USD", "EURUSD"});  // as many names as before, one of them new: folded again
  EXPECT_EQ(gateway->resolve_symbol("xauusd"), "XAU/USD");
  term->refuse("symbols_get");
  EXPECT_EQ(gateway->resolve_symbol("xauusd"), "xauusd");
}

TEST_F(SymbolTest, ResolveMeasuresLengthInCharacters) {
  // "Indice Ñ" is 8 characters but 9 bytes; the 9-character name must lose to it.
  list({"Indice XY", "Indice \xC3\x91"});
  EXPECT_EQ(gateway->resolve_symbol("indice"), "Indice \xC3\x91");
}

TEST_F(SymbolTest, DefaultSymbolSkipsUnselectableAndInvisibleNames) {
  term->symbols = std::vector<mt5::SymbolInfo>{
      fakes::FakeTerminal::symbol("Hidden", 2, false), fakes::FakeTerminal::symbol("Volatility 75 Index", 2, false),
      fakes::FakeTerminal::symbol("XAUUSD", 2, false), fakes::FakeTerminal::symbol("EURUSD", 5, true),
      fakes::FakeTerminal::symbol("GBPUSD", 5, true)};
  // A preferred name is taken even when hidden, as long as it can be selected.
  EXPECT_EQ(gateway->default_symbol(), "Volatility 75 Index");
  term->unselectable = {"Volatility 75 Index"};
  EXPECT_EQ(gateway->default_symbol(), "XAUUSD");
  term->unselectable = {"Volatility 75 Index", "XAUUSD", "EURUSD"};
  EXPECT_EQ(gateway->default_symbol(), "GBPUSD");
  term->unselectable = {"Volatility 75 Index", "XAUUSD", "EURUSD", "GBPUSD"};
  EXPECT_EQ(gateway->default_symbol(), "");
  term->refuse("symbols_get");
  EXPECT_EQ(gateway->default_symbol(), "");
}

TEST_F(SymbolTest, DefaultSymbolFollowsThePreferredOrder) {
  list({"GOLD", "XAUUSD", "Volatility 75 (1s) Index", "EURUSD"});
  EXPECT_EQ(gateway->default_symbol(), "Volatility 75 (1s) Index");
  term->unselectable = {"Volatility 75 (1s) Index", "XAUUSD"};
  EXPECT_EQ(gateway->default_symbol(), "GOLD");
}

TEST_F(GatewayTest, OffersEveryMt5Operation) {
  EXPECT_TRUE(gateway->is_mt5());
  for (Mt5Operation op : {Mt5Operation::execution_status, Mt5Operation::has_auto_position,
                          Mt5Operation::auto_position_count, Mt5Operation::normalize_volume,
                          Mt5Operation::strategy_candles, Mt5Operation::prepare_market_levels}) {
    EXPECT_TRUE(gateway->offers(op));
  }
}

}  // namespace
}  // namespace veltrano
