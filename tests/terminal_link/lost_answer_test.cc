// Orders whose answer is lost on the way back, through the gateway, the link and the link peer serving
// the simulated terminal: an executed order is never reported as not sent; the terminal settles it.
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "support/link_harness.h"
#include "terminal_link/link_terminal.h"
#include "terminal_sim/simulated_terminal.h"
#include "tools/link-sim/link_peer.h"

namespace veltrano::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kLostNoon = 1767787200.0;  // 2026-01-07 12:00 UTC

struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return open; });
  }
  void release() {
    {
      std::lock_guard guard(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

bool is_order_send(const std::string& request) { return request.find("\torder_send\t") != std::string::npos; }

class LostAnswer : public ::testing::Test {
 protected:
  // The simulator, the link with `peer`, and a gateway connected through it.
  void start(link::PeerOptions peer) {
    sim = sim::SimulatedTerminal::from_scenario_json(
        clock, R"({"server": "Veltrano-Demo", "default_symbols": false,
                   "symbols": [{"name": "XAUUSD", "bid": 99.98, "ask": 100.00, "digits": 2, "filling_mode": 2}],
                   "account": {"login": 5001, "password": "demo", "balance": 10000}})");
    ASSERT_TRUE(sim->initialize({}));
    link = std::make_unique<LinkHarness>(*sim, 0ms, std::move(peer));
    link::LinkTerminalOptions o;
    o.call_deadline = 500ms;  // each lost answer costs one
    o.pairing_wait = 5s;
    gateway = std::make_unique<MT5Gateway>(link->terminal(o), clock);
    BrokerConfigFields f;
    f.platform = "MT5";
    f.login = 5001;
    f.server = "Veltrano-Demo";
    ASSERT_TRUE(gateway->connect(BrokerConfig(f), "demo").connected);
  }
  void TearDown() override {
    gateway.reset();
    link.reset();
  }
  size_t open_positions() { return sim->positions_get()->size(); }

  ManualClock clock{kLostNoon};
  std::unique_ptr<sim::SimulatedTerminal> sim;
  std::unique_ptr<LinkHarness> link;
  std::unique_ptr<MT5Gateway> gateway;
};

TEST_F(LostAnswer, AnOrderExecutedWhoseAnswerIsDroppedIsConfirmedByTheTerminal) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    link::PeerOptions o;
    o.version = version;
    o.drop_answer = is_order_send;
    start(o);
    const Outcome placed = gateway->place_market("BUY", "XAUUSD", 0.1, 99.0, 102.0);
    EXPECT_TRUE(placed.ok) << placed.message;
    EXPECT_FALSE(placed.unknown);
    ASSERT_EQ(open_positions(), 1u);
    const int64_t ticket = sim->positions_get()->front().ticket;
    EXPECT_EQ(placed.message, "BUY XAUUSD 0.1 lot - ticket " + std::to_string(ticket) +
                                  " - code MT5 10009: Request executed");
    const auto notes = gateway->settle_outcomes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], "Ordre confirme apres la perte de sa reponse: " + placed.message);
    EXPECT_TRUE(gateway->unknown_outcomes().empty());

    // A modification whose answer is lost is confirmed by the position's new levels.
    const Outcome modified = gateway->modify_position(ticket, 98.5, 103.0);
    EXPECT_TRUE(modified.ok) << modified.message;
    EXPECT_EQ(modified.message, "SL / TP modifies - Code MT5: 10009 - Request executed");
    EXPECT_EQ(sim->positions_get()->front().sl, 98.5);
    EXPECT_EQ(gateway->settle_outcomes().size(), 1u);

    // A close whose answer is lost is confirmed by the position being gone.
    const Outcome closed = gateway->close_position(ticket);
    EXPECT_TRUE(closed.ok) << closed.message;
    EXPECT_EQ(closed.message, "Code MT5: 10009 - Request executed");
    EXPECT_EQ(open_positions(), 0u);
    TearDown();
  }
}

TEST_F(LostAnswer, AnOrderReadAfterItsDeadlineIsRefusedUnexecutedAndSaidNotSent) {
  link::PeerOptions o;
  o.now_ms = [] { return std::numeric_limits<int64_t>::max() / 2; };  // every deadline already passed
  start(o);
  const Outcome placed = gateway->place_market("BUY", "XAUUSD", 0.1, 99.0, 102.0);
  EXPECT_FALSE(placed.ok);
  EXPECT_FALSE(placed.unknown);
  EXPECT_EQ(placed.message, "Ordre non envoye: Request expired");
  EXPECT_EQ(open_positions(), 0u);
}

