#include "gateways/mt4/mt4_gateway.h"

#include <functional>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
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
using namespace std::chrono_literals;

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
    if (c.status) bridge.write(mt4::kStatusFile, c.status->empty() ? "" : *c.status + "\n");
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
  bridge.write(mt4::kStatusFile, "1767225600.5;5001;S;1;2\n");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv: heure n'est pas un nombre entier");
  bridge.write(mt4::kStatusFile, "1767225600;5001;S;1\n");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv: equity absent");
  bridge.write(mt4::kStatusFile, "");
  EXPECT_EQ(gateway.connect(config, "").message, "Etat MT4 illisible: status.csv vide");
  bridge.remove(mt4::kStatusFile);
  std::filesystem::create_directory(bridge.path(mt4::kStatusFile));
  EXPECT_EQ(gateway.connect(config, "").message,
            "Etat MT4 illisible: status.csv illisible: ce n'est pas un fichier ordinaire");
  std::filesystem::remove(bridge.path(mt4::kStatusFile));
  bridge.write(mt4::kStatusFile, "1767225600;5001;S;1;2");
  EXPECT_EQ(gateway.connect(config, "").message,
            "Etat MT4 illisible: status.csv incomplet: derniere ligne sans fin de ligne");
}

TEST_F(MT4GatewayTest, SnapshotReadsStatusAndPositions) {
  // Stale on purpose: after connect the last figures written stay visible.
  bridge.write(mt4::kStatusFile, "1767000000;5001;Demo-1;1000.5;990.25;800.75;extra\nignored\n");
  bridge.write(mt4::kPositionsFile,
               "123;EURUSD;BUY;0.10;1.1;1.2;1.0;1.3;9.5\r\n"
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
  // The figures are shown, with how old they are.
  EXPECT_EQ(snap.notice,
            "Etat du terminal MT4 vieux de 2 j 14 h: la passerelle ne met plus status.csv a jour, chiffres et "
            "positions peuvent etre perimes");

  bridge.remove(mt4::kPositionsFile);
  EXPECT_TRUE(gateway.snapshot().positions.empty());
  bridge.write(mt4::kPositionsFile, "");
  EXPECT_TRUE(gateway.snapshot().positions.empty());
}

TEST_F(MT4GatewayTest, SnapshotFailsOnAnyUnreadableValue) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::string positions;
    std::string description;
  };
  const std::string good = "1767225600;5001;S;1;2;3\n";
  const std::vector<Case> cases = {
      {"eight fields", good, "1;EURUSD;BUY;0.1;1;1;0;0;0\n2;EURUSD;BUY;0.1;1;1;0;0\n",
       "positions.csv ligne 2: 8 champs au lieu de 9"},
      {"a last line without its line end", good, "1;EURUSD;BUY;0.1;1;1;0;0;12.3",
       "positions.csv incomplet: derniere ligne sans fin de ligne"},
      {"a status without its line end", "1767225600;5001;S;1;2;3", "", "status.csv incomplet: derniere ligne sans fin de ligne"},
      {"no status file", std::nullopt, "", "status.csv introuvable"},
      {"five status fields", "1767225600;5001;S;1;2\n", "", "status.csv: marge libre absent"},
      {"a free margin that is no number", "1767225600;5001;S;1;2;n/a\n", "", "status.csv: marge libre n'est pas un nombre"},
      {"nine fields with a bad volume", good, "1;EURUSD;BUY;0.1;1;1;0;0;0\n2;EURUSD;BUY;abc;1;1;0;0;0\n",
       "positions.csv ligne 2: volume n'est pas un nombre"},
      {"a ticket with a decimal part", good, "1.5;EURUSD;BUY;0.1;1;1;0;0;0\n", "positions.csv ligne 1: ticket n'est pas un nombre entier"},
      {"a broken quote", good, "1;\"EURUSD;BUY;0.1;1;1;0;0;0\n", "positions.csv ligne 1: guillemet non ferme"},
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

// The sample as the Expert Advisor writes it, then every cut of it: each read either fails or gives the
// sample's own figures, never a number cut short.
TEST_F(MT4GatewayTest, AFileCutAtAnyByteNeverReadsAsNumbers) {
  const std::string status = "1767225600;5001;Demo-1;1000.50;990.00;800.00\r\n";
  const std::string positions =
      "123;EURUSD;BUY;0.10;1.08512;1.08601;0;0;8.90\r\n"
      "124;\"Or;Spot\";SELL;1.25;2000.5;1990.25;2010;1980;12.34\r\n"
      "125;GBPUSD;SELL;2;1.25;1.26;0;1.2;-20.00\r\n";
  bridge.write(mt4::kStatusFile, status);
  bridge.write(mt4::kPositionsFile, positions);
  const LiveSnapshot whole = gateway.snapshot();
  ASSERT_EQ(whole.positions.size(), 3u);
  EXPECT_EQ(whole.notice, "");
  auto check = [&](const std::string& what) {
    SCOPED_TRACE(what);
    try {
      const LiveSnapshot cut = gateway.snapshot();
      EXPECT_EQ(cut.balance, whole.balance);
      EXPECT_EQ(cut.equity, whole.equity);
      EXPECT_EQ(cut.margin_free, whole.margin_free);
      ASSERT_LE(cut.positions.size(), whole.positions.size());
      for (size_t i = 0; i < cut.positions.size(); ++i) {
        EXPECT_EQ(to_json(cut.positions[i]), to_json(whole.positions[i]));
      }
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith(kUnreadable));
    }
  };
  for (size_t n = 0; n < status.size(); ++n) {
    bridge.write(mt4::kStatusFile, status.substr(0, n));
    check("status.csv cut at " + std::to_string(n));
  }
  bridge.write(mt4::kStatusFile, status);
  for (size_t n = 0; n < positions.size(); ++n) {
    bridge.write(mt4::kPositionsFile, positions.substr(0, n));
    check("positions.csv cut at " + std::to_string(n));
  }
}

