// A page's test runs on its own simulator and its own TradingApi: nothing in it reaches the connected
// account. The worker checks the cancel flag at each progress report (every simulated hour, and at every
// step, which the option ranges keep to a simulated day at most), so a cancel or a shutdown ends the test
// within a few milliseconds once prices are loaded, whatever the options.
#include "tester/tester_service.h"

#include <cmath>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/error.h"
#include "tester/report.h"

namespace veltrano::tester {
namespace {

constexpr const char* kBusy = "Un test est deja en cours";
constexpr const char* kLimitKeys[] = {"max_risk_percent",       "daily_loss_percent",     "max_auto_positions",
                                      "max_auto_positions_per_symbol", "max_daily_auto_trades", "auto_cooldown_minutes",
                                      "max_auto_volume",        "break_even_r",           "max_consecutive_losses"};

double number_of(const Json& payload, const char* key, double fallback, const char* message) {
  if (!payload.contains(key) || payload[key].is_null()) return fallback;
  if (!payload[key].is_number()) throw Error(message);
  const double v = payload[key].get<double>();
  if (!std::isfinite(v)) throw Error(message);
  return v;
}

std::string text_of(const Json& payload, const char* key, const std::string& fallback, const char* message) {
  if (!payload.contains(key) || payload[key].is_null()) return fallback;
  if (!payload[key].is_string()) throw Error(message);
  return payload[key].get<std::string>();
}

}  // namespace

TesterService::TesterService(std::function<Json()> base_limits) : base_limits_(std::move(base_limits)) {}

TesterService::~TesterService() {
  cancel_ = true;
  std::thread worker;
  {
    std::lock_guard guard(mutex_);
    worker = std::move(worker_);
  }
  // Joined without the mutex: the worker takes it to hand back its result.
  if (worker.joinable()) worker.join();
}

TestOptions TesterService::options_from(const Json& payload, const BrokerConfigFields& base) {
  if (!payload.is_object()) throw Error("Parametres du test invalides");
  TestOptions o;
  const std::string mode = text_of(payload, "mode", "auto", "Mode invalide: auto ou strategy");
  if (mode == "auto") o.mode = Mode::Auto;
  else if (mode == "strategy") o.mode = Mode::Strategy;
  else throw Error("Mode invalide: auto ou strategy");
  const double days = number_of(payload, "days", 30, "Nombre de jours invalide");
  if (days != std::floor(days) || days < 1 || days > kMaxDays) {
    throw Error("Nombre de jours invalide: de 1 a " + std::to_string(kMaxDays) + " jours");
  }
  o.days = static_cast<int>(days);
  o.days_set = payload.contains("days") && !payload["days"].is_null();
  const std::string history = text_of(payload, "history", "", "Dossier d'historique invalide");
  if (!history.empty()) {
    o.source = Source::History;
    o.history = history;
  } else {
    o.symbols.clear();
    if (payload.contains("symbols") && !payload["symbols"].is_null()) {
      if (!payload["symbols"].is_array()) throw Error("Symboles invalides");
      for (const auto& s : payload["symbols"]) {
        if (!s.is_string() || s.get<std::string>().empty()) throw Error("Symboles invalides");
        o.symbols.push_back(s.get<std::string>());
      }
    }
    if (o.symbols.empty()) o.symbols = {"Volatility 75 Index"};
    const double seed = number_of(payload, "seed", 7, "Graine invalide");
    if (seed < 0 || seed != std::floor(seed) || seed > 9.0e15) throw Error("Graine invalide");
    o.seed = static_cast<uint64_t>(seed);
  }
  // Every number within its range: an interval of 1e10 s would ask the simulator for centuries of prices.
  o.interval = number_of(payload, "interval", 30, "Intervalle invalide");
  if (o.interval < TradingApi::kMinAutoInterval || o.interval > kMaxInterval) {
    throw Error("Intervalle invalide: de 0.25 a 86400 secondes");
  }
  o.tz = text_of(payload, "tz", "UTC", "Fuseau horaire invalide");
  o.balance = number_of(payload, "balance", 10000, "Solde de depart invalide");
  if (!(o.balance > 0) || o.balance > kMaxBalance) throw Error("Solde de depart invalide: au-dessus de 0, au plus 1000000000");
  Json limits = Json::object();
  for (const char* key : kLimitKeys) {
    if (payload.contains(key) && !payload[key].is_null()) limits[key] = payload[key];
  }
  o.limits = with_limits(base, limits);
  if (payload.contains("news_blackout") && !payload["news_blackout"].is_null()) {
    try {
      o.news_blackout = news_blackout_from_json(payload["news_blackout"]);
    } catch (const InvalidValue& e) {
      throw Error(e.what());
    }
  }
  if (payload.contains("market_symbols") && !payload["market_symbols"].is_null()) {
    if (!payload["market_symbols"].is_boolean()) throw Error("market_symbols doit valoir true ou false");
    o.market_symbols = payload["market_symbols"].get<bool>();
  }
  for (const char* key : kManageKeys) {
    if (payload.contains(key) && !payload[key].is_null()) {
      if (!payload[key].is_number()) throw Error(std::string("Valeur invalide pour ") + key + ": un nombre");
      set_manage_option(o.manage, key, payload[key].get<double>());
    }
  }
  check_manage_options(o.manage);
  // The account guard: rules of one's own, or a shipped preset by name (checked when the test starts).
  if (payload.contains("guard_rules") && !payload["guard_rules"].is_null()) {
    if (!payload["guard_rules"].is_object()) throw Error("Regles du garde invalides: un objet JSON est attendu");
    o.guard_rules = payload["guard_rules"];
  }
  o.guard_preset = text_of(payload, "guard_preset", "", "Preset du garde invalide");
  return o;
}

Json TesterService::start(const Json& payload) {
  BrokerConfigFields base;
  if (base_limits_) {
    const Json settings = base_limits_();
    if (settings.is_object()) {
      Json limits = Json::object();
      for (const char* key : kLimitKeys) {
        if (settings.contains(key)) limits[key] = settings[key];
      }
      try {
        base = with_limits({}, limits);
      } catch (const Error&) {
        base = {};
      }
    }
  }
  TestOptions options;
  try {
    options = options_from(payload, base);
  } catch (const Error& e) {
    return Json{{"ok", false}, {"message", e.what()}};
  }
  std::lock_guard guard(mutex_);
  if (running_) return Json{{"ok", false}, {"message", kBusy}};
  // The last worker has handed back its result (running_ is false) and needs the mutex no more.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  cancel_ = false;
  fraction_ = 0.0;
  days_done_ = 0;
  days_total_ = options.days;
  state_ = "running";
  message_ = "Test en cours";
  report_.reset();
  worker_ = std::thread([this, options] { run(options); });
  return Json{{"ok", true}, {"message", "Test lance"}};
}

void TesterService::run(TestOptions options) {
  std::string state = "done";
  std::string message = "Test termine";
  std::optional<Json> report;
  try {
    const TestResult result = run_test(options, [this](const Progress& p) {
      fraction_ = p.fraction;
      days_done_ = p.days_done;
      days_total_ = p.days_total;
      return !cancel_.load();
    });
    report = report_json(result);
    if (result.cancelled) {
      state = "cancelled";
      message = "Test annule";
    }
  } catch (const std::exception& e) {
    state = "failed";
    message = e.what();
  }
  std::lock_guard guard(mutex_);
  state_ = state;
  message_ = message;
  report_ = std::move(report);
  if (state == "done") fraction_ = 1.0;
  running_ = false;
  idle_.notify_all();
}

bool TesterService::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return !running_.load(); });
}

Json TesterService::status() {
  std::lock_guard guard(mutex_);
  Json progress{{"fraction", std::round(fraction_.load() * 1000.0) / 1000.0},
                {"days_done", days_done_.load()},
                {"days_total", days_total_.load()}};
  return Json{{"ok", true},
              {"state", state_},
              {"message", message_},
              {"progress", progress},
              {"report", report_ ? *report_ : Json(nullptr)}};
}

Json TesterService::cancel() {
  if (!running_) return Json{{"ok", false}, {"message", "Aucun test en cours"}};
  cancel_ = true;
  return Json{{"ok", true}, {"message", "Annulation demandee"}};
}

std::vector<ExtraOperation> TesterService::operations() {
  return {
      ExtraOperation{"tester_start", {ArgRule{"payload", ArgKind::object, Json::object()}},
                     [this](const std::vector<Json>& v) { return start(v[0]); }},
      ExtraOperation{"tester_status", {}, [this](const std::vector<Json>&) { return status(); }},
      ExtraOperation{"tester_cancel", {}, [this](const std::vector<Json>&) { return cancel(); }},
  };
}

}  // namespace veltrano::tester
