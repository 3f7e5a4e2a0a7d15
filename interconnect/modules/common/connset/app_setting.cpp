/*
 * Converts the settings two apps exchange between maps of item texts and their two wire forms, and
 * writes a log form without passwords. The protobuf form passes through FillConnSetting and
 * ReadConnSetting, one AppConnSetting per communication type, while the JSON form walks the table
 * from SettingItemsOf and moves one member per item. The helpers throw on a text or member that
 * does not convert, and the public methods around them turn that into an empty result. Nothing in
 * the data tells which form it has, so both ends must agree on useProtobuf.
 */
#include "common/connset/app_setting.h"

#include <limits>
#include <stdexcept>

#include "ConnectionProto.pb.h"
#include "base/log/rux_log.h"
#include "ipc/rux_constants.h"

namespace rux {

const std::string AppCurrSetting::kTrue = "true";
const std::string AppCurrSetting::kFalse = "false";
const std::string AppSuppSetting::kTrue = "true";
const std::string AppSuppSetting::kFalse = "false";

namespace {

const char* const kCurrTag = "AppCurrSetting";
const char* const kSuppTag = "AppSuppSetting";

using nlohmann::json;
namespace pb = ConnectionProto;

// LogItems relies on this list alone to keep passwords out of the log, so a new password item has
// to be added here as well.
bool IsPasswordItem(AppCommSubTypeEnum item) {
  return item == IP_AP_PWD || item == WIFI_P2P_PWD || item == WIFI_SOFTAP_PWD;
}

const std::string& ItemName(AppCommSubTypeEnum item) { return CommSubTypeToName(static_cast<int>(item)); }

// "COMM_TYPE_NONE" for anything but the four bits.
const std::string& CommName(uint32_t type) {
  // A bit pattern above 2147483647 has no int value of its own, so it is passed as -1 instead of
  // being left to the conversion.
  return CommTypeToName(type > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int>(type));
}

const std::string& FlagText(bool value) { return value ? AppCurrSetting::kTrue : AppCurrSetting::kFalse; }

// std::stol as the 32-bit target has it: a value outside int32 is out of range.
int32_t ToInt32(const std::string& text) {
  // Parsing with 64 bits first lets the range check work whatever the width of long: "3000000000"
  // converts here and is then refused. Text without leading digits throws std::invalid_argument
  // from stoll itself.
  const long long v = std::stoll(text);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw std::out_of_range("stol");
  }
  return static_cast<int32_t>(v);
}

// "1 6 11": every piece before a blank must convert (an empty piece does not); a non-empty rest
// after the last blank is the last number.
std::vector<int32_t> SplitInts(const std::string& text) {
  std::vector<int32_t> out;
  size_t pos = 0;
  // For "1 6 11" the blanks at 1 and 3 give 1 and 6, and the rest from position 4 gives 11. In "1
  // 6" the piece between the blanks is empty, so stoi throws. "1 " gives just 1, and an empty text
  // gives an empty list.
  for (size_t blank; (blank = text.find(' ', pos)) != std::string::npos; pos = blank + 1) {
    out.push_back(std::stoi(text.substr(pos, blank - pos)));
  }
  if (pos < text.size()) out.push_back(std::stoi(text.substr(pos)));
  return out;
}

// A JSON integer that fits in 32 bits; anything else throws.
int32_t JsonInt32(const json& value) {
  // This test comes first because get<int64_t>() would quietly cut 1.5 down to 1.
  if (value.is_number_float()) throw std::out_of_range("number is not an integer");
  // Unsigned values are checked in their own type: 18446744073709551615 read as int64_t would turn
  // into -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) throw std::out_of_range("number out of int32");
    return static_cast<int32_t>(v);
  }
  const auto v = value.get<int64_t>();  // type_error for anything but a number
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    throw std::out_of_range("number out of int32");
  }
  return static_cast<int32_t>(v);
}