TEST_F(MT4GatewayTest, BridgeFilesAreReadOnlyIfRegularAndSmallEnough) {
  struct Case {
    const char* file;
    std::size_t cap;
    std::string cap_text;
    std::string head;  // the line up to its last field, padded with blanks to the size wanted
  };
  const std::string status = "1767225600;5001;S;1;2;3\n";
  bridge.write(mt4::kStatusFile, status);
  for (const Case& c : {Case{mt4::kStatusFile, mt4::kStatusMaxBytes, "64 Kio", "1767225600;5001;S;1;2;"},
                        Case{mt4::kPositionsFile, mt4::kPositionsMaxBytes, "4 Mio", "1;EURUSD;BUY;0.1;1;1;0;0;"}}) {
    SCOPED_TRACE(c.file);
    auto sized = [&](std::size_t bytes) { return c.head + std::string(bytes - c.head.size() - 2, ' ') + "3\n"; };
    bridge.write(c.file, sized(c.cap));  // at the cap: read
    EXPECT_NO_THROW((void)gateway.snapshot());
    bridge.write(c.file, sized(c.cap + 1));
    try {
      (void)gateway.snapshot();
      ADD_FAILURE() << "read past the cap";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), kUnreadable + std::string(c.file) + " illisible: fichier trop gros (plus de " +
                                           c.cap_text + ")");
    }
    bridge.write(c.file, c.file == std::string(mt4::kStatusFile) ? status : "");
  }
  bridge.write(mt4::kMarketFile, std::string(mt4::kMarketMaxBytes + 1, '\n'));
  EXPECT_THROW((void)gateway.market_series("EURUSD", 3), Error);

  // A link to a device, and a FIFO: refused at once, never read or waited on.
  for (const char* name : {mt4::kPositionsFile, mt4::kMarketFile}) bridge.remove(name);
  std::filesystem::create_symlink("/dev/zero", bridge.path(mt4::kPositionsFile));
  ASSERT_EQ(::mkfifo(bridge.path(mt4::kMarketFile).c_str(), 0600), 0);
  try {
    (void)gateway.snapshot();
    ADD_FAILURE() << "read /dev/zero";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kUnreadable + std::string("positions.csv illisible: ce n'est pas un fichier ordinaire"));
  }
  EXPECT_THROW((void)gateway.default_symbol(), Error);
}

