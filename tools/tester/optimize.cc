// veltrano-tester --optimize SEARCH.json: a search over the tester's parameters (docs/tester.md).
// Exit 0 when the reports are written and a set met the constraints; 3 when no set met them (the
// reports are written and say so); 130 when interrupted (the results so far are written and say so);
// 2 on a bad option or a refused setup (nothing is written); 1 on any other failure.
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/file_read.h"
#include "common/format.h"
#include "optimizer/results.h"
#include "optimizer/search.h"
#include "optimizer/search_setup.h"
#include "optimizer/walk_forward_search.h"
#include "tester/walk_forward.h"
#ifdef VELTRANO_HAVE_MPI
#include "optimizer/mpi_evaluator.h"
#include "terminal_sim/market.h"
#include "tester/history_source.h"
#endif

namespace veltrano::optimizer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: veltrano-tester --optimize RECHERCHE.json [--jobs N] [--json FICHIER] [--csv FICHIER]\n"
    "                       [--report FICHIER.html] [--quiet]\n"
    "       mpirun -n N [--hostfile HOTES] veltrano-tester --optimize RECHERCHE.json ...\n";

constexpr int kExitNoFeasible = 3;
constexpr int kExitCancelled = 130;

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int signal) {
  interrupted.store(true);
  // A second one ends the program at once.
  std::signal(signal, SIG_DFL);
}

struct Cli {
  fs::path setup;
  int jobs = 0;
  std::optional<fs::path> json, csv, html;
  bool quiet = false;
};

Cli parse(int argc, char** argv) {
  Cli cli;
  bool setup_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      cli.quiet = true;
      continue;
    }
    if (!arg.starts_with("--") || i + 1 >= argc) throw Error("Option inconnue ou sans valeur: " + arg);
    const std::string value = argv[++i];
    if (arg == "--optimize") {
      cli.setup = value;
      setup_given = true;
    } else if (arg == "--jobs") {
      int v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec != std::errc() || end != value.data() + value.size() || v < 1 || v > 1024) {
        throw Error("--jobs doit etre un entier entre 1 et 1024 (recu " + value + ")");
      }
      cli.jobs = v;
    } else if (arg == "--json") {
      cli.json = value;
    } else if (arg == "--csv") {
      cli.csv = value;
    } else if (arg == "--report") {
      cli.html = value;
    } else {
      throw Error("Option inconnue avec --optimize: " + arg + " (le test se decrit dans la recherche)");
    }
  }
  if (!setup_given) throw Error("--optimize attend le fichier de la recherche");
  if (!cli.json && !cli.csv && !cli.html) throw Error("Aucune sortie: donnez --json, --csv ou --report");
  return cli;
}