// The pointer leads into the map and holds while that entry exists. A null result means the item
// is absent, which is different from an item with empty text.
const std::string* Find(const SettingItems& items, AppCommSubTypeEnum item) {
  auto it = items.find(item);
  return it == items.end() ? nullptr : &it->second;
}

void SetText(const SettingItems& items, AppCommSubTypeEnum item, std::string* field) {
  if (const std::string* v = Find(items, item)) *field = *v;
}

// Fills one AppConnSetting from the items of a comm-type bit; throws on a number that does not
// convert. Items of other types are ignored.
void FillConnSetting(uint32_t type, const SettingItems& items, pb::AppConnSetting* cs) {
  // An absent item and any text other than exactly "true" both give false. A plain flag that was
  // absent therefore comes back from ReadConnSetting as an item.
  const auto flag = [&](AppCommSubTypeEnum item) {
    const std::string* v = Find(items, item);
    return v != nullptr && *v == AppCurrSetting::kTrue;
  };
  switch (type) {
    case AppCommType::QUV_COMM_TYPE_BT: {
      cs->set_commtype(pb::COMM_TYPE_BT);
      // mutable_bt() runs even when there is no address, so the sub-message exists and passes the
      // has_bt() check in ReadConnSetting. The other cases create theirs the same way.
      SetText(items, BT_BDADDR, cs->mutable_bt()->mutable_bdaddr());
      break;
    }
    case AppCommType::QUV_COMM_TYPE_IP: {
      cs->set_commtype(pb::COMM_TYPE_IP);
      pb::AppCommSubTypeIp* ip = cs->mutable_ip();
      SetText(items, IP_MAC_ADDR, ip->mutable_macaddr());
      SetText(items, IP_IPV4_ADDR, ip->mutable_ipv4addr());
      SetText(items, IP_IPV6_ADDR, ip->mutable_ipv6addr());
      SetText(items, IP_AP_MAC_ADDR, ip->mutable_apmacaddr());
      SetText(items, IP_AP_SSID, ip->mutable_apssid());
      SetText(items, IP_AP_PWD, ip->mutable_appwd());
      ip->set_tdls(flag(IP_TDLS));
      break;
    }
    case AppCommType::QUV_COMM_TYPE_WIFI_P2P: {
      cs->set_commtype(pb::COMM_TYPE_WIFI_P2P);
      pb::AppCommSubTypeP2p* p2p = cs->mutable_p2p();
      SetText(items, WIFI_P2P_MAC_ADDR, p2p->mutable_gcmacaddr());
      SetText(items, WIFI_P2P_IPV4_ADDR, p2p->mutable_ipv4addr());
      SetText(items, WIFI_P2P_IPV6_ADDR, p2p->mutable_ipv6addr());
      if (const std::string* v = Find(items, WIFI_P2P_CHANNEL)) p2p->set_channel(std::stoi(*v));
      p2p->set_is5g(flag(WIFI_P2P_5G));
      p2p->set_dbs(flag(WIFI_P2P_DBS));
      SetText(items, WIFI_P2P_GO_MAC_ADDR, p2p->mutable_gomacaddr());
      SetText(items, WIFI_P2P_SSID, p2p->mutable_ssid());
      SetText(items, WIFI_P2P_PWD, p2p->mutable_pwd());
      // Set only when the item exists, so the reader can tell "not stated" from false through
      // has_isgo(). The 5G and DBS flags above do not keep that difference.
      if (Find(items, WIFI_P2P_IS_GO) != nullptr) p2p->set_isgo(flag(WIFI_P2P_IS_GO));
      if (const std::string* v = Find(items, WIFI_P2P_EFFECTIVE_PERIOD)) {
        // The full 64-bit range is kept here: 3000000000 goes through, while the same text makes
        // the JSON form throw in ToInt32.
        p2p->set_effectiveperiod(static_cast<int64_t>(std::stoll(*v)));
      }
      break;
    }
    case AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP: {
      cs->set_commtype(pb::COMM_TYPE_WIFI_SOFTAP);
      pb::AppCommSubTypeSoftap* ap = cs->mutable_softap();
      SetText(items, WIFI_SOFTAP_MAC_ADDR, ap->mutable_macaddr());
      SetText(items, WIFI_SOFTAP_IPV4_ADDR, ap->mutable_ipv4addr());
      SetText(items, WIFI_SOFTAP_IPV6_ADDR, ap->mutable_ipv6addr());
      if (const std::string* v = Find(items, WIFI_SOFTAP_CHANNEL)) {
        // SplitInts converts the whole text before the first channel is added. A current setting
        // with the single channel "6" travels as a list of one.
        for (int32_t c : SplitInts(*v)) ap->add_channels(c);
      }
      ap->set_is5g(flag(WIFI_SOFTAP_5G));
      ap->set_dbs(flag(WIFI_SOFTAP_DBS));
      SetText(items, WIFI_SOFTAP_SSID, ap->mutable_ssid());
      SetText(items, WIFI_SOFTAP_PWD, ap->mutable_pwd());
      if (Find(items, WIFI_IS_AP) != nullptr) ap->set_isap(flag(WIFI_IS_AP));
      break;
    }
    default:
      // An unknown type still produces a message, but without a sub-message; ReadConnSetting
      // answers 0 for it.
      cs->set_commtype(pb::COMM_TYPE_NONE);
      break;
  }
}

