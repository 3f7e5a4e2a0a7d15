// Copies of messages for log lines, with every secret masked: the members "pswd", "token_key",
// "install_code", "setupcode", "random" and "confirm", and the "value" of the key-bearing resources
// "8.0.2085", "8.0.2111", "8.0.2087" and "8.0.2088" (an object whose "res_name" names one), wherever they occur in the message. The
// messages themselves are sent and handled unchanged; only what reaches the log is masked.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace velk {

// The text that replaces a masked value.
constexpr const char* kMasked = "***";

// A copy of `msg` with every secret, at any depth, replaced by kMasked.
nlohmann::json RedactForLog(const nlohmann::json& msg);

// The compact text of RedactForLog(msg), keys in ascending order; never throws.
std::string LogText(const nlohmann::json& msg);

// The text to log for raw bytes that may or may not be JSON: the masked compact text when they
// parse, otherwise only their length, since a broken message may still carry a secret.
std::string LogTextOfRaw(const char* data, size_t length);

}  // namespace velk
