#pragma once
// JSON text with the number forms users read everywhere else in the program: floats as the shortest
// text that reads back to the same double, with ".0" for whole values (nlohmann's own writer prints
// 1e+15 or 1.5699999999999999e+22 for some). Non-ASCII text is escaped as \uXXXX so the output is ASCII.
#include <string>

#include <nlohmann/json.hpp>

namespace veltrano::analyze {

// `indent` < 0: one line; otherwise one member per line, indented by `indent` spaces per level.
// Non-finite floats print as null; invalid UTF-8 bytes as \ufffd.
std::string dump_json(const nlohmann::ordered_json& value, int indent = 2);

}  // namespace veltrano::analyze