// The comm-type bit and items of an AppConnSetting; 0 and no items when its commType and its
// sub-message are not one of the four matching pairs.
uint32_t ReadConnSetting(const pb::AppConnSetting& cs, SettingItems* items, const char* tag) {
  switch (cs.commtype()) {
    case pb::COMM_TYPE_BT:
      // Each case checks its sub-message before it touches items, which is what keeps items empty
      // whenever 0 is returned.
      if (!cs.has_bt()) return 0;
      (*items)[BT_BDADDR] = cs.bt().bdaddr();
      return AppCommType::QUV_COMM_TYPE_BT;
    case pb::COMM_TYPE_IP: {
      if (!cs.has_ip()) return 0;
      // Text fields are copied without a presence check, so an address the sender left out arrives
      // as an item holding the field's default. The JSON form leaves such an item out of the map.
      const pb::AppCommSubTypeIp& ip = cs.ip();
      (*items)[IP_MAC_ADDR] = ip.macaddr();
      (*items)[IP_IPV4_ADDR] = ip.ipv4addr();
      (*items)[IP_IPV6_ADDR] = ip.ipv6addr();
      (*items)[IP_AP_MAC_ADDR] = ip.apmacaddr();
      (*items)[IP_AP_SSID] = ip.apssid();
      (*items)[IP_AP_PWD] = ip.appwd();
      (*items)[IP_TDLS] = FlagText(ip.tdls());
      return AppCommType::QUV_COMM_TYPE_IP;
    }
    case pb::COMM_TYPE_WIFI_P2P: {
      if (!cs.has_p2p()) return 0;
      const pb::AppCommSubTypeP2p& p2p = cs.p2p();
      (*items)[WIFI_P2P_MAC_ADDR] = p2p.gcmacaddr();
      (*items)[WIFI_P2P_IPV4_ADDR] = p2p.ipv4addr();
      (*items)[WIFI_P2P_IPV6_ADDR] = p2p.ipv6addr();
      (*items)[WIFI_P2P_CHANNEL] = std::to_string(p2p.channel());
      (*items)[WIFI_P2P_5G] = FlagText(p2p.is5g());
      (*items)[WIFI_P2P_DBS] = FlagText(p2p.dbs());
      (*items)[WIFI_P2P_GO_MAC_ADDR] = p2p.gomacaddr();
      (*items)[WIFI_P2P_SSID] = p2p.ssid();
      (*items)[WIFI_P2P_PWD] = p2p.pwd();
      // These two items are added only when the sender set them, matching the conditional setters
      // in FillConnSetting.
      if (p2p.has_isgo()) (*items)[WIFI_P2P_IS_GO] = FlagText(p2p.isgo());
      if (p2p.has_effectiveperiod()) (*items)[WIFI_P2P_EFFECTIVE_PERIOD] = std::to_string(p2p.effectiveperiod());
      return AppCommType::QUV_COMM_TYPE_WIFI_P2P;
    }
    case pb::COMM_TYPE_WIFI_SOFTAP: {
      if (!cs.has_softap()) return 0;
      const pb::AppCommSubTypeSoftap& ap = cs.softap();
      (*items)[WIFI_SOFTAP_MAC_ADDR] = ap.macaddr();
      (*items)[WIFI_SOFTAP_IPV4_ADDR] = ap.ipv4addr();
      (*items)[WIFI_SOFTAP_IPV6_ADDR] = ap.ipv6addr();
      std::string channels;
      // The reverse of SplitInts: channels 1, 6 and 11 become "1 6 11", with no blank at the end.
      // Without channels the text is empty, and the item is stored all the same.
      for (int i = 0; i < ap.channels_size(); ++i) {
        if (i > 0) channels += ' ';
        channels += std::to_string(ap.channels(i));
      }
      RUX_LOGD(tag, "channels str : %s", channels.c_str());
      (*items)[WIFI_SOFTAP_CHANNEL] = channels;
      (*items)[WIFI_SOFTAP_5G] = FlagText(ap.is5g());
      (*items)[WIFI_SOFTAP_DBS] = FlagText(ap.dbs());
      (*items)[WIFI_SOFTAP_SSID] = ap.ssid();
      (*items)[WIFI_SOFTAP_PWD] = ap.pwd();
      if (ap.has_isap()) (*items)[WIFI_IS_AP] = FlagText(ap.isap());
      return AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP;
    }
    default:
      return 0;
  }
}

