#pragma once
// A search spread over MPI ranks. Every rank runs the same search (the same setup, the same history read
// from the setup's path), so every rank asks for the same batches; each tests its share of a batch (the
// sets whose place in the batch modulo the ranks is its rank) on its local jobs, and all gather every
// figure, so the search goes on identically everywhere. Rank 0 alone writes the reports.
#include <atomic>
#include <functional>
#include <memory>

#include "optimizer/search.h"
#include "tester/history_source.h"

namespace veltrano::optimizer {

// Whether this process was started by an MPI launcher (mpirun, mpiexec, srun).
bool launched_by_mpi();

class MpiSession {
 public:
  MpiSession(int* argc, char*** argv);
  ~MpiSession();
  MpiSession(const MpiSession&) = delete;
  MpiSession& operator=(const MpiSession&) = delete;
  int rank() const { return rank_; }
  int size() const { return size_; }

  // `interrupted` is this rank's own flag (its signal handler's), which stops its tests at once;
  // `agreed` is set after each batch once any rank was interrupted, the same on every rank: the search
  // must watch `agreed` only, so that every rank stops after the same batch.
  BatchEvaluator evaluator(int jobs, const std::atomic<bool>* interrupted, std::atomic<bool>* agreed) const;

  // The history read once by rank 0 (`load` runs there only) and sent to every rank, so that the other
  // hosts need no copy of the files. The ranks must share one architecture (the bars travel as bytes).
  // Throws veltrano::Error on every rank, with rank 0's message, when rank 0 could not read it.
  std::shared_ptr<const tester::HistorySet> share_history(const std::function<tester::HistorySet()>& load) const;

  // Every rank's worst of `status` (the exit statuses agree before the ranks end).
  int agree_status(int status) const;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace veltrano::optimizer
