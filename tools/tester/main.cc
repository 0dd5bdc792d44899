// veltrano-tester: a strategy test from the command line. Exits 0 when the reports are written, 2 on
// bad arguments or bad input (the message names the file and line), 1 on any other failure.
//
//   veltrano-tester [--symbols "A,B" | --history FOLDER | --scenario FILE] [--days N] [--seed S]
//                   [--mode auto|strategy] [--interval S] [--tz ZONE] [--from DATE] [--to DATE]
//                   [--balance X] [--leverage N] [--server-offset HOURS] [--refresh S]
//                   [--max-risk-percent X ...the nine limits] [--guard-preset NAME | --guard-rules FILE]
//                   [--report FILE.html] [--json FILE]
//                   [--monte-carlo PATHS [--mc-block N] [--mc-skip PERCENT] [--mc-guard PRESET|FILE.json]]
//   veltrano-tester --optimize SEARCH.json [--jobs N] [--json FILE] [--csv FILE] [--report FILE.html]
//                   (optimize.cc: a search over the parameters, its own exit statuses)
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/calendar.h"
#include "common/error.h"
#include "common/format.h"
#include "common/file_read.h"
#include "common/json_bounded.h"
#include "config/config_store.h"
#include "guard/presets.h"
#include "tester/metrics.h"
#include "tester/monte_carlo.h"
#include "tester/report.h"
#include "tester/tester.h"

namespace veltrano::tester {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: veltrano-tester [--symbols \"A,B\" | --history DOSSIER | --scenario FICHIER] [--days N] [--seed S]\n"
    "                       [--mode auto|strategy] [--interval S] [--tz ZONE] [--from AAAA-MM-JJ] [--to AAAA-MM-JJ]\n"
    "                       [--balance X] [--leverage N] [--server-offset HEURES] [--refresh S]\n"
    "                       [--max-risk-percent X] [--daily-loss-percent X] [--max-auto-positions N]\n"
    "                       [--max-auto-positions-per-symbol N] [--max-daily-auto-trades N]\n"
    "                       [--auto-cooldown-minutes N] [--max-auto-volume X] [--break-even-r X]\n"
    "                       [--max-consecutive-losses N] [--guard-preset NOM | --guard-rules FICHIER.json]\n"
    "                       [--manage-trailing-points P] [--manage-trailing-start-r R]\n"
    "                       [--manage-trailing-step P] [--manage-break-even-r R] [--manage-break-even-offset P]\n"
    "                       [--manage-scale-out-percent X] [--manage-scale-out-r R] [--manage-scale-out-break-even 0|1]\n"
    "                       [--report FICHIER.html] [--json FICHIER] [--quiet]\n"
    "                       [--monte-carlo TIRAGES [--mc-block N] [--mc-skip POURCENT] [--mc-guard PRESET|FICHIER.json]]\n"
    "                       [--news-blackout AVANT,APRES[,low|moderate|high]] [--market-symbols]\n"
    "       veltrano-tester --optimize RECHERCHE.json [--jobs N] [--json F] [--csv F] [--report F.html] [--quiet]\n";

// The nine settings as options: the option's name is the setting's, with dashes.
constexpr const char* kLimitKeys[] = {"max_risk_percent",       "daily_loss_percent",     "max_auto_positions",
                                      "max_auto_positions_per_symbol", "max_daily_auto_trades", "auto_cooldown_minutes",
                                      "max_auto_volume",        "break_even_r",           "max_consecutive_losses"};

// "30,15" or "30,15,moderate": minutes before and after an event, and the least importance (high).
NewsBlackoutSettings news_blackout_option(const std::string& value) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) throw Error("--news-blackout attend AVANT,APRES[,IMPORTANCE] en minutes");
  Json patch{{"enabled", true}};
  const char* keys[] = {"minutes_before", "minutes_after"};
  for (int i = 0; i < 2; ++i) {
    int64_t minutes = -1;
    const auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), minutes);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size()) {
      throw Error("--news-blackout: " + std::string(keys[i]) + " doit etre un nombre entier de minutes de 0 a 1440");
    }
    patch[keys[i]] = minutes;
  }
  if (parts.size() == 3) patch["min_importance"] = parts[2];
  try {
    return news_blackout_from_json(patch);
  } catch (const InvalidValue& e) {
    throw Error(std::string("--news-blackout: ") + e.what());
  }
}

struct Cli {
  TestOptions test;
  std::optional<fs::path> html;
  std::optional<fs::path> json;
  bool quiet = false;
  std::optional<MonteCarloOptions> monte_carlo;
  std::optional<guard::Rules> monte_carlo_rules;
};

