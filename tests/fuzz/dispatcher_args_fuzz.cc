// The conversion of a call's arguments: a JSON text {"operation": NAME, "args": [...]} as a request
// brings it, read through the bounded parser and given to the dispatcher of an API that is not
// connected (its gateways cannot be built), so only the conversions and the refusals run. Any answer is
// fine; only a crash, a sanitizer report or an escaping exception is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "api/dispatcher.h"
#include "api/trading_api.h"
#include "common/clock.h"
#include "common/json_bounded.h"

namespace {

veltrano::Dispatcher& dispatcher() {
  static veltrano::ManualClock clock;
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("veltrano-fuzz-dispatcher-" + std::to_string(::getpid()));
  static veltrano::TradingApi api = [] {
    veltrano::TradingApiDeps deps;
    deps.config_folder = folder;
    deps.gateway_factory = [](veltrano::GatewayKind, const veltrano::Clock&) {
      return std::unique_ptr<veltrano::BrokerGateway>();
    };
    deps.environment = [](const std::string&) { return std::optional<std::string>(); };
    return veltrano::TradingApi(clock, std::move(deps), false);
  }();
  static veltrano::Dispatcher instance(api);
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json request;
  try {
    request = veltrano::parse_bounded_json(text, false);
  } catch (const veltrano::JsonTooDeep&) {
    return 0;
  }
  if (!request.is_object()) return 0;
  const auto op = request.find("operation");
  if (op == request.end() || !op->is_string()) return 0;
  const auto args = request.find("args");
  const nlohmann::json answer =
      dispatcher().call(op->get<std::string>(), args == request.end() ? nlohmann::json() : *args);
  if (!answer.is_object() || !answer.contains("ok")) __builtin_trap();
  (void)answer.dump();
  return 0;
}
