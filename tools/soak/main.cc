// veltrano-soak: runs the real TradingApi with its real AUTO TRADE supervisor against the simulated
// MetaTrader 5 terminal on a manual clock, for a number of simulated days, and checks the
// money-management invariants after every cycle. Exits 1 on any violation, 2 on bad arguments.
//
//   veltrano-soak [--days N] [--seed S] [--interval SECONDS] [--leverage N] [--risk PERCENT]
//                 [--daily-loss PERCENT] [--verbose]
//
// The clock moves one cycle interval at a time and each cycle is driven through tick_worker_once(), the
// same step the worker thread takes after a wake-up, so a month of trading takes seconds, not a month.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/trading_api.h"
#include "common/clock.h"
#include "config/broker_config.h"
#include "gateways/mt5/mt5_gateway.h"
#include "tester/forwarding_terminal.h"
#include "soak/referee.h"
#include "terminal_sim/simulated_terminal.h"

namespace veltrano::soak {
namespace {

struct Options {
  int days = 30;
  uint64_t seed = 1;
  double interval = 30.0;
  int64_t leverage = 20;  // low enough that the margin floor binds now and then
  double risk_percent = 1.5;        // the account's max_risk_percent
  double daily_loss_percent = 3.0;  // the account's daily_loss_percent
  bool verbose = false;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    try {
      if (arg == "--days") {
        auto v = value();
        if (!v) return std::nullopt;
        options.days = std::stoi(*v);
      } else if (arg == "--seed") {
        auto v = value();
        if (!v) return std::nullopt;
        options.seed = std::stoull(*v);
      } else if (arg == "--interval") {
        auto v = value();
        if (!v) return std::nullopt;
        options.interval = std::stod(*v);
      } else if (arg == "--leverage") {
        auto v = value();
        if (!v) return std::nullopt;
        options.leverage = std::stoll(*v);
      } else if (arg == "--risk" || arg == "--daily-loss") {
        auto v = value();
        if (!v) return std::nullopt;
        size_t used = 0;
        const double percent = std::stod(*v, &used);
        if (used != v->size() || !(percent > 0.0 && percent <= 100.0)) return std::nullopt;
        (arg == "--risk" ? options.risk_percent : options.daily_loss_percent) = percent;
      } else if (arg == "--verbose") {
        options.verbose = true;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (options.days < 1 || options.leverage < 1 || !(options.interval >= TradingApi::kMinAutoInterval)) {
    return std::nullopt;
  }
  return options;
}

// Limits tight enough that every one of them binds during a month.
BrokerConfigFields soak_account(const Options& options) {
  BrokerConfigFields fields;
  fields.platform = "MT5";
  fields.server = "Veltrano-Demo";
  fields.login = 50001;
  fields.max_risk_percent = options.risk_percent;
  fields.daily_loss_percent = options.daily_loss_percent;
  fields.max_auto_positions = 3;
  fields.max_auto_positions_per_symbol = 1;
  fields.max_daily_auto_trades = 8;
  fields.auto_cooldown_minutes = 180;
  fields.max_auto_volume = 0.0;
  fields.break_even_r = 1.0;
  fields.max_consecutive_losses = 3;
  return fields;
}

Limits limits_of(const BrokerConfigFields& fields) {
  return Limits{fields.max_auto_positions,    fields.max_auto_positions_per_symbol, fields.max_daily_auto_trades,
                fields.auto_cooldown_minutes, fields.daily_loss_percent,            fields.max_consecutive_losses};
}

// The user and the terminal, acting now and then: the Algo Trading button, AUTO TRADE switched off and
// on again, and dashboard refreshes that change the focus symbol.
class Operator {
 public:
  Operator(uint64_t seed, double interval) : rng_(seed * 7919 + 17), steps_per_day_(86400.0 / interval) {}

  // Chance per step of an event that happens `per_day` times a day on average.
  bool chance(double per_day) { return std::uniform_real_distribution<double>(0, 1)(rng_) < per_day / steps_per_day_; }
  double minutes(double low, double high) { return 60.0 * std::uniform_real_distribution<double>(low, high)(rng_); }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64 rng_;
  double steps_per_day_;
};

struct Tally {
  int64_t cycles = 0;
  int64_t steps = 0;
  std::map<std::string, int64_t> states;
  int64_t algo_flips = 0;
  int64_t user_pauses = 0;
  int64_t refreshes = 0;
  size_t longest_journal = 0;  // journal entries of one refresh, after its protection messages
  // Equity's largest fall from its running peak, sampled at every step.
  double equity_peak = 0.0;
  double max_drawdown = 0.0;
  double max_drawdown_percent = 0.0;
  // Cycles that began while the referee saw each reason to forbid new AUTO risk.
  std::map<std::string, int64_t> forbidden_cycles;
  std::vector<std::string> violations;
};

void count_forbidden(Tally& tally, const Forbidden& why) {
  const std::pair<bool, const char*> reasons[] = {
      {why.daily_loss, "daily loss stop"},       {why.consecutive_losses, "consecutive-loss stop"},
      {why.daily_trades, "daily AUTO trade limit"}, {why.margin, "margin level under 200%"},
      {why.algo_trading_off, "Algo Trading off"}};
  for (const auto& [flag, name] : reasons) {
    if (flag) ++tally.forbidden_cycles[name];
  }
}

void report(const Options& options, const Tally& tally, const Referee& referee, mt5::MT5Terminal& terminal,
            double start, double end) {
  int64_t stop_losses = 0;
  int64_t take_profits = 0;
  std::map<int64_t, double> by_day;
  if (auto deals = terminal.history_deals_get(start - 86400.0, end + 1.0)) {
    for (const auto& deal : *deals) {
      if (deal.entry != mt5::DEAL_ENTRY_OUT) continue;
      if (deal.reason == mt5::DEAL_REASON_SL) ++stop_losses;
      if (deal.reason == mt5::DEAL_REASON_TP) ++take_profits;
      by_day[deal.time / 86400] += deal.profit + deal.commission + deal.swap;
    }
  }
  int losing_days = 0;
  for (const auto& [day, result] : by_day) losing_days += result < 0.0 ? 1 : 0;
  const auto account = terminal.account_info();

  std::printf("soak: %d simulated days, seed %llu, one cycle every %g s, risk %g %%, daily loss %g %%\n",
              options.days, static_cast<unsigned long long>(options.seed), options.interval, options.risk_percent,
              options.daily_loss_percent);
  std::printf("cycles run: %lld\n", static_cast<long long>(tally.cycles));
  std::printf("orders sent: %lld\n", static_cast<long long>(referee.auto_orders()));
  std::printf("states:\n");
  for (const auto& [state, count] : tally.states) std::printf("  %-15s %lld\n", state.c_str(), static_cast<long long>(count));
  std::printf("exits: %lld stop loss, %lld take profit; losing days: %d of %zu with closed trades\n",
              static_cast<long long>(stop_losses), static_cast<long long>(take_profits), losing_days, by_day.size());
  std::printf("cycles begun while new AUTO risk was forbidden:\n");
  for (const auto& [reason, count] : tally.forbidden_cycles) {
    std::printf("  %-24s %lld\n", reason.c_str(), static_cast<long long>(count));
  }
  std::printf("algo trading switched off: %lld times; AUTO TRADE paused by the user: %lld times\n",
              static_cast<long long>(tally.algo_flips), static_cast<long long>(tally.user_pauses));
  std::printf("dashboard refreshes: %lld; longest journal drained: %zu lines\n",
              static_cast<long long>(tally.refreshes), tally.longest_journal);
  if (account) std::printf("balance: %.2f, equity: %.2f\n", account->balance, account->equity);
  std::printf("max drawdown: %.2f, %.2f %% (equity's largest fall from its running peak)\n", tally.max_drawdown,
              tally.max_drawdown_percent);
  std::printf("violations: %zu\n", tally.violations.size());
  for (size_t i = 0; i < tally.violations.size() && i < 20; ++i) std::printf("  %s\n", tally.violations[i].c_str());
}

int run(const Options& options) {
  // A Monday at midnight UTC, so that the forex and gold weekends fall inside the run.
  ManualClock clock(1767571200.0, 0);
  sim::SimSettings settings;
  settings.seed = options.seed;
  settings.fast_password_hash = true;
  settings.leverage = options.leverage;
  sim::SimulatedTerminal terminal(clock, settings);

  const auto folder = std::filesystem::temp_directory_path() /
                      ("veltrano-soak-" + std::to_string(options.seed) + "-" + std::to_string(std::random_device{}()));
  TradingApiDeps deps;
  deps.config_folder = folder;
  deps.gateway_factory = [&terminal](GatewayKind, const Clock& c) -> std::unique_ptr<BrokerGateway> {
    return std::make_unique<MT5Gateway>(std::make_unique<tester::ForwardingTerminal>(terminal), c);
  };
  // The news pair widens the watch list to forex and gold, whose weekends bring refusals of their own.
  deps.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "VELTRANO_NEWS_API_URL") return std::string("http://127.0.0.1:9/news");
    if (name == "VELTRANO_NEWS_API_KEY") return std::string("soak");
    return std::nullopt;
  };

