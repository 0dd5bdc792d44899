/*
 * Converts an engine report and a strategy plan into JSON objects whose keys keep the order in
 * which they are assigned, so moving an assignment changes the output. The report form that
 * carries the text block is built on top of the plain fields, which keeps the shared keys the same
 * in both.
 */
#include "market_analysis/json.h"

#include <optional>
#include <string>

namespace veltrano {

namespace {

// Both branches must be Json, since a double and nullptr share no common type.
Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json fields_to_json(const EngineReport& report) {
  Json out = Json::object();
  out["symbol"] = report.symbol();
  out["direction"] = report.direction();
  out["confidence"] = report.confidence();
  out["entry"] = optional_number(report.entry());
  out["zone"] = report.zone() ? Json::array({report.zone()->first, report.zone()->second}) : Json(nullptr);
  out["stop_loss"] = optional_number(report.stop_loss());
  out["take_profits"] = report.take_profits();
  out["ratio"] = report.ratio();
  out["duration"] = report.duration();
  out["details"] = report.details();
  return out;
}

Json to_json(const EngineReport& report) {
  Json out = fields_to_json(report);
  out["formatted"] = report.formatted();
  return out;
}

Json to_json(const StrategyPlan& plan) {
  Json out = Json::object();
  out["signal"] = std::string(to_text(plan.signal()));
  out["confidence"] = plan.confidence();
  out["entry"] = optional_number(plan.entry());
  out["invalidation"] = optional_number(plan.invalidation());
  out["take_profits"] = plan.take_profits();
  out["reasons"] = plan.reasons();
  return out;
}

}  // namespace veltrano
