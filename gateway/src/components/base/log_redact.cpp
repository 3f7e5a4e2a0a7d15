/*
 * Turns messages into log text by masking secrets in a deep copy. Each object is first checked for
 * a secret resource name, then its members are masked or descended into. Raw bytes must pass a
 * nesting check and a parse before they join the same path.
 */
#include "components/base/log_redact.h"

#include <cstring>

#include "components/base/json_framer.h"

namespace velk {

namespace {

using json = nlohmann::json;

// "random" and "confirm" carry the authentication codes of Zigbee 3.0 devices, which also travel
// as the values of "8.0.2087" (written to the device) and "8.0.2088" (its confirmation).
const char* const kSecretMembers[] = {"pswd", "token_key", "install_code", "setupcode", "random", "confirm"};
const char* const kSecretResources[] = {"8.0.2085", "8.0.2111", "8.0.2087", "8.0.2088"};

bool IsSecretMember(const std::string& key) {
  for (const char* name : kSecretMembers) {
    if (key == name) return true;
  }
  return false;
}

bool NamesSecretResource(const json& object) {
  auto it = object.find("res_name");
  // The type is checked first because get_ref throws when the value is not a string.
  if (it == object.end() || !it->is_string()) return false;
  const std::string& name = it->get_ref<const std::string&>();
  for (const char* res : kSecretResources) {
    if (name == res) return true;
  }
  return false;
}

std::string UnparsableText(size_t length) { return "<unparsable message of " + std::to_string(length) + " bytes>"; }

void RedactInPlace(json& node) {
  if (node.is_object()) {
    // Holds for this object's own "value" only; nested objects are judged afresh.
    const bool secretValue = NamesSecretResource(node);
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (IsSecretMember(it.key()) || (secretValue && it.key() == "value")) {
        // The whole value goes, whatever its type, so a secret array or object leaves no trace of
        // its shape.
        it.value() = kMasked;
      } else {
        RedactInPlace(it.value());
      }
    }
  } else if (node.is_array()) {
    for (auto& element : node) RedactInPlace(element);
  }
}

}  // namespace

json RedactForLog(const json& msg) {
  json copy = msg;
  RedactInPlace(copy);
  return copy;
}

// Invalid UTF-8 is replaced, where dump would throw by default.
std::string LogText(const json& msg) { return RedactForLog(msg).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string LogTextOfRaw(const char* data, size_t length) {
  if (JsonNestingDepth(data, length) > kMaxJsonNesting) return UnparsableText(length);
  // With exceptions off, a failed parse yields a discarded value.
  json parsed = json::parse(data, data + length, nullptr, false);
  if (parsed.is_discarded()) return UnparsableText(length);
  return LogText(parsed);
}

}  // namespace velk
