// The connection settings two apps exchange before they connect: the supported settings (per
// communication type, what the app can do) and the current setting (the one communication type in
// use and the concrete values of its link). Both hold every item as text and travel in one of two
// forms chosen by the peer's protocol version: the ConnectionProto messages for peers of 1.4 or
// later, a compact JSON object for older ones. ToJson is the log form: it never carries the app's
// private setting or a Wi-Fi password.
//
// Every codec is total: a failure gives the empty result (empty bytes, an empty shared pointer, an
// empty text) and its log line, never an exception. Numbers in item texts follow the C++ decimal
// conversions (leading blanks, a sign, the digits up to the first other character) and must fit
// in 32 bits, except the protobuf form of WIFI_P2P_EFFECTIVE_PERIOD, which is 64-bit.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_types.h"

namespace rux {

// How an item's text is written in the JSON and protobuf forms.
enum SettingKind : int {
  SETTING_TEXT = 0,
  SETTING_FLAG = 1,      // "true" or "false"
  SETTING_INT = 2,       // decimal text, 32-bit
  SETTING_LONG = 3,      // decimal text, 32-bit in JSON, 64-bit in protobuf
  SETTING_INT_LIST = 4,  // decimal numbers separated by single blanks, "1 6 11"
};

using SettingItems = std::map<AppCommSubTypeEnum, std::string>;

// The items of a communication type bit in the order the codecs visit them, with their kinds as
// in a current setting (WIFI_SOFTAP_CHANNEL is SETTING_INT there, SETTING_INT_LIST in a supported
// setting). Empty for anything but the four bits.
struct SettingItemSpec {
  AppCommSubTypeEnum item;
  SettingKind kind;
};
const std::vector<SettingItemSpec>& SettingItemsOf(uint32_t commType);

// Adds the item's member to obj when items holds it (an existing member stays); false when it does
// not. Throws std::invalid_argument or std::out_of_range for a number text that does not convert.
bool AddSettingItemToJson(nlohmann::json& obj, AppCommSubTypeEnum item, const SettingItems& items, int kind);
// Adds the item to items (unless present) when obj has its member; false when it has none. Throws
// nlohmann's type_error for a member of the wrong JSON type and std::out_of_range for a number
// outside 32 bits or one that is not an integer.
bool ReadSettingItemFromJson(const nlohmann::json& obj, AppCommSubTypeEnum item, SettingItems& items, int kind);

class AppCurrSetting {
 public:
  static const std::string kTrue;
  static const std::string kFalse;

  AppCurrSetting(std::string prv, uint32_t type, SettingItems items)
      : appPrivSetting(std::move(prv)), commType(type), setting(std::move(items)) {}

  std::string Serialize(bool useProtobuf) const;
  static std::shared_ptr<AppCurrSetting> Parse(bool useProtobuf, const std::string& data);
  static std::shared_ptr<AppCurrSetting> Parse(bool useProtobuf, const std::vector<uint8_t>& data);
  std::string ToJson() const;

  std::string appPrivSetting;  // any bytes
  uint32_t commType;           // one AppCommType bit, or QUV_COMM_TYPE_NONE
  SettingItems setting;
};

class AppSuppSetting {
 public:
  static const std::string kTrue;
  static const std::string kFalse;

  AppSuppSetting(std::string prv, std::map<uint32_t, SettingItems> entries)
      : appPrivSetting(std::move(prv)), settings(std::move(entries)) {}

  std::string Serialize(bool useProtobuf) const;
  static std::shared_ptr<AppSuppSetting> Parse(bool useProtobuf, const std::string& data);
  std::string ToJson() const;

  std::string appPrivSetting;
  std::map<uint32_t, SettingItems> settings;  // comm-type bit to its items
};

}  // namespace rux