TEST_F(LostAnswer, AnUnknownOutcomeStaysShownAndCountsForAutoUntilSettled) {
  start({});
  // The terminal answers a timeout of its own and executes nothing: no candidate to confirm.
  sim::Fault timeout;
  timeout.operation = "order_send";
  timeout.error = {mt5::RES_E_INTERNAL_FAIL_TIMEOUT, "IPC timeout"};
  timeout.count = 1;
  sim->inject_fault(timeout);
  const Outcome placed = gateway->place_market("BUY", "XAUUSD", 0.1, 99.0, 102.0, /*is_auto=*/true);
  EXPECT_TRUE(placed.unknown);
  EXPECT_EQ(placed.message, "Resultat inconnu: verifiez vos positions avant de renvoyer l'ordre");
  (void)gateway->snapshot();
  EXPECT_TRUE(gateway->settle_outcomes().empty());
  const Json unknown = gateway->unknown_outcomes();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0]["kind"], "ordre");
  EXPECT_EQ(unknown[0]["symbol"], "XAUUSD");
  EXPECT_EQ(unknown[0]["side"], "BUY");
  EXPECT_EQ(unknown[0]["message"], placed.message);
  // AUTO counts it as a position and as a trade of the day.
  EXPECT_EQ(gateway->auto_position_count("XAUUSD"), 1);
  EXPECT_EQ(gateway->auto_position_count(""), 1);
  EXPECT_EQ(gateway->risk_guard(3.0, 3, 1).message, "Limite de 1 trades AUTO atteinte aujourd'hui");
  // It turns up after all (a fill the terminal reports late): settled as executed.
  mt5::TradeRequest fill;
  fill.symbol = "XAUUSD";
  fill.volume = 0.05;  // a partial fill counts
  fill.price = 100.0;
  fill.magic = AUTO_MAGIC;
  fill.type_filling = mt5::ORDER_FILLING_IOC;
  const auto filled = sim->order_send(fill);
  ASSERT_TRUE(filled.has_value());
  ASSERT_EQ(filled->retcode, mt5::TRADE_RETCODE_DONE) << filled->comment;
  const auto notes = gateway->settle_outcomes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].rfind("Ordre confirme apres la perte de sa reponse: BUY XAUUSD 0.05 lot - ticket ", 0), 0u)
      << notes[0];
  EXPECT_TRUE(gateway->unknown_outcomes().empty());
}

TEST_F(LostAnswer, NoCandidateYetIsUnknownAndTheLateAnswerSettlesIt) {
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    Latch latch;
    link::PeerOptions o;
    o.version = version;
    // Version 1 executes the order and holds its answer; version 2 holds the order past its deadline
    // and then refuses it.
    if (version == 1) {
      o.before_answer = [&](const std::string& request) {
        if (is_order_send(request)) latch.wait();
      };
    } else {
      o.delay = [&](const std::string& request) {
        if (is_order_send(request)) latch.wait();
        return 0ms;
      };
    }
    start(o);
    // While the peer holds, the checks after the lost answer get no answer either.
    const Outcome placed = gateway->place_market("BUY", "XAUUSD", 0.1, 99.0, 102.0);
    EXPECT_FALSE(placed.ok);
    EXPECT_TRUE(placed.unknown);
    EXPECT_EQ(placed.message, "Resultat inconnu: verifiez vos positions avant de renvoyer l'ordre");
    EXPECT_EQ(gateway->unknown_outcomes().size(), 1u);

    latch.release();
    // Any later call comes back after the late answers: they were sent first on the same line.
    (void)gateway->snapshot();
    const auto notes = gateway->settle_outcomes();
    ASSERT_EQ(notes.size(), 1u);
    if (version == 1) {
      EXPECT_EQ(notes[0].rfind("Reponse tardive: BUY XAUUSD 0.1 lot - ticket ", 0), 0u) << notes[0];
      EXPECT_EQ(open_positions(), 1u);
    } else {
      EXPECT_EQ(notes[0], "Ordre non envoye: Request expired");
      EXPECT_EQ(open_positions(), 0u);
    }
    EXPECT_TRUE(gateway->unknown_outcomes().empty());
    TearDown();
  }
}

}  // namespace
}  // namespace veltrano::testing
