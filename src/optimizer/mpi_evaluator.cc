// Figures travel between ranks as JSON text: nlohmann writes doubles in the shortest form that reads
// back to the same bits, so a gathered set's figures equal the ones its rank computed.
#include "optimizer/mpi_evaluator.h"

#include <mpi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "terminal_sim/market.h"

namespace veltrano::optimizer {
namespace {

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<double> opt(const Json& v) { return v.is_null() ? std::nullopt : std::optional<double>(v.get<double>()); }

Json to_json(const SetFigures& f) {
  return Json::array({f.ran, f.error, f.net_profit, f.return_percent, f.max_drawdown, f.max_drawdown_percent, f.trades,
                      f.win_rate, opt(f.profit_factor), opt(f.sharpe), opt(f.sortino), opt(f.return_over_drawdown),
                      f.guard_broken ? Json(*f.guard_broken) : Json(nullptr)});
}

SetFigures from_json(const Json& j) {
  SetFigures f;
  f.ran = j[0].get<bool>();
  f.error = j[1].get<std::string>();
  f.net_profit = j[2].get<double>();
  f.return_percent = j[3].get<double>();
  f.max_drawdown = j[4].get<double>();
  f.max_drawdown_percent = j[5].get<double>();
  f.trades = j[6].get<int64_t>();
  f.win_rate = j[7].get<double>();
  f.profit_factor = opt(j[8]);
  f.sharpe = opt(j[9]);
  f.sortino = opt(j[10]);
  f.return_over_drawdown = opt(j[11]);
  if (!j[12].is_null()) f.guard_broken = j[12].get<bool>();
  return f;
}

// Sends `bytes` from rank 0 to every rank, in pieces an int can count.
void broadcast(std::string& bytes, int rank) {
  uint64_t size = bytes.size();
  MPI_Bcast(&size, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);
  if (rank != 0) bytes.assign(size, '\0');
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  for (uint64_t at = 0; at < size; at += kPiece) {
    MPI_Bcast(bytes.data() + at, static_cast<int>(std::min(kPiece, size - at)), MPI_BYTE, 0, MPI_COMM_WORLD);
  }
}

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
T take(const std::string& in, size_t& at) {
  T value;
  if (at + sizeof value > in.size()) throw Error("Historique recu du rang 0 tronque");
  std::memcpy(&value, in.data() + at, sizeof value);
  at += sizeof value;
  return value;
}

}  // namespace

std::shared_ptr<const tester::HistorySet> MpiSession::share_history(const std::function<tester::HistorySet()>& load) const {
  static_assert(std::is_trivially_copyable_v<mt5::Rate>);
  std::string bytes;
  std::string failure;
  if (rank_ == 0) {
    try {
      const tester::HistorySet h = load();
      put(bytes, h.first_time);
      put(bytes, h.last_time);
      put(bytes, h.warmup_seconds);
      put(bytes, static_cast<uint64_t>(h.symbols.size()));
      for (const auto& [name, replay] : h.symbols) {
        put(bytes, static_cast<uint64_t>(name.size()));
        bytes += name;
        put(bytes, replay.span);
        put(bytes, static_cast<uint64_t>(replay.bars.size()));
        bytes.append(reinterpret_cast<const char*>(replay.bars.data()), replay.bars.size() * sizeof(mt5::Rate));
      }
    } catch (const std::exception& e) {
      failure = e.what();
      bytes.clear();
    }
  }
  broadcast(failure, rank_);
  if (!failure.empty()) throw Error(failure);
  broadcast(bytes, rank_);
  auto h = std::make_shared<tester::HistorySet>();
  size_t at = 0;
  h->first_time = take<int64_t>(bytes, at);
  h->last_time = take<int64_t>(bytes, at);
  h->warmup_seconds = take<int64_t>(bytes, at);
  const auto symbols = take<uint64_t>(bytes, at);
  for (uint64_t i = 0; i < symbols; ++i) {
    const auto length = take<uint64_t>(bytes, at);
    if (at + length > bytes.size()) throw Error("Historique recu du rang 0 tronque");
    std::string name = bytes.substr(at, length);
    at += length;
    sim::ReplayBars replay;
    replay.span = take<int64_t>(bytes, at);
    const auto count = take<uint64_t>(bytes, at);
    if (count > (bytes.size() - at) / sizeof(mt5::Rate)) throw Error("Historique recu du rang 0 tronque");
    replay.bars.resize(count);
    std::memcpy(replay.bars.data(), bytes.data() + at, count * sizeof(mt5::Rate));
    at += count * sizeof(mt5::Rate);
    h->symbols.emplace(std::move(name), std::move(replay));
  }
  return h;
}

bool launched_by_mpi() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

MpiSession::MpiSession(int* argc, char*** argv) {
  MPI_Init(argc, argv);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiSession::~MpiSession() { MPI_Finalize(); }

int MpiSession::agree_status(int status) const {
  int worst = 0;
  MPI_Allreduce(&status, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  return worst;
}

BatchEvaluator MpiSession::evaluator(int jobs, const std::atomic<bool>* interrupted, std::atomic<bool>* agreed) const {
  const int rank = rank_;
  const int size = size_;
  const BatchEvaluator local = local_evaluator(jobs);
  return [rank, size, local, interrupted, agreed](const std::vector<TestOptions>& tests, const BatchContext& ctx) {
    std::vector<TestOptions> mine;
    for (size_t i = static_cast<size_t>(rank); i < tests.size(); i += static_cast<size_t>(size)) mine.push_back(tests[i]);
    // Only rank 0 shows the progress, so it counts its own sets as they end and the others' on arrival.
    BatchContext own;
    own.cancel = interrupted;
    if (rank == 0) own.on_done = ctx.on_done;
    const std::vector<SetFigures> figures = mine.empty() ? std::vector<SetFigures>{} : local(mine, own);
    Json sent = Json::array();
    for (const auto& f : figures) sent.push_back(to_json(f));
    const std::string text = sent.dump();
    int length = static_cast<int>(text.size());
    std::vector<int> lengths(static_cast<size_t>(size));
    MPI_Allgather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<size_t>(size), 0);
    for (size_t r = 1; r < offsets.size(); ++r) offsets[r] = offsets[r - 1] + lengths[r - 1];
    std::string all(static_cast<size_t>(offsets.back() + lengths.back()), '\0');
    MPI_Allgatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR, MPI_COMM_WORLD);
    std::vector<SetFigures> out(tests.size());
    for (int r = 0; r < size; ++r) {
      const Json got = Json::parse(all.substr(static_cast<size_t>(offsets[r]), static_cast<size_t>(lengths[r])));
      for (size_t k = 0; k < got.size(); ++k) {
        const size_t i = static_cast<size_t>(r) + k * static_cast<size_t>(size);
        out[i] = from_json(got[k]);
        if (rank == 0 && r != 0 && ctx.on_done && (out[i].ran || !out[i].error.empty())) ctx.on_done(out[i]);
      }
    }
    int stop = interrupted && interrupted->load() ? 1 : 0;
    int any = 0;
    MPI_Allreduce(&stop, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (any && agreed) agreed->store(true);
    return out;
  };
}

}  // namespace veltrano::optimizer
