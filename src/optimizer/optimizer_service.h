#pragma once
// The page's search: one at a time on a worker thread of its own, its tests on every core but one at the
// lowest priority, so that the live program (AUTO TRADE's cycles, the dashboard) keeps its pace.
// Operations (docs/api.md): optimizer_start(search), optimizer_status(), optimizer_cancel(),
// optimizer_apply(set, confirm).
//
// Nothing a search finds changes a setting by itself: optimizer_apply without confirm only shows the
// saved settings beside the chosen set's; with confirm true it saves the set's money-management values
// through the injected saver (the page's own settings operation), and nothing else.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "optimizer/search.h"

namespace veltrano {
struct ExtraOperation;
}

namespace veltrano::optimizer {

struct OptimizerServiceDeps {
  // The saved money-management settings (risk_settings' `settings`), read at each start and preview.
  std::function<Json()> saved_settings;
  // Saves the nine settings given (update_risk_settings); answers its answer.
  std::function<Json(const Json& settings)> save_settings;
  int jobs = 0;  // 0: every core but one
};

// The most sets a search from the page may try (its results travel to the page whole).
inline constexpr int64_t kMaxPageSets = 20'000;

class OptimizerService {
 public:
  explicit OptimizerService(OptimizerServiceDeps deps);
  OptimizerService(const OptimizerService&) = delete;
  OptimizerService& operator=(const OptimizerService&) = delete;
  ~OptimizerService();  // cancels a running search and waits for it

  // {ok, message}: "Une recherche est deja en cours" while one runs; a refused setup names its field.
  Json start(const Json& setup);
  // {ok, state ("idle", "running", "done", "cancelled", "failed"), message, progress {done, total, best},
  // results (the JSON results of docs/tester.md once ended, else null)}.
  Json status();
  Json cancel();
  // {ok, confirmed, saved (the nine settings now), proposed (the same with the set's values), not_saved
  // (the set's parameters that are no saved setting: AUTO's interval, the strategy's thresholds),
  // message}; confirm true saves `proposed`.
  Json apply(const Json& set, const Json& confirm);
  bool wait_idle(std::chrono::milliseconds limit);

  std::vector<ExtraOperation> operations();

 private:
  void run(SearchSetup setup);

  OptimizerServiceDeps deps_;
  std::mutex mutex_;
  std::thread worker_;                   // guarded by mutex_
  std::string state_ = "idle";           // guarded by mutex_
  std::string message_;                  // guarded by mutex_
  std::optional<SearchResult> result_;   // guarded by mutex_
  std::optional<Json> results_json_;     // guarded by mutex_
  Progress progress_;                    // guarded by mutex_
  std::condition_variable idle_;
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace veltrano::optimizer