// The log form of one comm type's items: every value a string, the passwords left out.
json LogItems(const SettingItems& items) {
  // Starting from an explicit object makes an empty map log as {} and not as null.
  json obj = json::object();
  for (const auto& kv : items) {
    if (!IsPasswordItem(kv.first)) obj[ItemName(kv.first)] = kv.second;
  }
  return obj;
}

// Writing and reading of supported settings must both go through this. With the table's
// SETTING_INT, stoi would take "1 6 11" as 1 and drop the other channels without an error.
SettingKind SuppKind(const SettingItemSpec& spec) {
  return spec.item == WIFI_SOFTAP_CHANNEL ? SETTING_INT_LIST : spec.kind;
}

}  // namespace

// The tables are built on first use and live until the program ends, so callers may keep the
// reference. Only the JSON codecs use them: a new item needs a row here and also its own lines in
// FillConnSetting and ReadConnSetting.
const std::vector<SettingItemSpec>& SettingItemsOf(uint32_t commType) {
  static const std::vector<SettingItemSpec> kNone;
  static const std::vector<SettingItemSpec> kBt = {{BT_BDADDR, SETTING_TEXT}};
  static const std::vector<SettingItemSpec> kIp = {
      {IP_MAC_ADDR, SETTING_TEXT}, {IP_IPV4_ADDR, SETTING_TEXT}, {IP_IPV6_ADDR, SETTING_TEXT},
      {IP_AP_MAC_ADDR, SETTING_TEXT}, {IP_AP_SSID, SETTING_TEXT}, {IP_AP_PWD, SETTING_TEXT},
      {IP_TDLS, SETTING_FLAG}};
  static const std::vector<SettingItemSpec> kP2p = {
      {WIFI_P2P_MAC_ADDR, SETTING_TEXT},    {WIFI_P2P_IPV4_ADDR, SETTING_TEXT},
      {WIFI_P2P_IPV6_ADDR, SETTING_TEXT},   {WIFI_P2P_CHANNEL, SETTING_INT},
      {WIFI_P2P_5G, SETTING_FLAG},          {WIFI_P2P_DBS, SETTING_FLAG},
      {WIFI_P2P_GO_MAC_ADDR, SETTING_TEXT}, {WIFI_P2P_SSID, SETTING_TEXT},
      {WIFI_P2P_PWD, SETTING_TEXT},         {WIFI_P2P_IS_GO, SETTING_FLAG},
      {WIFI_P2P_EFFECTIVE_PERIOD, SETTING_LONG}};
  static const std::vector<SettingItemSpec> kSoftap = {
      {WIFI_SOFTAP_MAC_ADDR, SETTING_TEXT}, {WIFI_SOFTAP_IPV4_ADDR, SETTING_TEXT},
      {WIFI_SOFTAP_IPV6_ADDR, SETTING_TEXT}, {WIFI_SOFTAP_CHANNEL, SETTING_INT},
      {WIFI_SOFTAP_5G, SETTING_FLAG},        {WIFI_SOFTAP_DBS, SETTING_FLAG},
      {WIFI_SOFTAP_SSID, SETTING_TEXT},      {WIFI_SOFTAP_PWD, SETTING_TEXT},
      {WIFI_IS_AP, SETTING_FLAG}};
  switch (commType) {
    case AppCommType::QUV_COMM_TYPE_BT: return kBt;
    case AppCommType::QUV_COMM_TYPE_IP: return kIp;
    case AppCommType::QUV_COMM_TYPE_WIFI_P2P: return kP2p;
    case AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP: return kSoftap;
    default: return kNone;
  }
}

