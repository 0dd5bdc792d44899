// veltrano-analyze: the engine report and the systematic strategy plan of one symbol, offline, from a
// JSON candle map or a folder of the terminal's bar exports.
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "history/bar_input.h"
#include "json_text.h"
#include "market_analysis/engine.h"
#include "market_analysis/json.h"
#include "market_analysis/strategy.h"

namespace {

// Exit status for bad arguments and for exceptions caught in main; a failed write to standard
// output returns 1 instead.
constexpr int kBadInput = 2;

constexpr const char* kUsage =
    "usage: veltrano-analyze [--text] [--symbol NOM] CHEMIN\n"
    "  CHEMIN   un fichier JSON {\"symbol\": ..., \"candles\": {CODE: [[time, open, high, low, close, volume], "
    "...]}}\n"
    "           ou un dossier d'exports de barres CODE.csv (alors --symbol est requis)\n"
    "  --text   affiche le rapport en texte au lieu du JSON\n"
    "  --symbol le nom du symbole (remplace celui du fichier JSON)\n";

int usage_error(const std::string& message) {
  std::cerr << "veltrano-analyze: " << message << "\n" << kUsage;
  return kBadInput;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrano;
  bool text = false;
  std::optional<std::string> symbol;
  std::optional<std::string> path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--text") {
      text = true;
    } else if (arg == "--symbol") {
      if (i + 1 >= argc) return usage_error("--symbol attend un nom");
      // Consumes the next argument whatever it looks like, so a name starting with dashes is
      // accepted; if the option is repeated, the last name wins.
      symbol = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg.starts_with("--")) {
      // Reached only after the known options were compared. A single dash with other letters than
      // h is not caught here and is taken as the path.
      return usage_error("option inconnue " + std::string(arg));
    } else if (path) {
      return usage_error("un seul chemin est attendu");
    } else {
      path = std::string(arg);
    }
  }
  if (!path) return usage_error("chemin manquant");

  try {
    const history::Input input = history::load(*path, symbol);
    const EngineReport report = evaluate_engine(input.symbol, input.market);
    if (text) {
      std::cout << report.formatted() << "\n";
    } else {
      // The strategy is evaluated for JSON output only; the text form prints the engine report
      // alone. Both parts are complete before anything is written.
      Json out = Json::object();
      out["engine"] = to_json(report);
      out["strategy"] = to_json(evaluate(input.symbol, input.market));
      std::cout << analyze::dump_json(out) << "\n";
    }
    // Buffered output may fail only when it is flushed, so the stream state is tested afterwards;
    // otherwise a full disk could still end with status 0.
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "veltrano-analyze: ecriture impossible sur la sortie standard\n";
      return 1;
    }
    return 0;
  } catch (const history::InputError& e) {
    // Printed as it stands, whereas the general handler below puts the path in front of the
    // message.
    std::cerr << "veltrano-analyze: " << e.what() << "\n";
    return kBadInput;
  } catch (const std::exception& e) {
    std::cerr << "veltrano-analyze: " << *path << ": " << e.what() << "\n";
    return kBadInput;
  }
}
