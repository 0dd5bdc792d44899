#include "optimizer/optimizer_service.h"

#include <algorithm>

#include "api/dispatcher.h"
#include "optimizer/results.h"

namespace veltrano::optimizer {
namespace {

constexpr const char* kBusy = "Une recherche est deja en cours";
constexpr const char* kSettingKeys[] = {"max_risk_percent",      "daily_loss_percent",    "max_auto_positions",
                                      "max_auto_positions_per_symbol", "max_daily_auto_trades", "auto_cooldown_minutes",
                                      "max_auto_volume",       "break_even_r",          "max_consecutive_losses"};

// The nine settings of `settings` (the page's risk_settings), or none when they are not there.
Json nine_of(const Json& settings) {
  Json out = Json::object();
  if (!settings.is_object()) return out;
  for (const char* key : kSettingKeys) {
    if (settings.contains(key)) out[key] = settings[key];
  }
  return out;
}

}  // namespace

OptimizerService::OptimizerService(OptimizerServiceDeps deps) : deps_(std::move(deps)) {}

OptimizerService::~OptimizerService() {
  cancel_ = true;
  std::thread worker;
  {
    std::lock_guard guard(mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

Json OptimizerService::start(const Json& payload) {
  SearchSetup setup;
  try {
    if (!payload.is_object()) throw SearchError("(racine)", "un objet JSON est attendu");
    Json given = payload;
    // A search from the page starts from the saved settings unless it gives its own.
    if (given.contains("test") && given["test"].is_object() && !given["test"].contains("settings") && deps_.saved_settings) {
      const Json saved = nine_of(deps_.saved_settings());
      if (!saved.empty()) given["test"]["settings"] = saved;
    }
    setup = parse_search(given, std::filesystem::path());
    if (setup.method == Method::Grid && setup.grid_size() > kMaxPageSets) {
      throw SearchError("parameters", "la page essaie au plus 20 000 jeux (la ligne de commande va au-dela)");
    }
    if (setup.method != Method::Grid && setup.genetic.population * (setup.genetic.generations + 1) > kMaxPageSets) {
      throw SearchError("search", "la page essaie au plus 20 000 jeux (population fois generations)");
    }
  } catch (const Error& e) {
    return Json{{"ok", false}, {"message", e.what()}};
  }
  std::lock_guard guard(mutex_);
  if (running_) return Json{{"ok", false}, {"message", kBusy}};
  if (worker_.joinable()) worker_.join();
  running_ = true;
  cancel_ = false;
  state_ = "running";
  message_ = "Recherche en cours";
  result_.reset();
  results_json_.reset();
  progress_ = Progress{};
  worker_ = std::thread([this, setup] { run(setup); });
  return Json{{"ok", true}, {"message", "Recherche lancee"}};
}

void OptimizerService::run(SearchSetup setup) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int jobs = deps_.jobs > 0 ? deps_.jobs : std::max(1, cores - 1);
  SearchRun run;
  run.evaluate = local_evaluator(jobs, /*low_priority=*/true);
  run.cancel = &cancel_;
  run.progress = [this](const Progress& p) {
    std::lock_guard guard(mutex_);
    progress_ = p;
  };
  std::string state = "done";
  std::string message;
  std::optional<SearchResult> result;
  std::optional<Json> json;
  try {
    result = run_search(setup, run);
    json = results_json(*result);
    message = outcome_text(*result);
    if (result->cancelled) state = "cancelled";
  } catch (const std::exception& e) {
    state = "failed";
    message = e.what();
  }
  std::lock_guard guard(mutex_);
  state_ = state;
  message_ = message;
  result_ = std::move(result);
  results_json_ = std::move(json);
  running_ = false;
  idle_.notify_all();
}

Json OptimizerService::status() {
  std::lock_guard guard(mutex_);
  Json progress{{"done", progress_.done}, {"total", progress_.total}, {"best", progress_.best ? Json(*progress_.best) : Json(nullptr)}};
  return Json{{"ok", true},
              {"state", state_},
              {"message", message_},
              {"progress", progress},
              {"results", results_json_ ? *results_json_ : Json(nullptr)}};
}

Json OptimizerService::cancel() {
  if (!running_) return Json{{"ok", false}, {"message", "Aucune recherche en cours"}};
  cancel_ = true;
  return Json{{"ok", true}, {"message", "Annulation demandee"}};
}

bool OptimizerService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !running_.load(); });
}

Json OptimizerService::apply(const Json& set, const Json& confirm) {
  if (!set.is_number_integer()) return Json{{"ok", false}, {"message", "Jeu invalide: son numero est attendu"}};
  if (!confirm.is_boolean()) return Json{{"ok", false}, {"message", "confirm doit etre true ou false"}};
  Json proposed;
  Json saved;
  Json not_saved = Json::array();
  {
    std::lock_guard guard(mutex_);
    if (running_ || !result_) return Json{{"ok", false}, {"message", "Aucun resultat de recherche"}};
    const auto it = std::find_if(result_->sets.begin(), result_->sets.end(),
                                 [&](const SetResult& s) { return s.number == set.get<int64_t>(); });
    if (it == result_->sets.end()) return Json{{"ok", false}, {"message", "Ce jeu n'a pas ete essaye"}};
    if (!it->figures.ran) return Json{{"ok", false}, {"message", "Ce jeu n'a pas tourne: " + it->figures.error}};
    saved = nine_of(deps_.saved_settings ? deps_.saved_settings() : Json());
    proposed = saved;
    for (size_t i = 0; i < result_->setup.parameters.size(); ++i) {
      const Parameter& p = result_->setup.parameters[i];
      if (!is_setting(p.name)) {
        not_saved.push_back(Json{{"name", p.name}, {"value", it->values[i]}});
        continue;
      }
      if (p.whole) proposed[p.name] = static_cast<int64_t>(it->values[i]);
      else proposed[p.name] = it->values[i];
    }
  }
  Json answer{{"ok", true}, {"confirmed", false}, {"saved", saved}, {"proposed", proposed}, {"not_saved", not_saved}};
  if (!confirm.get<bool>()) {
    answer["message"] = "Comparez puis confirmez: rien n'est enregistre sans confirmation";
    return answer;
  }
  if (!deps_.save_settings) return Json{{"ok", false}, {"message", "Enregistrement indisponible"}};
  const Json result = deps_.save_settings(proposed);
  if (!result.value("ok", false)) return Json{{"ok", false}, {"message", result.value("message", std::string("Refuse"))}};
  answer["confirmed"] = true;
  answer["message"] = result.value("message", std::string("Reglages enregistres"));
  return answer;
}

std::vector<ExtraOperation> OptimizerService::operations() {
  return {
      ExtraOperation{"optimizer_start", {ArgRule{"search", ArgKind::object, Json::object()}},
                     [this](const std::vector<Json>& v) { return start(v[0]); }},
      ExtraOperation{"optimizer_status", {}, [this](const std::vector<Json>&) { return status(); }},
      ExtraOperation{"optimizer_cancel", {}, [this](const std::vector<Json>&) { return cancel(); }},
      ExtraOperation{"optimizer_apply",
                     {ArgRule{"set", ArgKind::whole, std::nullopt}, ArgRule{"confirm", ArgKind::boolean, Json(false)}},
                     [this](const std::vector<Json>& v) { return apply(v[0], v[1]); }},
  };
}

}  // namespace veltrano::optimizer
