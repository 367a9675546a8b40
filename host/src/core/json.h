#pragma once

// nlohmann::json keeps object members in a std::map, so every object we write has its
// members in ascending byte order of their names, and dump() is compact.
#include <nlohmann/json.hpp>

namespace quorvane {
using Json = nlohmann::json;
}