// A shipped preset by its name, or a rules file (JSON, the guard's rule set).
guard::Rules guard_rules(const std::string& value) {
  if (value.ends_with(".json")) {
    const std::string text = read_regular_file(value, guard::kMaxPresetsBytes, value);
    nlohmann::json parsed;
    try {
      parsed = parse_bounded_json(text, false);
    } catch (const JsonTooDeep&) {
      throw Error(value + ": " + json_depth_message());
    }
    if (parsed.is_discarded()) throw Error(value + ": JSON illisible");
    return guard::rules_from_json(parsed, value);
  }
  std::string names;
  for (const guard::Preset& preset : guard::load_presets(guard::shipped_presets_file())) {
    if (preset.name == value) return preset.rules;
    names += (names.empty() ? "\"" : ", \"") + preset.name + "\"";
  }
  throw Error("--mc-guard: preset \"" + value + "\" inconnu (" + names + ", ou un fichier .json)");
}

double number(const std::string& option, const std::string& text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    throw Error("Valeur invalide pour " + option + ": " + text);
  }
  return v;
}

// A value within [low, high], else a refusal that gives the range.
double number_in(const std::string& option, const std::string& text, double low, double high) {
  const double v = number(option, text);
  if (v < low || v > high) {
    throw Error(option + " doit etre compris entre " + format_g(low) + " et " + format_g(high) + " (recu " + text + ")");
  }
  return v;
}

// A whole number within [low, high], read in full (never truncated to a smaller type).
int64_t whole(const std::string& option, const std::string& text, int64_t low, int64_t high) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && end == text.data() + text.size() && (v < low || v > high))) {
    throw Error(option + " doit etre un entier entre " + std::to_string(low) + " et " + std::to_string(high) +
                " (recu " + text + ")");
  }
  if (ec != std::errc() || end != text.data() + text.size()) throw Error("Valeur invalide pour " + option + ": " + text);
  return v;
}

// AAAA-MM-JJ (00:00 UTC) of a date that exists, or whole epoch seconds, within the tester's years.
int64_t date(const std::string& option, const std::string& text) {
  const std::string refused = "Date invalide pour " + option + ": " + text +
                              " (AAAA-MM-JJ d'un jour qui existe, de 1970-01-01 a 2199-12-31)";
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
    int parts[3] = {0, 0, 0};
    const std::pair<size_t, size_t> fields[] = {{0, 4}, {5, 2}, {8, 2}};
    for (size_t i = 0; i < 3; ++i) {
      const char* first = text.data() + fields[i].first;
      const char* last = first + fields[i].second;
      const auto [end, ec] = std::from_chars(first, last, parts[i]);
      if (ec != std::errc() || end != last) throw Error(refused);
    }
    if (!is_civil_date(parts[0], parts[1], parts[2])) throw Error(refused);
    const int64_t seconds = days_from_civil(parts[0], parts[1], parts[2]) * 86400;
    if (seconds < kEarliestTime || seconds >= kLatestTime) throw Error(refused);
    return seconds;
  }
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < kEarliestTime || seconds >= kLatestTime) {
    throw Error(refused);
  }
  return seconds;
}

std::vector<std::string> split_symbols(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string name = text.substr(start, comma - start);
    while (!name.empty() && name.front() == ' ') name.erase(name.begin());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) out.push_back(name);
    start = comma + 1;
  }
  return out;
}

// The stored money management when there is one; a damaged file is reported, never ignored.
BrokerConfigFields stored_limits() {
  const ConfigStore store;
  std::error_code ec;
  if (!fs::exists(store.config_path(), ec)) return {};
  // Settings files are small: the store reads them under the same cap.
  const std::string text = read_regular_file(store.config_path(), 64 * kKiB, store.config_path().string());
  Json stored;
  try {
    stored = parse_bounded_ordered_json(text, false);
  } catch (const JsonTooDeep&) {
    stored = Json();
  }
  if (stored.is_discarded() || !stored.is_object()) {
    throw Error(store.config_path().string() + ": reglages illisibles (corrigez-les ou passez les limites en options)");
  }
  Json limits = Json::object();
  for (const char* key : kLimitKeys) {
    if (stored.contains(key)) limits[key] = stored[key];
  }
  try {
    return with_limits({}, limits);
  } catch (const Error& e) {
    throw Error(store.config_path().string() + ": " + e.what());
  }
}

