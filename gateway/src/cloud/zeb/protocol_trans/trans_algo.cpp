/*
 * Translates between the gateway's resource ids and Korvex property names, in both directions, by
 * way of table rows. A lookup finds the row list by key, takes the first row whose matcher accepts
 * the value, and uses that row's desc to drive the conversion. Toward Korvex the desc holds kind,
 * target and converter text; toward velk it is the converter text alone. A matcher or converter
 * text that does not parse ends as a warning and false. Output parameters can be partly written
 * when a call returns false, so callers must go by the return value.
 */
#include "contracts/proto_trans.h"

#include <exception>
#include <memory>
#include <stdexcept>

#include "cloud/zeb/protocol_trans/converter.h"
#include "components/base/logger.h"
#include "components/base/string_util.h"

namespace velk {
namespace proto_trans {

namespace strutil = velk::util::string;

namespace {

// Rows are tried in table order, so a "*" row hides those behind it: with "5" before "*", the
// value 5 takes the first row; in the reverse order "5" is never reached. The returned pointer
// refers into `items` and lasts only as long as that list is unchanged.
const TransItem* FirstMatch(const TransItems& items, const Value& value) {
  const std::string text = value.asString();
  for (const TransItem& item : items) {
    // A row with a malformed matcher counts as no match here, and the search goes on with the next
    // row.
    if (IsItemMatchKey(item.matcher, text)) return &item;
  }
  return nullptr;
}

// Runs the converter of `text` on `value`. A conversion the converter refuses is a failure: a cloud
// write of text to a scaled property must not reach the device as an empty value.
bool Convert(const std::string& text, const Value& value, Value& out) {
  // Converting into a local keeps `out` untouched when the converter refuses or throws. Parse
  // exceptions pass through to the callers, which catch them.
  Value converted;
  if (!CreateConverter(text)->convert(value, converted)) {
    VLOGW("can't convert value:%s with %s", value.asString().c_str(), text.c_str());
    return false;
  }
  out = converted;
  return true;
}

}  // namespace

// The value is rebuilt from its text, so a matcher does not see the original type; number matchers
// have to read their number back out of the text.
bool IsItemMatchKey(const std::string& matcherText, const std::string& valueText) {
  try {
    return CreateMatcher(matcherText)->match(Value(valueText));
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return false;
}

bool FindResIdByPropName(const PropTransTable& table, const std::string& propName, std::string& resId) {
  auto it = table.find(propName);
  if (it == table.end()) {
    VLOGW("can't find key for prop_name:%s", propName.c_str());
    return false;
  }
  // The table maps a property name to a pair: the resource id first, then the rows that are
  // matched by value.
  resId = it->second.first;
  return true;
}

bool GetResIdByPropName(const ProtoTrans& trans, const std::string& propName, std::string& resId) {
  return FindResIdByPropName(trans.korvex2velk, propName, resId);
}

bool FindTransDescByKeys(const ResTransTable& table, const std::string& key, const Value& value, std::string& desc) {
  auto it = table.find(key);
  if (it == table.end()) {
    VLOGW("can't find key for %s", key.c_str());
    return false;
  }
  const TransItem* item = FirstMatch(it->second, value);
  if (item == nullptr) {
    VLOGW("can't find matcher for %s:%s", key.c_str(), value.asString().c_str());
    return false;
  }
  desc = item->desc;
  return true;
}

bool FindTransDescByPropNameAndValue(const PropTransTable& table, const std::string& propName, const Value& value,
                                     std::string& resId, std::string& converterText) {
  auto it = table.find(propName);
  if (it == table.end()) {
    VLOGW("can't find key for prop_name:%s", propName.c_str());
    return false;
  }
  // Written before the value is matched, so `resId` is already set when no row accepts the value
  // and the call returns false.
  resId = it->second.first;
  const TransItem* item = FirstMatch(it->second.second, value);
  if (item == nullptr) {
    VLOGW("can't find matcher for prop_name:%s, prop_value:%s", propName.c_str(), value.asString().c_str());
    return false;
  }
  converterText = item->desc;
  return true;
}

// The desc has three parts split at ";": "p; power ;*.i" gives the kind kTransProperty, the target
// "power" and the converter "*.i". Any other number of parts is refused.
bool ConvertValueToKorvexByTransDesc(const std::string& desc, const Value& value, int& kind, std::string& target,
                                     Value& out) {
  std::vector<std::string> parts;
  if (strutil::Split(desc, ";", parts) != 3) {
    VLOGW("can't parse tran_desc: %s", desc.c_str());
    return false;
  }
  for (std::string& p : parts) p = strutil::Strip(p);
  static const struct {
    const char* letter;
    int kind;
  } kKinds[] = {{"p", kTransProperty}, {"e", kTransEvent}, {"l", kTransLog}, {"n", kTransNone}};
  // Zero means that no letter matched, so no kind in the table above may have the value 0.
  int found = 0;
  for (const auto& k : kKinds) {
    if (parts[0] == k.letter) found = k.kind;
  }
  if (found == 0) {
    VLOGW("can't parse type: %s", parts[0].c_str());
    return false;
  }
  // Kind and target are handed out before the conversion runs, and keep these values even if it
  // fails.
  kind = found;
  target = parts[1];
  try {
    return Convert(parts[2], value, out);
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
  return false;
}

// An entry of kind kTransNone still counts as success here; the caller has to look at `kind`.
bool TranslateResIdAndValueToKorvex(const ResTransTable& table, const std::string& resId, const Value& value, int& kind,
                                    std::string& target, Value& out) {
  std::string desc;
  return FindTransDescByKeys(table, resId, value, desc) &&
         ConvertValueToKorvexByTransDesc(desc, value, kind, target, out);
}

bool TranslateResIdAndValueToKorvexProp(const ResTransTable& table, const std::string& resId, const Value& value,
                                        std::string& target, Value& out) {
  std::string desc;
  int kind = 0;
  if (!FindTransDescByKeys(table, resId, value, desc)) return false;
  if (!ConvertValueToKorvexByTransDesc(desc, value, kind, target, out)) return false;
  // The kind is not handed out, so kTransNone is reported as false, although `target` and `out`
  // are filled by then.
  return kind != kTransNone;
}

bool TranslatePropNameAndValueToVelk(const PropTransTable& table, const std::string& propName, const Value& value,
                                     std::string& resId, Value& out) {
  std::string converterText;
  if (!FindTransDescByPropNameAndValue(table, propName, value, resId, converterText)) return false;
  // Convert lets the exception of an unparsable converter text through, and it has to stop here.
  try {
    return Convert(converterText, value, out);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return false;
}

}  // namespace proto_trans
}  // namespace velk
