// The engine's JSON value: nlohmann-json, whose objects keep their keys sorted, so every message
// the engine builds lists its keys in alphabetical order.
#pragma once

#include <stddef.h>

#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// Deepest nesting of objects and arrays taken from outside the engine (hub messages, LAN packets,
// the command socket, pushed rules, files and stored rules). The JSON library copies, compares,
// prints and destroys values recursively, and the rule compiler walks conditions the same way, so
// "[[[[..." nested far enough would exhaust the stack. The engine's own messages and the rules
// the cloud builds stay below ten levels; a compiled rule this deep still reads back from the
// store within the message library's recursion limit.
constexpr size_t JSON_NESTING_MAX = 32;

// json::parse of text from outside the engine. Text nested deeper than JSON_NESTING_MAX throws
// the library's parse error (id 101, the byte where the limit was passed, "nested deeper than
// 32 levels") before anything is built, so every caller's handling of a malformed text applies.
json parse_outside(const char *data, size_t length);
inline json parse_outside(const std::string &text) { return parse_outside(text.data(), text.size()); }