// The Expert Advisor rewrites the files by renaming a new one over the old: a FIFO renamed in between
// the program's looks at a file must never leave it waiting for a writer.
TEST_F(MT4GatewayTest, AFifoSwappedInWhileReadingNeverBlocks) {
  const std::string status = "1767225600;5001;S;1;2;3\n";
  bridge.write(mt4::kStatusFile, status);
  const auto fifo = bridge.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread swapper([&] {
    const auto regular = bridge.root() / "regular";
    const auto linked = bridge.root() / "linked";
    while (!done) {
      std::ofstream(regular, std::ios::binary) << status;
      std::filesystem::rename(regular, bridge.path(mt4::kStatusFile));
      std::filesystem::create_hard_link(fifo, linked);
      std::filesystem::rename(linked, bridge.path(mt4::kStatusFile));
    }
  });
  std::thread watchdog([&] {
    int seen = -1;
    while (!done) {
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (!done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      if (done) break;
      if (reads.load() == seen) {
        // A read is stuck on the FIFO: give it a writer, so that the test can end and report it.
        ADD_FAILURE() << "a read waited on a FIFO";
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      seen = reads.load();
    }
  });
  for (int i = 0; i < 3000; ++i) {
    try {
      const LiveSnapshot snap = gateway.snapshot();
      EXPECT_EQ(snap.equity, 2.0);
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), StartsWith(kUnreadable));
    }
    ++reads;
  }
  done = true;
  swapper.join();
  watchdog.join();
}

TEST_F(MT4GatewayTest, AnotherAccountInTheTerminalIsNeverShownNorClosedOn) {
  bridge.write(mt4::kStatusFile, "1767225600;4001;Demo;1000;1000;900\n");
  ASSERT_TRUE(gateway.connect(mt4_config(4001), "").connected);
  bridge.write(mt4::kStatusFile, "1767225600;9999;Demo;55555;55555;55555\n");
  const std::string other = "Le compte MT4 ouvert dans le terminal (9999) n'est pas celui de la connexion (4001): "
                            "reconnectez-vous";
  try {
    (void)gateway.snapshot();
    ADD_FAILURE() << "another account's figures were shown";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), other);
  }
  const Outcome close = gateway.close_position(12);
  EXPECT_FALSE(close.ok);
  EXPECT_EQ(close.message, "Commande MT4 non transmise: " + other);
  EXPECT_FALSE(bridge.has(mt4::kCommandFile));
  bridge.write(mt4::kStatusFile, "1767225600;4001;Demo;1000;1000;900\n");
  EXPECT_EQ(gateway.snapshot().balance, 1000.0);
  EXPECT_TRUE(gateway.close_position(12).ok);
}

