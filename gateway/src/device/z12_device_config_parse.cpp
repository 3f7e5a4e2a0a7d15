/*
 * Turns a device type's JSON into in-memory tables and back. Loading takes the type and mode
 * first, then the properties, then the three translation tables; when the properties fail, the
 * tables are not read. The translate methods hold no logic of their own and pass the loaded tables
 * to proto_trans. Exceptions raised while loading are caught here, so the caller of fromJson sees
 * a log warning and a bool.
 */
#include "device/z12_device_config_parse.h"

#include <exception>

#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Slot 0 is the text for -1 and slot n stands for the enum value n - 1, so the order must match
// Z12WorkMode. A new mode also needs the count 5 raised in fromJson and toJson.
const char* const kModeNames[] = {"unkown", "alway_wake", "half_sleep", "almost_sleep", "alway_sleep"};
const char* const kKindNames[] = {"unkown", "config", "status", "info"};

// The index of `text` among names[1..count-1], minus one; -1 when it is none of them.
int IndexOf(const char* const* names, int count, const std::string& text) {
  // Starting at 1 keeps slot 0 from matching: "half_sleep" sits at 2 and gives 1 (kHalfSleep),
  // while the text "unkown" gives -1 like any unlisted word.
  for (int i = 1; i < count; ++i) {
    if (text == names[i]) return i - 1;
  }
  return -1;
}

const char* NameOf(const char* const* names, int count, int value) {
  // Inverse of IndexOf: with count 4, value 2 gives "info", while -1 and 3 both fall back to slot
  // 0, "unkown".
  return value + 1 >= 0 && value + 1 < count ? names[value + 1] : names[0];
}

TransItem ItemFromJson(const json& item) {
  if (!item.is_array() || item.size() != 2) throw std::invalid_argument("translation item is not a pair");
  return TransItem{item.at(0).get<std::string>(), item.at(1).get<std::string>()};
}

proto_trans::TransItems ItemsFromJson(const json& list) {
  if (!list.is_array()) throw std::invalid_argument("translation items are not a list");
  proto_trans::TransItems items;
  for (const json& item : list) items.push_back(ItemFromJson(item));
  return items;
}

// Member by member; a bad member ends the table, keeping the members before it.
void ResTableFromJson(const json& j, proto_trans::ResTransTable& table) {
  // The JSON library walks an object in key order, so the members kept are those that sort before
  // the bad one, not those written before it. The caller is not told, and loading goes on.
  try {
    for (auto it = j.begin(); it != j.end(); ++it) table[it.key()] = ItemsFromJson(it.value());
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
}

void PropTableFromJson(const json& j, proto_trans::PropTransTable& table) {
  try {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const json& entry = it.value();
      if (!entry.is_array() || entry.size() != 2) throw std::invalid_argument("entry is not [resource, items]");
      table[it.key()] = {entry.at(0).get<std::string>(), ItemsFromJson(entry.at(1))};
    }
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
}

json ItemsToJson(const proto_trans::TransItems& items) {
  // Starting from an explicit array makes an empty list come out as [] and not null, which
  // ItemsFromJson would reject.
  json list = json::array();
  for (const TransItem& item : items) list.push_back({item.matcher, item.desc});
  return list;
}

}  // namespace

std::vector<std::string> Z12DeviceConfig::getPropNames() {
  std::vector<std::string> names;
  for (const auto& kv : props_) names.push_back(kv.first);
  return names;
}

bool Z12DeviceConfig::getPropInfo(const std::string& name, PropInfo& out) {
  auto it = props_.find(name);
  if (it == props_.end()) return false;
  out = it->second;
  return true;
}

bool Z12DeviceConfig::translateResIdAndValueToKorvex(const std::string& resId, const Value& value, int& kind,
                                                     std::string& target, Value& outValue) {
  return proto_trans::TranslateResIdAndValueToKorvex(protoTrans_.velk2korvexUpload, resId, value, kind, target,
                                                     outValue);
}

bool Z12DeviceConfig::translatePropNameAndValueToVelk(const std::string& propName, const Value& value,
                                                      std::string& resId, Value& outValue) {
  return proto_trans::TranslatePropNameAndValueToVelk(protoTrans_.korvex2velk, propName, value, resId, outValue);
}

