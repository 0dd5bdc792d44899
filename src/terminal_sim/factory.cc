#include "terminal_sim/factory.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "common/error.h"

namespace veltrano::sim {

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

template <typename T>
T number(const char* name, const char* text) {
  try {
    size_t used = 0;
    const std::string s = text;
    T value;
    if constexpr (std::is_floating_point_v<T>) value = static_cast<T>(std::stod(s, &used));
    else value = static_cast<T>(std::stoll(s, &used));
    if (used != s.size()) throw std::invalid_argument(s);
    return value;
  } catch (const std::exception&) {
    throw Error(std::string("Valeur invalide pour ") + name + ": \"" + text + "\"");
  }
}

}  // namespace

SimSettings settings_from_environment() {
  SimSettings s;
  if (const char* v = env("VELTRANO_SIM_SERVER")) s.server = v;
  if (const char* v = env("VELTRANO_SIM_COMPANY")) s.company = v;
  if (const char* v = env("VELTRANO_SIM_CURRENCY")) s.currency = v;
  if (const char* v = env("VELTRANO_SIM_BALANCE")) s.starting_balance = number<double>("VELTRANO_SIM_BALANCE", v);
  if (const char* v = env("VELTRANO_SIM_LEVERAGE")) s.leverage = number<int64_t>("VELTRANO_SIM_LEVERAGE", v);
  if (const char* v = env("VELTRANO_SIM_SEED")) s.seed = static_cast<uint64_t>(number<int64_t>("VELTRANO_SIM_SEED", v));
  if (!(s.starting_balance >= 0) || !std::isfinite(s.starting_balance) || s.leverage < 1)
    throw Error("Solde de depart ou effet de levier du simulateur invalide");
  const char* dir = env("VELTRANO_SIM_DATA_DIR");
  s.data_dir = dir != nullptr ? std::filesystem::path(dir) : SimulatedTerminal::default_data_dir();
  return s;
}

std::unique_ptr<mt5::MT5Terminal> make_terminal_from_environment(const Clock& clock) {
  const char* raw = std::getenv("VELTRANO_MT5_TERMINAL");
  const std::string choice = raw != nullptr ? raw : "";
  if (choice.empty() || choice == "sim") return std::make_unique<SimulatedTerminal>(clock, settings_from_environment());
  if (choice.rfind("sim:", 0) == 0) {
    const std::string file = choice.substr(4);
    if (file.empty()) throw Error("VELTRANO_MT5_TERMINAL=sim: demande un fichier de scenario (sim:FICHIER)");
    return SimulatedTerminal::from_scenario_file(clock, file);
  }
  throw Error("Terminal MT5 inconnu dans VELTRANO_MT5_TERMINAL: \"" + choice +
              "\" (valeurs possibles: sim, sim:FICHIER)");
}

}  // namespace veltrano::sim
