#pragma once
// JSON views of the analysis results, keys in field order, absent values as null.
#include <nlohmann/json.hpp>

#include "market_analysis/engine.h"
#include "market_analysis/strategy.h"

namespace veltrano {

using Json = nlohmann::ordered_json;

// The ten report fields in order: symbol, direction, confidence, entry, zone ([low, high] or null),
// stop_loss, take_profits, ratio, duration, details.
Json fields_to_json(const EngineReport& report);
// The ten fields followed by "formatted", the report's text form.
Json to_json(const EngineReport& report);
// signal (its text), confidence, entry, invalidation, take_profits, reasons.
Json to_json(const StrategyPlan& plan);

}  // namespace veltrano
