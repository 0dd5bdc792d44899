// A dashboard refresh while a scan runs on another thread: the scan lets go of the lock between two
// symbols, so the refresh goes through in that gap instead of waiting for the last symbol (run under
// ThreadSanitizer by the test command).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/api_fixture.h"

namespace veltrano::testing {
namespace {

class ScanSnapshotTest : public ApiFixture {};

TEST_F(ScanSnapshotTest, SnapshotRunsBetweenTwoSymbolsOfAScan) {
  broker->script.symbols = {"A", "B", "C"};
  analysis->confidence = {{"A", 60}, {"B", 90}, {"C", 75}};
  std::promise<void> between;
  std::promise<Json> refreshed;
  std::future<Json> refreshed_future = refreshed.get_future();
  // Set before the scan thread starts; the engine runs on the scan's thread, outside the API's lock.
  analysis->on_engine = [&](const std::string& symbol) {
    if (symbol != "A") return;
    between.set_value();
    // Bounded: were the lock still held here, the refresh could not finish and the test fails instead
    // of hanging.
    refreshed_future.wait_for(std::chrono::seconds(10));
  };
  connect_mt5();
  broker->clear_calls();

  std::future<void> between_future = between.get_future();
  std::thread scanner([&] {
    const Json rows = api().scan();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["symbol"], "B");
    EXPECT_EQ(rows[2]["symbol"], "A");
  });
  ASSERT_EQ(between_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Json dashboard = api().snapshot("A", "M5");
  refreshed.set_value(dashboard);
  scanner.join();

  EXPECT_TRUE(dashboard["connected"].get<bool>());
  // The refresh's gateway reads came after A's candles and before B's: between two symbols.
  std::vector<std::string> order;
  for (const auto& call : broker->calls()) {
    if (call.op == "analysis_candles" || call.op == "snapshot") order.push_back(call.op + " " + call.args.dump());
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].rfind("analysis_candles [\"A\"", 0), 0u) << order[0];
  EXPECT_EQ(order[1].rfind("snapshot", 0), 0u) << order[1];
  EXPECT_EQ(order[2].rfind("analysis_candles [\"B\"", 0), 0u) << order[2];
}

}  // namespace
}  // namespace veltrano::testing
