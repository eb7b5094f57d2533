// The tool's JSON values: nlohmann-json, with the members of an object kept in
// the order they were added, so that the output reads as documented ("port"
// first, then "interface" ...). Text comes from JsonText (tool/Output.h).
#pragma once

#include <nlohmann/json.hpp>

namespace tool {

using Json = nlohmann::ordered_json;

}  // namespace tool
