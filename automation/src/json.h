// The engine's JSON value: nlohmann-json, whose objects keep their keys sorted, so every message
// the engine builds lists its keys in alphabetical order.
#pragma once

#include <nlohmann/json.hpp>

using json = nlohmann::json;