Cli parse(int argc, char** argv) {
  Cli cli;
  Json limits = Json::object();
  bool symbols_given = false;
  bool mc_paths_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quiet") {
      cli.quiet = true;
      continue;
    }
    if (arg == "--market-symbols") {
      cli.test.market_symbols = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") throw Error("");
    if (!arg.starts_with("--") || i + 1 >= argc) throw Error("Option inconnue ou sans valeur: " + arg);
    const std::string value = argv[++i];
    const std::string name = arg.substr(2);
    std::string key = name;
    std::replace(key.begin(), key.end(), '-', '_');
    if (std::find(std::begin(kLimitKeys), std::end(kLimitKeys), key) != std::end(kLimitKeys)) {
      limits[key] = number(arg, value);  // the settings' own ranges apply (with_limits)
    } else if (key.starts_with("manage_") && set_manage_option(cli.test.manage, key, number(arg, value))) {
      // the trade management replayed on every position (ranges checked when the test starts)
    } else if (name == "symbols") {
      cli.test.symbols = split_symbols(value);
      symbols_given = true;
    } else if (name == "history") {
      cli.test.source = Source::History;
      cli.test.history = value;
    } else if (name == "scenario") {
      cli.test.source = Source::Scenario;
      cli.test.scenario = value;
    } else if (name == "days") {
      cli.test.days = static_cast<int>(whole(arg, value, 1, kMaxCliDays));
      cli.test.days_set = true;
    } else if (name == "seed") {
      // Seeds up to 2^53, as the page gives them (a JSON number is exact up to there).
      cli.test.seed = static_cast<uint64_t>(whole(arg, value, 0, int64_t{1} << 53));
    } else if (name == "mode") {
      if (value == "auto") cli.test.mode = Mode::Auto;
      else if (value == "strategy") cli.test.mode = Mode::Strategy;
      else throw Error("--mode doit etre auto ou strategy");
    } else if (name == "interval") {
      cli.test.interval = number_in(arg, value, 0.25, kMaxInterval);
    } else if (name == "refresh") {
      cli.test.refresh = number_in(arg, value, 0, kMaxInterval);
    } else if (name == "tz") {
      cli.test.tz = value;
    } else if (name == "from") {
      cli.test.from = date(arg, value);
    } else if (name == "to") {
      cli.test.to = date(arg, value);
    } else if (name == "balance") {
      cli.test.balance = number_in(arg, value, 0.01, kMaxBalance);
    } else if (name == "leverage") {
      cli.test.leverage = whole(arg, value, 1, kMaxLeverage);
    } else if (name == "server-offset") {
      const double hours = number_in(arg, value, -14, 14);
      cli.test.server_offset_seconds = static_cast<int64_t>(std::llround(hours * 3600.0));
    } else if (name == "news-blackout") {
      cli.test.news_blackout = news_blackout_option(value);
    } else if (name == "guard-preset") {
      cli.test.guard_preset = value;
    } else if (name == "guard-rules") {
      // Checked here, so that a field in fault is named before the test runs.
      if (!value.ends_with(".json")) throw Error("--guard-rules: un fichier .json est attendu (un preset: --guard-preset)");
      cli.test.guard_rules = Json::parse(guard::rules_to_json(guard_rules(value)).dump());
    } else if (name == "monte-carlo") {
      if (!cli.monte_carlo) cli.monte_carlo.emplace();
      cli.monte_carlo->paths = static_cast<int>(whole(arg, value, 100, 50000));
      mc_paths_given = true;
    } else if (name == "mc-block") {
      if (!cli.monte_carlo) cli.monte_carlo.emplace();
      cli.monte_carlo->block = static_cast<int>(whole(arg, value, 1, 1000));
    } else if (name == "mc-skip") {
      if (!cli.monte_carlo) cli.monte_carlo.emplace();
      cli.monte_carlo->skip_share = number_in(arg, value, 0, 90) / 100.0;
    } else if (name == "mc-guard") {
      cli.monte_carlo_rules = guard_rules(value);
    } else if (name == "report") {
      cli.html = value;
    } else if (name == "json") {
      cli.json = value;
    } else {
      throw Error("Option inconnue: " + arg);
    }
  }
  if (symbols_given && cli.test.source != Source::Generated) {
    throw Error("--symbols ne se combine pas avec --history ou --scenario");
  }
  if (cli.test.from && cli.test.to && *cli.test.to <= *cli.test.from) throw Error("--to doit suivre --from");
  if ((cli.monte_carlo || cli.monte_carlo_rules) && !mc_paths_given) {
    throw Error("--mc-block, --mc-skip et --mc-guard vont avec --monte-carlo TIRAGES");
  }
  // The draws follow the test's seed, so that one command line always gives one report.
  if (cli.monte_carlo) cli.monte_carlo->seed = cli.test.seed + 1;
  cli.test.limits = with_limits(stored_limits(), limits);
  return cli;
}