class ProgressBar {
 public:
  ProgressBar(bool shown, std::string objective)
      : shown_(shown), objective_(std::move(objective)), started_(std::chrono::steady_clock::now()) {}
  void operator()(const Progress& p) {
    if (!shown_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double fraction = p.total > 0 ? std::min(1.0, static_cast<double>(p.done) / static_cast<double>(p.total)) : 1.0;
    const int width = 30;
    const int filled = static_cast<int>(fraction * width);
    char eta[16] = "--:--";
    if (elapsed >= 0.5 && p.done > 0) {
      const double left = elapsed / static_cast<double>(p.done) * static_cast<double>(p.total - p.done);
      std::snprintf(eta, sizeof eta, "%02d:%02d", static_cast<int>(left) / 60 % 100, static_cast<int>(left) % 60);
    }
    const std::string best = p.best ? format_fixed(*p.best, 4) : std::string("-");
    std::fprintf(stderr, "\r[%s%s] %lld/%lld jeux | meilleur %s %s | reste %s ",
                 std::string(static_cast<size_t>(filled), '#').c_str(), std::string(static_cast<size_t>(width - filled), '.').c_str(),
                 static_cast<long long>(p.done), static_cast<long long>(p.total), objective_.c_str(), best.c_str(), eta);
    std::fflush(stderr);
  }
  void done() const {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  bool shown_;
  std::string objective_;
  std::chrono::steady_clock::time_point started_;
};

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw Error(file.string() + ": ecriture impossible");
}

bool stderr_is_terminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Runs the search; `rank` 0 shows the progress and writes the reports.
int search(const Cli& cli, const SearchSetup& setup, int rank, BatchEvaluator evaluate, const std::atomic<bool>* cancel) {
  ProgressBar bar(rank == 0 && !cli.quiet && stderr_is_terminal(), objective_name(setup.objectives.front()));
  SearchRun run;
  run.evaluate = std::move(evaluate);
  run.cancel = cancel;
  run.progress = [&bar](const Progress& p) { bar(p); };
  // A walk-forward that no window fits is refused before anything runs.
  const std::vector<tester::WalkForwardWindow> plan =
      setup.walk_forward ? walk_forward_plan(setup) : std::vector<tester::WalkForwardWindow>{};
  const SearchResult result = run_search(setup, run);
  std::optional<WalkForwardRun> forward;
  if (setup.walk_forward && !result.cancelled) forward = run_walk_forward(result.setup, plan, run);
  bar.done();
  if (rank != 0) return 0;
  Json json = results_json(result);
  std::string html = results_html(result);
  if (forward) {
    json["walk_forward"] = tester::walk_forward_json(forward->result);
    json["walk_forward"]["cancelled"] = forward->cancelled;
    html.insert(html.rfind("<script type=\"application/json\""), tester::walk_forward_html(forward->result));
  }
  if (cli.json) write_file(*cli.json, json.dump(2) + "\n");
  if (cli.csv) write_file(*cli.csv, results_csv(result));
  if (cli.html) write_file(*cli.html, html);
  for (const auto& w : result_warnings(result)) std::fprintf(stderr, "veltrano-tester: attention: %s\n", w.c_str());
  std::printf("%s\n", outcome_text(result).c_str());
  if (result.best) {
    const SetResult& b = result.sets[*result.best];
    std::string values;
    for (size_t i = 0; i < setup.parameters.size(); ++i) {
      values += (i ? ", " : "") + setup.parameters[i].name + " = " + format_g(b.values[i]);
    }
    const std::optional<double> v = objective_value(b.figures, setup.objectives.front());
    std::printf("meilleur jeu %lld: %s | %s %s | trades %lld\n", static_cast<long long>(b.number), values.c_str(),
                objective_name(setup.objectives.front()), v ? format_fixed(*v, 4).c_str() : "-", static_cast<long long>(b.figures.trades));
  }
  if (forward) {
    const auto& f = forward->result;
    std::printf("walk-forward: %zu fenetre(s), rendement hors echantillon %s %% | efficacite %s%s\n", f.windows.size(),
                format_fixed(f.out_return_percent, 2).c_str(), f.efficiency ? format_fixed(*f.efficiency, 2).c_str() : "-",
                forward->cancelled ? " (interrompu)" : "");
    if (forward->cancelled) {
      std::fprintf(stderr, "veltrano-tester: walk-forward interrompu, resultats partiels ecrits\n");
      return kExitCancelled;
    }
  }
  switch (outcome_of(result)) {
    case Outcome::Cancelled:
      std::fprintf(stderr, "veltrano-tester: recherche interrompue, resultats partiels ecrits\n");
      return kExitCancelled;
    case Outcome::NoFeasibleSet: return kExitNoFeasible;
    case Outcome::Found: break;
  }
  return 0;
}

SearchSetup read_search(const Cli& cli) {
  const std::string text = read_regular_file(cli.setup, 4 * kMiB, cli.setup.string());
  try {
    return parse_search(text, cli.setup.parent_path());
  } catch (const SearchError& e) {
    throw Error(cli.setup.string() + ": " + e.what());
  }
}

}  // namespace

int optimize_main(int argc, char** argv) {
#ifdef VELTRANO_HAVE_MPI
  std::optional<MpiSession> mpi;
  if (launched_by_mpi()) mpi.emplace(&argc, &argv);
  const int rank = mpi ? mpi->rank() : 0;
#else
  const int rank = 0;
#endif
  int status = 0;
  try {
    const Cli cli = parse(argc, argv);
    const SearchSetup setup = read_search(cli);
    const int jobs = cli.jobs > 0 ? cli.jobs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::signal(SIGINT, on_interrupt);
#ifdef SIGUSR1
    // mpirun ends its ranks on Ctrl-C but forwards SIGUSR1: `kill -USR1` on mpirun (or Slurm's
    // `scancel --signal=USR1`) stops a search over ranks with its results so far.
    std::signal(SIGUSR1, on_interrupt);
#endif
#ifdef VELTRANO_HAVE_MPI
    if (mpi && mpi->size() > 1) {
      static std::atomic<bool> agreed{false};
      SearchSetup shared = setup;
      // Rank 0 reads the history and sends it: the other hosts need the search file only.
      if (shared.test.source == tester::Source::History) {
        shared.test.loaded_history = mpi->share_history([&setup] {
          return tester::load_history(*setup.test.history, setup.test.server_offset_seconds, sim::default_catalog());
        });
      }
      status = search(cli, shared, rank, mpi->evaluator(jobs, &interrupted, &agreed), &agreed);
    } else {
      status = search(cli, setup, rank, local_evaluator(jobs), &interrupted);
    }
#else
    status = search(cli, setup, rank, local_evaluator(jobs), &interrupted);
#endif
  } catch (const Error& e) {
    if (rank == 0) {
      if (*e.what()) std::fprintf(stderr, "veltrano-tester: %s\n", e.what());
      if (std::string(e.what()).starts_with("Option") || std::string(e.what()).starts_with("--") ||
          std::string(e.what()).starts_with("Aucune sortie")) {
        std::fputs(kUsage, stderr);
      }
    }
    status = 2;
  } catch (const std::exception& e) {
    if (rank == 0) std::fprintf(stderr, "veltrano-tester: erreur inattendue: %s\n", e.what());
    status = 1;
  }
#ifdef VELTRANO_HAVE_MPI
  if (mpi) status = mpi->agree_status(status);
#endif
  return status;
}

}  // namespace veltrano::optimizer