  int code = 0;
  {
    TradingApi api(clock, std::move(deps), /*start_worker=*/false, options.interval);
    const BrokerConfigFields account = soak_account(options);
    const Json connected = api._connect(BrokerConfig(account), "soak-password");
    if (!connected.value("connected", false)) {
      std::fprintf(stderr, "soak: connexion refusee: %s\n", connected.value("message", "").c_str());
      return 2;
    }
    std::vector<std::string> symbols;
    for (const auto& name : connected["symbols"]) symbols.push_back(name.get<std::string>());

    Referee referee(terminal, clock, limits_of(account));
    Operator user(options.seed, options.interval);
    Tally tally;
    const double start = clock.now();
    const double end = start + options.days * 86400.0;
    double algo_back_at = 0.0;
    double auto_back_at = 0.0;
    bool algo_off = false;
    bool paused = false;
    bool want_auto = true;
    double next_refresh = start;
    std::string last_outcome;

    while (clock.now() < end) {
      clock.advance(options.interval);
      ++tally.steps;
      const double now = clock.now();

      if (!algo_off && user.chance(3.0)) {
        algo_off = true;
        algo_back_at = now + user.minutes(5, 90);
        terminal.set_trade_allowed(false);
        ++tally.algo_flips;
      } else if (algo_off && now >= algo_back_at) {
        algo_off = false;
        terminal.set_trade_allowed(true);
      }
      if (!paused && user.chance(1.0)) {
        paused = true;
        want_auto = false;
        auto_back_at = now + user.minutes(20, 180);
        api.toggle_auto_trade(false);
        ++tally.user_pauses;
      } else if (paused && now >= auto_back_at) {
        paused = false;
        want_auto = true;
      }
      if (want_auto && !api._auto_status()["enabled"].get<bool>()) {
        // Refused while Algo Trading is off; the user tries again a step later.
        api.toggle_auto_trade(true);
      }
      if (now >= next_refresh) {
        next_refresh = now + 3600.0;
        const int64_t seen_seq = api.journal(0)["last_seq"].get<int64_t>();
        const Json refresh = api.snapshot(symbols[user.pick(symbols.size())]);
        ++tally.refreshes;
        // No cycle runs during the refresh, so the protection lines the journal gained are its own.
        std::vector<std::string> protections;
        const Json written = api.journal(seen_seq);
        for (const Json& line : written["lines"]) {
          if (line["source"] == "PROTECTION") protections.push_back(line["text"].get<std::string>());
        }
        std::vector<std::string> logs;
        for (const Json& line : refresh.value("logs", Json::array())) logs.push_back(line.get<std::string>());
        tally.longest_journal = std::max(tally.longest_journal, logs.size() - std::min(logs.size(), protections.size()));
        for (auto& broken : judge_refresh_logs(logs, protections, TradingApi::kJournalCapacity)) {
          tally.violations.push_back("t+" + std::to_string(static_cast<int64_t>(now - start)) + " s: " + broken);
        }
      }

      const bool auto_on = api._auto_status()["enabled"].get<bool>();
      const Observation before = referee.observe(auto_on);
      const bool ran = api.tick_worker_once();
      if (ran) {
        ++tally.cycles;
        count_forbidden(tally, before.forbidden);
        const Json status = api._auto_status();
        ++tally.states[status["state"].get<std::string>()];
        std::string outcome = status["state"].get<std::string>() + " " + status["symbol"].get<std::string>() + " " +
                              status["message"].get<std::string>();
        if (options.verbose && outcome != last_outcome) std::printf("t+%.0f %s\n", now - start, outcome.c_str());
        last_outcome = std::move(outcome);
      }
      for (auto& broken : referee.judge(before)) {
        tally.violations.push_back("t+" + std::to_string(static_cast<int64_t>(now - start)) + " s: " + broken);
      }
      if (const auto seen = terminal.account_info()) {
        tally.equity_peak = std::max(tally.equity_peak, seen->equity);
        const double fall = tally.equity_peak - seen->equity;
        tally.max_drawdown = std::max(tally.max_drawdown, fall);
        if (tally.equity_peak > 0.0) {
          tally.max_drawdown_percent = std::max(tally.max_drawdown_percent, 100.0 * fall / tally.equity_peak);
        }
      }
    }
    report(options, tally, referee, terminal, start, clock.now());
    code = tally.violations.empty() ? 0 : 1;
    api.shutdown();
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return code;
}

}  // namespace
}  // namespace veltrano::soak

int main(int argc, char** argv) {
  const auto options = veltrano::soak::parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: veltrano-soak [--days N] [--seed S] [--interval SECONDS] [--leverage N] [--risk PERCENT] "
                 "[--daily-loss PERCENT] [--verbose]\n");
    return 2;
  }
  try {
    return veltrano::soak::run(*options);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "soak: %s\n", failure.what());
    return 2;
  }
}