bool Z12DeviceConfig::getResIdByPropName(const std::string& propName, std::string& resId) {
  return proto_trans::GetResIdByPropName(protoTrans_, propName, resId);
}

bool Z12DeviceConfig::translateResIdAndValueToKorvexProp(const std::string& resId, const Value& value,
                                                         std::string& target, Value& outValue) {
  return proto_trans::TranslateResIdAndValueToKorvexProp(protoTrans_.velk2korvexProp, resId, value, target, outValue);
}

bool Z12DeviceConfig::fromJson(const json& j) {
  try {
    type_ = j.at("type").get<std::string>();
    const std::string mode = j.at("mode").get<std::string>();
    const int m = IndexOf(kModeNames, 5, mode);
    // An unknown mode is only logged: workMode_ keeps its value, kWorkModeUnknown in a fresh
    // object, and loading continues.
    if (m >= 0) {
      workMode_ = m;
    } else {
      VLOGW("Unknown workmode: %s", mode.c_str());
    }
    if (!propsFromJson(j.at("props"))) return false;
    return protoTransFromJson(j.at("prop_trans"));
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
  return false;
}

bool Z12DeviceConfig::propsFromJson(const json& props) {
  props_.clear();
  try {
    if (!props.is_object()) throw std::invalid_argument("props is not an object");
    for (auto it = props.begin(); it != props.end(); ++it) {
      const json& entry = it.value();
      if (!entry.is_object()) throw std::invalid_argument("property " + it.key() + " is not an object");
      PropInfo info;
      info.defaultValue.set(entry.at("default"));
      auto sync = entry.find("sync");
      // Only a literal false switches sync off; a missing key or a non-boolean such as 0 counts as
      // true.
      info.sync = sync == entry.end() || !sync->is_boolean() || sync->get<bool>();
      const std::string kind = entry.at("type").get<std::string>();
      info.type = IndexOf(kKindNames, 4, kind);
      // An unknown kind still stores the property, with type -1, whereas a missing "default" or
      // "type" throws and fails the whole load.
      if (info.type < 0) VLOGW("Unknown prop types: %s", kind.c_str());
      props_[it.key()] = info;
    }
    return true;
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
  return false;
}

bool Z12DeviceConfig::protoTransFromJson(const json& pt) {
  if (!pt.is_object()) {
    VLOGW("Exception: %s", "prop_trans is not an object");
    return false;
  }
  // All three keys are checked before any table is filled, so a missing one leaves protoTrans_
  // untouched.
  for (const char* key : {"velk2korvex_upload", "korvex2velk", "velk2korvex_prop"}) {
    if (!pt.contains(key)) {
      VLOGW("Exception: %s", (std::string("missing ") + key).c_str());
      return false;
    }
  }
  // The tables are not cleared first, unlike props_, so a second load would mix old and new
  // entries; hence the need for a fresh object.
  ResTableFromJson(pt.at("velk2korvex_upload"), protoTrans_.velk2korvexUpload);
  ResTableFromJson(pt.at("velk2korvex_prop"), protoTrans_.velk2korvexProp);
  PropTableFromJson(pt.at("korvex2velk"), protoTrans_.korvex2velk);
  return true;
}

void Z12DeviceConfig::toJson(json& out) const {
  out["type"] = type_;
  out["mode"] = NameOf(kModeNames, 5, workMode_);
  json props = json::object();
  for (const auto& kv : props_) {
    props[kv.first] = {{"default", kv.second.defaultValue.toJson()},
                       {"sync", kv.second.sync},
                       {"type", NameOf(kKindNames, 4, kv.second.type)}};
  }
  out["props"] = props;
  json upload = json::object(), prop = json::object(), k2v = json::object();
  for (const auto& kv : protoTrans_.velk2korvexUpload) upload[kv.first] = ItemsToJson(kv.second);
  for (const auto& kv : protoTrans_.velk2korvexProp) prop[kv.first] = ItemsToJson(kv.second);
  // A braced list that starts with plain text becomes a JSON array, which gives the [resource,
  // items] pair PropTableFromJson expects; lists made up of key and value pairs become objects.
  for (const auto& kv : protoTrans_.korvex2velk) k2v[kv.first] = {kv.second.first, ItemsToJson(kv.second.second)};
  out["prop_trans"] = {{"velk2korvex_upload", upload}, {"velk2korvex_prop", prop}, {"korvex2velk", k2v}};
}

}  // namespace velk