bool AddSettingItemToJson(json& obj, AppCommSubTypeEnum item, const SettingItems& items, int kind) {
  const std::string* text = Find(items, item);
  if (text == nullptr) return false;
  const std::string& name = ItemName(item);
  // obj may still be null, as Serialize passes it; the first obj[name] below turns it into an
  // object. A member already there counts as success and its text is not converted again.
  if (obj.is_object() && obj.contains(name)) return true;
  switch (kind) {
    case SETTING_FLAG: obj[name] = (*text == AppCurrSetting::kTrue); break;
    case SETTING_INT: obj[name] = std::stoi(*text); break;
    case SETTING_LONG: obj[name] = ToInt32(*text); break;
    case SETTING_INT_LIST: {
      // The first push_back turns the new null member into an array, so "1 6 11" is written as
      // [1,6,11].
      json& list = obj[name];  // an empty text leaves it null
      for (int32_t v : SplitInts(*text)) list.push_back(v);
      break;
    }
    default: obj[name] = *text; break;
  }
  return true;
}

bool ReadSettingItemFromJson(const json& obj, AppCommSubTypeEnum item, SettingItems& items, int kind) {
  const std::string& name = ItemName(item);
  if (!obj.is_object() || !obj.contains(name)) return false;
  const json& value = obj.at(name);
  std::string text;
  switch (kind) {
    // Flags are real JSON booleans on the wire; a string "true" makes get<bool>() throw.
    case SETTING_FLAG: text = FlagText(value.get<bool>()); break;
    case SETTING_INT:
    case SETTING_LONG: text = std::to_string(JsonInt32(value)); break;
    case SETTING_INT_LIST: {
      if (!value.is_array()) throw std::invalid_argument("type must be array");
      for (const json& v : value) {
        // A number always adds at least one character, so an empty text means this is the first
        // element. [1,6,11] becomes "1 6 11" and [] becomes an empty text.
        if (!text.empty()) text += ' ';
        text += std::to_string(JsonInt32(v));
      }
      break;
    }
    default: text = value.get<std::string>(); break;
  }
  items.emplace(item, std::move(text));
  return true;
}

// ---- current setting ----