class ProgressBar {
 public:
  explicit ProgressBar(bool shown) : shown_(shown), started_(std::chrono::steady_clock::now()) {}
  bool operator()(const Progress& p) {
    if (!shown_) return true;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const double days = p.fraction * p.days_total;
    const double speed = elapsed > 0 ? days / elapsed : 0.0;
    const double left = speed > 0 ? (p.days_total - days) / speed : 0.0;
    const int width = 30;
    const int filled = static_cast<int>(p.fraction * width);
    // The speed means something only after a moment; until then the time left is unknown.
    char eta[16] = "--:--";
    if (elapsed >= 0.5 && speed > 0) {
      std::snprintf(eta, sizeof eta, "%02d:%02d", static_cast<int>(left) / 60 % 100, static_cast<int>(left) % 60);
    }
    std::fprintf(stderr, "\r[%s%s] %d/%d jours | %.1f jours/s | reste %s ", std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(width - filled), '.').c_str(), p.days_done, p.days_total, speed, eta);
    std::fflush(stderr);
    return true;
  }
  void done() const {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  bool shown_;
  std::chrono::steady_clock::time_point started_;
};

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw Error(file.string() + ": ecriture impossible");
}

std::string shown(const Json& value) { return value.is_null() ? "-" : value.dump(); }

int run(const Cli& cli) {
#ifdef _WIN32
  const bool terminal = _isatty(_fileno(stderr)) != 0;
#else
  const bool terminal = isatty(STDERR_FILENO) != 0;
#endif
  ProgressBar bar(!cli.quiet && terminal);
  int days_total = 0;
  const TestResult result = run_test(cli.test, [&bar, &days_total](const Progress& p) {
    days_total = p.days_total;
    return bar(p);
  });
  bar(Progress{days_total, days_total, 1.0});
  bar.done();
  for (const auto& warning : result.warnings) std::fprintf(stderr, "veltrano-tester: attention: %s\n", warning.c_str());
  std::optional<MonteCarloResult> mc;
  if (cli.monte_carlo) {
    // Without rules of its own, the draws are judged by the guard the test ran under.
    std::optional<guard::Rules> rules = cli.monte_carlo_rules;
    if (!rules && cli.test.guard_rules) {
      rules = guard::rules_from_json(nlohmann::json::parse(cli.test.guard_rules->dump()), "--guard-rules");
    } else if (!rules && !cli.test.guard_preset.empty()) {
      rules = guard_rules(cli.test.guard_preset);
    }
    mc = monte_carlo(result, *cli.monte_carlo, rules);
  }
  const MonteCarloResult* drawn = mc ? &*mc : nullptr;
  if (cli.json) write_file(*cli.json, report_json_text(result, drawn));
  if (cli.html) write_file(*cli.html, report_html(result, find_chart_library(), drawn));
  const Json report = report_json(result);
  const Json& f = report["figures"];
  std::printf("test %s: %s du %s au %s (%s)\n", report["test"]["mode"].get<std::string>().c_str(),
              report["test"]["symbols"].dump().c_str(), report["test"]["from"].get<std::string>().c_str(),
              report["test"]["to"].get<std::string>().c_str(), report["test"]["tz"].get<std::string>().c_str());
  std::printf("profit net %s | rendement %s %% | drawdown max %s (%s %%)\n", shown(f["net_profit"]).c_str(),
              shown(f["return_percent"]).c_str(), shown(f["max_drawdown"]).c_str(), shown(f["max_drawdown_percent"]).c_str());
  std::printf("trades %s | reussite %s %% | facteur de profit %s | esperance %s | Sharpe %s | Sortino %s\n",
              shown(f["trades"]).c_str(), shown(f["win_rate"]).c_str(), shown(f["profit_factor"]).c_str(),
              shown(f["expectancy"]).c_str(), shown(f["sharpe"]).c_str(), shown(f["sortino"]).c_str());
  std::printf("cycles %lld | plus longue serie de pertes %s | exposition %s %%\n", static_cast<long long>(result.cycles),
              shown(f["longest_losing_run"]).c_str(), shown(f["exposure_percent"]).c_str());
  if (mc && mc->note.empty()) {
    std::printf("Monte Carlo (%d tirages): rendement 5e/50e/95e centile %.2f / %.2f / %.2f %% | drawdown max %.2f / %.2f / %.2f %%\n",
                mc->options.paths, mc->return_percent.p5, mc->return_percent.p50, mc->return_percent.p95,
                mc->max_drawdown_percent.p5, mc->max_drawdown_percent.p50, mc->max_drawdown_percent.p95);
  } else if (mc) {
    std::printf("%s\n", mc->note.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace veltrano::tester

namespace veltrano::optimizer {
int optimize_main(int argc, char** argv);  // optimize.cc
}

int main(int argc, char** argv) {
  using namespace veltrano;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--optimize") return optimizer::optimize_main(argc, argv);
  }
  tester::Cli cli;
  try {
    cli = tester::parse(argc, argv);
  } catch (const Error& e) {
    if (*e.what()) std::fprintf(stderr, "veltrano-tester: %s\n", e.what());
    std::fputs(tester::kUsage, stderr);
    return 2;
  }
  try {
    return tester::run(cli);
  } catch (const Error& e) {
    std::fprintf(stderr, "veltrano-tester: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrano-tester: erreur inattendue: %s\n", e.what());
    return 1;
  }
}
