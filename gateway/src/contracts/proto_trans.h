// Translation between a Zigbee 1.2 device's resources and the cloud's named properties and events,
// through the three tables of a device model's configuration. Each table entry is a list of items
// (matcher text, descriptor or converter text) tried in order; the first whose matcher takes the
// value decides. A descriptor is "kind; target; converter" with the kinds p (property), e (event),
// l (log entry) and n (translated, not uploaded). Every failure is a false result and one warning.
// The device configuration holds the tables and the device model calls these; the code lives with
// the cloud link's other translation parts (cloud/zeb/protocol_trans/trans_algo.cpp).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "components/base/value.h"

namespace velk {
namespace proto_trans {

struct TransItem {
  std::string matcher;
  std::string desc;
};

using TransItems = std::vector<TransItem>;
// resource name -> items (descriptors)
using ResTransTable = std::map<std::string, TransItems>;
// cloud property name -> (resource name, items (converter texts))
using PropTransTable = std::map<std::string, std::pair<std::string, TransItems>>;

struct ProtoTrans {
  ResTransTable velk2korvexUpload;
  ResTransTable velk2korvexProp;
  PropTransTable korvex2velk;
};

enum TransKind { kTransProperty = 1, kTransEvent = 2, kTransLog = 3, kTransNone = 4 };

bool IsItemMatchKey(const std::string& matcherText, const std::string& valueText);
bool FindResIdByPropName(const PropTransTable& table, const std::string& propName, std::string& resId);
bool GetResIdByPropName(const ProtoTrans& trans, const std::string& propName, std::string& resId);
bool FindTransDescByKeys(const ResTransTable& table, const std::string& key, const Value& value, std::string& desc);
bool FindTransDescByPropNameAndValue(const PropTransTable& table, const std::string& propName, const Value& value,
                                     std::string& resId, std::string& converterText);
bool ConvertValueToKorvexByTransDesc(const std::string& desc, const Value& value, int& kind, std::string& target,
                                     Value& out);
bool TranslateResIdAndValueToKorvex(const ResTransTable& table, const std::string& resId, const Value& value, int& kind,
                                    std::string& target, Value& out);
bool TranslateResIdAndValueToKorvexProp(const ResTransTable& table, const std::string& resId, const Value& value,
                                        std::string& target, Value& out);
bool TranslatePropNameAndValueToVelk(const PropTransTable& table, const std::string& propName, const Value& value,
                                     std::string& resId, Value& out);

}  // namespace proto_trans
}  // namespace velk