std::string AppCurrSetting::Serialize(bool useProtobuf) const {
  if (useProtobuf) {
    try {
      pb::AppCurrSetting msg;
      msg.set_appprivsetting(appPrivSetting);
      // A number that does not convert throws out of here and costs the whole message, not just
      // its field.
      FillConnSetting(commType, setting, msg.mutable_connsetting());
      return msg.SerializeAsString();
    } catch (const std::exception& e) {
      RUX_LOGE(kCurrTag, "Exception %s", e.what());
      return std::string();
    }
  }
  try {
    json obj;
    // The JSON object is flat: the items sit beside commType and appPrivSetting. Items in the map
    // that do not belong to commType are not written.
    for (const SettingItemSpec& spec : SettingItemsOf(commType)) AddSettingItemToJson(obj, spec.item, setting, spec.kind);
    if (!appPrivSetting.empty()) obj["appPrivSetting"] = appPrivSetting;
    obj["commType"] = CommName(commType);
    // dump() throws for text that is not valid UTF-8, so a private setting of arbitrary bytes can
    // end in the empty result here while protobuf mode has no such JSON step.
    return obj.dump();
  } catch (const std::exception&) {
    return std::string();
  }
}

std::shared_ptr<AppCurrSetting> AppCurrSetting::Parse(bool useProtobuf, const std::string& data) {
  // Empty data is what a failed Serialize gives. It is refused before parsing because protobuf can
  // accept zero bytes as a message full of defaults.
  if (data.empty()) return nullptr;
  if (useProtobuf) {
    pb::AppCurrSetting msg;
    if (!msg.ParseFromString(data)) {
      RUX_LOGE(kCurrTag, "parse from string failed!");
      return nullptr;
    }
    SettingItems items;
    // A type of 0 is not a failure here: the caller gets a setting with no items but with its
    // private setting.
    const uint32_t type = ReadConnSetting(msg.connsetting(), &items, kCurrTag);
    return std::make_shared<AppCurrSetting>(msg.appprivsetting(), type, std::move(items));
  }
  try {
    const json doc = json::parse(data);
    // commType is required, since at() throws without it. A name that maps to none of the four
    // bits gives an empty table below, hence a setting without items.
    const uint32_t type = static_cast<uint32_t>(CommTypeFromName(doc.at("commType").get<std::string>()));
    std::string prv;
    if (doc.contains("appPrivSetting")) prv = doc.at("appPrivSetting").get<std::string>();
    SettingItems items;
    // A missing member is simply skipped, so the result is ignored. A member of the wrong JSON
    // type throws and fails the whole parse.
    for (const SettingItemSpec& spec : SettingItemsOf(type)) ReadSettingItemFromJson(doc, spec.item, items, spec.kind);
    return std::make_shared<AppCurrSetting>(std::move(prv), type, std::move(items));
  } catch (const std::exception& e) {
    RUX_LOGE(kCurrTag, "Exception %s", e.what());
    return nullptr;
  }
}

std::shared_ptr<AppCurrSetting> AppCurrSetting::Parse(bool useProtobuf, const std::vector<uint8_t>& data) {
  // Building the string from the range keeps zero bytes, which protobuf data may contain.
  return Parse(useProtobuf, std::string(data.begin(), data.end()));
}

std::string AppCurrSetting::ToJson() const {
  try {
    json obj;
    // The items are nested under the type's name and there is no commType member, so Parse does
    // not accept this text.
    obj[CommName(commType)] = LogItems(setting);
    return obj.dump();
  } catch (const std::exception& e) {
    RUX_LOGE(kCurrTag, "Json exception %s", e.what());
    return std::string();
  }
}

// ---- supported settings ----