TEST_F(MT4GatewayTest, AStaleStatusSaysHowOldTheTerminalsStateIs) {
  struct Case {
    double age;
    std::string notice;
  };
  const std::string tail = ": la passerelle ne met plus status.csv a jour, chiffres et positions peuvent etre perimes";
  const Case cases[] = {
      {15.0, ""},
      {15.5, "Etat du terminal MT4 vieux de 15 s" + tail},
      {125.0, "Etat du terminal MT4 vieux de 2 min" + tail},
      {3 * 3600.0 + 5 * 60.0, "Etat du terminal MT4 vieux de 3 h 05 min" + tail},
      {86400.0, "Etat du terminal MT4 vieux de 1 j 0 h" + tail},
      {-60.0, ""},  // a time in the future is no stale state
  };
  bridge.write(mt4::kStatusFile, "1767225600;5001;S;1;2;3\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    clock.set_wall(kNow + c.age);
    EXPECT_EQ(gateway.snapshot().notice, c.notice);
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
    if (c.market) bridge.write(mt4::kMarketFile, c.market->empty() ? "" : *c.market + "\n");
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
  EXPECT_TRUE(gateway.close_position(2147483647).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;2147483647;1767225660");
  bridge.remove(mt4::kCommandFile);  // taken by the Expert Advisor
  EXPECT_TRUE(gateway.close_position(7).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225660");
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
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(bridge.folder())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("command.csv", "plain-file"));  // no side file left
}

TEST_F(MT4GatewayTest, TicketsOutsideMt4sRangeAreRefusedBeforeAnyCommand) {
  for (const int64_t ticket : {int64_t{0}, int64_t{-1}, int64_t{2147483648}, std::numeric_limits<int64_t>::max(),
                               std::numeric_limits<int64_t>::min()}) {
    SCOPED_TRACE(ticket);
    const Outcome outcome = gateway.close_position(ticket);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.message, "Ticket MT4 invalide: " + std::to_string(ticket) +
                                   " (MT4 numerote ses ordres de 1 a 2147483647)");
    EXPECT_FALSE(bridge.has(mt4::kCommandFile));
  }
  EXPECT_TRUE(gateway.close_position(1).ok);
}

TEST_F(MT4GatewayTest, ASecondCloseWhileTheFirstWaitsIsRefusedNotLost) {
  const std::string waiting =
      "Une fermeture attend deja MT4 (ticket 7): reessayez quand la passerelle l'aura prise en compte, dans "
      "quelques secondes";
  ASSERT_TRUE(gateway.close_position(7).ok);
  Outcome second = gateway.close_position(8);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, waiting);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225600");
  clock.advance(mt4::kCommandMaxAge);  // the Expert Advisor would still take it
  EXPECT_EQ(gateway.close_position(8).message, waiting);
  clock.advance(1.0);  // now too old for it: replaced
  EXPECT_TRUE(gateway.close_position(8).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;8;1767225631");
  bridge.remove(mt4::kCommandFile);  // taken
  EXPECT_TRUE(gateway.close_position(9).ok);
  bridge.write(mt4::kCommandFile, "garbage");  // nothing the Expert Advisor would act on
  EXPECT_TRUE(gateway.close_position(10).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;10;1767225631");
  bridge.write(mt4::kCommandFile, "CLOSE;3;1867225600");  // dated years ahead: blocks nothing
  EXPECT_TRUE(gateway.close_position(11).ok);
}

// A bridge that reports version 2 as field 6 of status.csv gets the queued commands: one at a time, the
// next once it has finished the last (no command.csv nor its taken copy, and positions.csv shows the
// close done or status.csv is newer than the command). Without the field, the first format stays.
TEST_F(MT4GatewayTest, ABridgeOfVersion2GetsClosesQueuedOneAtATime) {
  auto status = [&](double at, const std::string& extra) {
    bridge.write(mt4::kStatusFile, std::to_string(static_cast<int64_t>(at)) + ";4001;Demo;1000;1000;900" + extra + "\n");
  };
  status(kNow, "");
  EXPECT_EQ(gateway.bridge_version(), 1);
  const Outcome old_partial = gateway.close_partial(7, 0.05);
  EXPECT_FALSE(old_partial.ok);
  EXPECT_THAT(old_partial.message, HasSubstr("Fermeture partielle indisponible"));
  EXPECT_FALSE(bridge.has(mt4::kCommandFile));
  ASSERT_TRUE(gateway.close_position(7).ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225600");
  bridge.remove(mt4::kCommandFile);

  status(kNow, ";2;a field of a later version");
  EXPECT_EQ(gateway.bridge_version(), 2);
  bridge.write(mt4::kPositionsFile, "7;EURUSD;BUY;0.30;1.1;1.1;0;0;0\n8;EURUSD;SELL;0.10;1.1;1.1;0;0;0\n"
                                    "9;EURUSD;BUY;0.10;1.1;1.1;0;0;0\n");
  EXPECT_EQ(gateway.close_partial(7, 0.1).message, "Fermeture partielle (0.1 lot) du ticket 7 transmise a MT4");
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225600;0.1;1");
  const Outcome second = gateway.close_position(8);
  EXPECT_TRUE(second.ok);
  EXPECT_THAT(second.message, HasSubstr("en file d'attente pour MT4 (1 en attente)"));
  EXPECT_TRUE(gateway.close_position(9).ok);
  EXPECT_EQ(gateway.queued_closes(), 2u);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;7;1767225600;0.1;1") << "never replaced while it waits";
  for (const Outcome& bad : {gateway.close_partial(9, 0.0), gateway.close_partial(9, -1),
                             gateway.close_partial(9, std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(bad.message, StartsWith("Volume de fermeture partielle invalide"));
  }

  struct Step {
    const char* what;
    std::function<void()> bridge_does;
    std::string command;  // command.csv after the refresh ("" for none)
  };
  const std::vector<Step> steps = {
      {"taken, not yet done", [&] { std::filesystem::rename(bridge.path(mt4::kCommandFile), bridge.path("command.csv.taken")); },
       ""},
      {"done, positions.csv not yet rewritten, status of the same second",
       [&] { bridge.remove("command.csv.taken"); }, ""},
      {"positions.csv shows 0.2 left", [&] {
         bridge.write(mt4::kPositionsFile, "7;EURUSD;BUY;0.20;1.1;1.1;0;0;0\n8;EURUSD;SELL;0.10;1.1;1.1;0;0;0\n"
                                           "9;EURUSD;BUY;0.10;1.1;1.1;0;0;0\n");
       }, "CLOSE;8;1767225600;0;2"},
      {"refused: the position stays, status.csv of a later second", [&] {
         bridge.remove(mt4::kCommandFile);
         clock.advance(1.0);
         status(kNow + 1, ";2");
       }, "CLOSE;9;1767225601;0;3"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.bridge_does();
    (void)gateway.snapshot();
    EXPECT_EQ(bridge.has(mt4::kCommandFile) ? bridge.read(mt4::kCommandFile) : "", step.command);
  }
  EXPECT_EQ(gateway.queued_closes(), 0u);
  // A command the bridge never takes is void after 30 seconds: the next one replaces it.
  EXPECT_TRUE(gateway.close_position(8).ok);
  EXPECT_EQ(gateway.queued_closes(), 1u);
  clock.advance(mt4::kCommandMaxAge + 1);
  (void)gateway.snapshot();
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;8;1767225632;0;4");
}

TEST_F(MT4GatewayTest, TheSideFileOfACommandNeverFollowsOrReusesWhatItFinds) {
  testing::TempBridge elsewhere;
  const auto outside = elsewhere.path("victim.txt");
  elsewhere.write("victim.txt", "untouched");
  std::filesystem::create_symlink(outside, bridge.path("command.csv.tmp"));
  std::filesystem::create_symlink(elsewhere.path("created-by-link"), bridge.path("command.csv.tmp.dangling"));
  ASSERT_TRUE(gateway.close_position(5).ok);
  EXPECT_EQ(elsewhere.read("victim.txt"), "untouched");
  EXPECT_FALSE(elsewhere.has("created-by-link"));
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;5;1767225600");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(bridge.path(mt4::kCommandFile))));
  EXPECT_TRUE(std::filesystem::is_symlink(bridge.path("command.csv.tmp")));  // left as found

  // A FIFO where the side file used to go blocks nothing.
  bridge.remove(mt4::kCommandFile);
  std::filesystem::remove(bridge.path("command.csv.tmp"));
  ASSERT_EQ(::mkfifo(bridge.path("command.csv.tmp").c_str(), 0600), 0);
  auto closing = std::async(std::launch::async, [&] { return gateway.close_position(6); });
  if (closing.wait_for(5s) != std::future_status::ready) {
    // Let the blocked open go, so that the test ends.
    const int fd = ::open(bridge.path("command.csv.tmp").c_str(), O_RDONLY | O_NONBLOCK);
    ADD_FAILURE() << "close_position waited on a FIFO";
    closing.wait();
    ::close(fd);
  }
  EXPECT_TRUE(closing.get().ok);
  EXPECT_EQ(bridge.read(mt4::kCommandFile), "CLOSE;6;1767225600");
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
