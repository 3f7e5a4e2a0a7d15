// One Zigbee 1.2 device type's configuration, parsed from "devices/<type>.conf": its properties
// (kind, default, read at start-up or not), its power behaviour and the three translation tables
// between the device's resources and the cloud's properties and events.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/proto_trans.h"
#include "components/base/value.h"

namespace velk {

using proto_trans::ProtoTrans;
using proto_trans::TransItem;

enum Z12WorkMode { kWorkModeUnknown = -1, kAlwayWake = 0, kHalfSleep = 1, kAlmostSleep = 2, kAlwaySleep = 3 };
enum Z12PropKind { kPropUnknown = -1, kPropConfig = 0, kPropStatus = 1, kPropInfo = 2 };

struct PropInfo {
  int type = kPropUnknown;
  Value defaultValue;
  bool sync = true;
};

class iZ12DeviceConfigRead {
 public:
  virtual ~iZ12DeviceConfigRead() = default;
  virtual std::string getType() = 0;
  virtual int getWorkMode() = 0;
  virtual std::vector<std::string> getPropNames() = 0;
  virtual bool getPropInfo(const std::string& name, PropInfo& out) = 0;
  virtual bool translateResIdAndValueToKorvex(const std::string& resId, const Value& value, int& kind,
                                              std::string& target, Value& outValue) = 0;
  virtual bool translatePropNameAndValueToVelk(const std::string& propName, const Value& value, std::string& resId,
                                               Value& outValue) = 0;
  virtual bool getResIdByPropName(const std::string& propName, std::string& resId) = 0;
  virtual bool translateResIdAndValueToKorvexProp(const std::string& resId, const Value& value, std::string& target,
                                                  Value& outValue) = 0;
};

class Z12DeviceConfig : public iZ12DeviceConfigRead {
 public:
  std::string getType() override { return type_; }
  int getWorkMode() override { return workMode_; }
  std::vector<std::string> getPropNames() override;
  bool getPropInfo(const std::string& name, PropInfo& out) override;
  bool translateResIdAndValueToKorvex(const std::string& resId, const Value& value, int& kind, std::string& target,
                                      Value& outValue) override;
  bool translatePropNameAndValueToVelk(const std::string& propName, const Value& value, std::string& resId,
                                       Value& outValue) override;
  bool getResIdByPropName(const std::string& propName, std::string& resId) override;
  bool translateResIdAndValueToKorvexProp(const std::string& resId, const Value& value, std::string& target,
                                          Value& outValue) override;

  // Fills a freshly made object; false when a required key is missing or of the wrong type.
  bool fromJson(const nlohmann::json& j);
  // The object in the file's shape (diagnostics).
  void toJson(nlohmann::json& out) const;

  const ProtoTrans& protoTrans() const { return protoTrans_; }

 private:
  bool propsFromJson(const nlohmann::json& props);
  bool protoTransFromJson(const nlohmann::json& pt);

  std::string type_;
  int workMode_ = kWorkModeUnknown;
  std::map<std::string, PropInfo> props_;
  ProtoTrans protoTrans_;
};

}  // namespace velk
