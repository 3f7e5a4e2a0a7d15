// velk::Value from JSON: any parsed document, its members and array elements taken as values,
// then every conversion. A conversion may refuse with its exception; nothing may crash or be
// undefined (a double outside the integer range, say).
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "components/base/logger.h"
#include "components/base/value.h"

namespace {

void convert(const nlohmann::json& j) {
  velk::Value v;
  v.set(j);
  velk::Value copy = v;
  (void)copy.equalTo(v);
  (void)v.asBool();
  (void)v.asString();
  (void)v.toJson().dump();
  try {
    (void)v.asInt();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  try {
    (void)v.asDouble();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    logger_instance()->level = 0;
    return true;
  }();
  (void)quiet;
  // A flat walk: deeply nested documents are the store's concern, not the value's.
  nlohmann::json doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  convert(doc);
  if (doc.is_object() || doc.is_array()) {
    for (const auto& member : doc) convert(member);
  }
  return 0;
}
