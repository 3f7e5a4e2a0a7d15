/*
 * Turns the answers of a CoAP peer into plain values: two parsers read JSON text for a handle and
 * one more field, and a third function unwraps the value from a protobuf message. The JSON parsers
 * report each outcome as a code and set has_handle as soon as the handle is read, so a caller can
 * tell a usable handle from none even when a later field fails.
 */
#include "governor/coap/coap_answers.h"

#include <nlohmann/json.hpp>

#include "CoapMessageProto.pb.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"

namespace rux {
namespace coapgov {
namespace {

constexpr const char* kCoapAnswersTag = "CoapGovernor";

// A handle is a JSON integer that fits 32 bits unsigned; anything else is a wrong type.
bool ReadAnswerHandle(const nlohmann::json& value, uint32_t* handle) {
  // The library stores non-negative integers as unsigned, so the second branch serves negative
  // ones: -1 is accepted and becomes 4294967295, while -2147483649 is refused. A number such as
  // 3.0 is a float and fails both tests.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > UINT32_MAX) return false;
    *handle = static_cast<uint32_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    int64_t v = value.get<int64_t>();
    if (v < INT32_MIN || v > UINT32_MAX) return false;
    *handle = static_cast<uint32_t>(v);
    return true;
  }
  return false;
}

}  // namespace

int ParseFindAnswer(const std::string& text, uint32_t* handle, int* properties, bool* has_handle) {
  *has_handle = false;
  if (text.empty()) {
    RUX_LOGE(kCoapAnswersTag, "response data is empty!");
    return kAnswerEmpty;
  }
  // The false argument turns exceptions off; malformed text gives a discarded value instead. A
  // JSON null counts as bad JSON here, whereas ParseReadAnswer has a code of its own for it.
  nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || answer.is_null()) {
    RUX_LOGE(kCoapAnswersTag, "FindAttribute json parse failed!");
    return kAnswerBadJson;
  }
  if (!answer.is_object() || !answer.contains("handle")) {
    RUX_LOGE(kCoapAnswersTag, "not found handle!");
    return kAnswerMissingField;
  }
  if (!ReadAnswerHandle(answer["handle"], handle)) {
    RUX_LOGE(kCoapAnswersTag, "Json exception %s", "handle is not an integer");
    return kAnswerBadJson;
  }
  *has_handle = true;
  if (!answer.contains("properties")) {
    RUX_LOGE(kCoapAnswersTag, "not found properties!");
    return kAnswerMissingField;
  }
  const auto& props = answer["properties"];
  // The type test must come first, because get would throw on a string or an object.
  if (!props.is_number_integer() || props.get<int64_t>() < INT32_MIN || props.get<int64_t>() > INT32_MAX) {
    RUX_LOGE(kCoapAnswersTag, "Json exception %s", "properties is not an int");
    return kAnswerBadJson;
  }
  *properties = static_cast<int>(props.get<int64_t>());
  return kAnswerOk;
}

int ParseReadAnswer(const std::string& text, uint32_t* handle, std::vector<uint8_t>* value, bool* has_handle) {
  *has_handle = false;
  // Empty text has no separate code here: it fails to parse and ends as kAnswerBadJson.
  nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded()) {
    RUX_LOGE(kCoapAnswersTag, "Json exception %s", "parse error");
    return kAnswerBadJson;
  }
  if (answer.is_null()) {
    RUX_LOGE(kCoapAnswersTag, "CoapGovernor ReadAttribute json parse failed!");
    return kAnswerNull;
  }
  if (!answer.is_object() || !answer.contains("handle")) return kAnswerMissingField;
  if (!ReadAnswerHandle(answer["handle"], handle)) {
    RUX_LOGE(kCoapAnswersTag, "Json exception %s", "handle is not an integer");
    return kAnswerBadJson;
  }
  *has_handle = true;
  if (!answer.contains("value")) return kAnswerMissingField;
  const auto& text_value = answer["value"];
  if (!text_value.is_string()) {
    RUX_LOGE(kCoapAnswersTag, "Json exception %s", "value is not a string");
    return kAnswerBadJson;
  }
  std::string bytes = base64::decode(text_value.get<std::string>(), true);
  // Replaces whatever value held before; on the failure paths above it is left untouched.
  value->assign(bytes.begin(), bytes.end());
  return kAnswerOk;
}

bool ReadSingleResponseValue(const std::string& bytes, std::string* value) {
  CoapMessageProto::CoapResponses responses;
  if (!responses.ParseFromString(bytes)) {
    RUX_LOGW(kCoapAnswersTag, "answer of %zu bytes is no CoapResponses", bytes.size());
    return false;
  }
  // Exactly one response is accepted. None, or two and more, give false without a log line, and
  // value keeps its old content.
  if (responses.responses_size() != 1) return false;
  *value = responses.responses(0).coapresponsevalue();
  return true;
}

}  // namespace coapgov
}  // namespace rux