std::string AppSuppSetting::Serialize(bool useProtobuf) const {
  if (useProtobuf) {
    try {
      pb::AppSuppSetting msg;
      msg.set_appprivsetting(appPrivSetting);
      pb::AppConnSettings* list = msg.mutable_connsettings();
      // All entries share one try block: a bad number in one type empties the whole protobuf
      // result, unlike the JSON branch below.
      for (const auto& entry : settings) FillConnSetting(entry.first, entry.second, list->add_settings());
      return msg.SerializeAsString();
    } catch (const std::exception& e) {
      RUX_LOGE(kSuppTag, "Exception %s", e.what());
      return std::string();
    }
  }
  json obj;
  for (const auto& entry : settings) {
    // The try block is inside the loop so that a bad number drops only its own type. The items are
    // attached after the last one has converted, so no half-filled type is sent.
    try {
      json items;
      for (const SettingItemSpec& spec : SettingItemsOf(entry.first)) {
        AddSettingItemToJson(items, spec.item, entry.second, SuppKind(spec));
      }
      obj[CommName(entry.first)] = std::move(items);
    } catch (const std::exception& e) {
      RUX_LOGE(kSuppTag, "Exception %s", e.what());
    }
  }
  try {
    if (!appPrivSetting.empty()) obj["appPrivSetting"] = appPrivSetting;
    // With no entries and no private setting obj is still null and this gives the text "null",
    // which Parse reads back as an empty setting.
    return obj.dump();
  } catch (const std::exception& e) {
    RUX_LOGE(kSuppTag, "Exception %s", e.what());
    return std::string();
  }
}

std::shared_ptr<AppSuppSetting> AppSuppSetting::Parse(bool useProtobuf, const std::string& data) {
  if (data.empty()) return nullptr;
  std::map<uint32_t, SettingItems> entries;
  if (useProtobuf) {
    pb::AppSuppSetting msg;
    if (!msg.ParseFromString(data)) {
      RUX_LOGE(kSuppTag, "parse from string failed!");
      return nullptr;
    }
    for (const pb::AppConnSetting& cs : msg.connsettings().settings()) {
      SettingItems items;
      const uint32_t type = ReadConnSetting(cs, &items, kSuppTag);
      // An entry that cannot be matched is left out, and the remaining ones are still read.
      if (type == 0) {
        RUX_LOGW(kSuppTag, "no such comm type or no corresponding comm obj");
        continue;
      }
      // emplace keeps the first entry when a type occurs twice in the list.
      entries.emplace(type, std::move(items));
    }
    return std::make_shared<AppSuppSetting>(msg.appprivsetting(), std::move(entries));
  }
  try {
    const json doc = json::parse(data);
    std::string prv;
    // The is_object() tests here and in the loop let a document such as "null" through as a
    // setting without entries, where at() would throw.
    if (doc.is_object() && doc.contains("appPrivSetting")) prv = doc.at("appPrivSetting").get<std::string>();
    for (uint32_t type : {AppCommType::QUV_COMM_TYPE_BT, AppCommType::QUV_COMM_TYPE_IP,
                          AppCommType::QUV_COMM_TYPE_WIFI_P2P, AppCommType::QUV_COMM_TYPE_WIFI_SOFTAP}) {
      const std::string& name = CommName(type);
      // Only the four known names are looked up, so other members are ignored, and a known name
      // whose value is not an object is passed over.
      if (!doc.is_object() || !doc.contains(name) || !doc.at(name).is_object()) continue;
      SettingItems items;
      for (const SettingItemSpec& spec : SettingItemsOf(type)) {
        // Here one member of the wrong type fails the whole parse, although Serialize gives up
        // only the type concerned.
        ReadSettingItemFromJson(doc.at(name), spec.item, items, SuppKind(spec));
      }
      entries.emplace(type, std::move(items));
    }
    return std::make_shared<AppSuppSetting>(std::move(prv), std::move(entries));
  } catch (const std::exception& e) {
    RUX_LOGE(kSuppTag, "Exception %s", e.what());
    return nullptr;
  }
}

std::string AppSuppSetting::ToJson() const {
  try {
    json obj;
    for (const auto& entry : settings) obj[CommName(entry.first)] = LogItems(entry.second);
    return obj.dump();
  } catch (const std::exception& e) {
    RUX_LOGE(kSuppTag, "Json exception %s", e.what());
    return std::string();
  }
}

}  // namespace rux
