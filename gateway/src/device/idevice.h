// The face of every sub-device object through which the device manager creates, starts, stops,
// queries and removes it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"

namespace velk {

enum DeviceProtocol { kProtocolZ12 = 0, kProtocolZ30 = 1 };

// Calls that hand out a string or take JSON work on copies or caller-owned objects, so no caller
// holds a pointer into the device.
class iDevice {
 public:
  virtual ~iDevice() = default;
  // Z12Device fills defaults for every configured property on a new join, but otherwise only for
  // properties with nothing stored.
  virtual bool init(const std::string& did, const std::string& model, const std::string& mac,
                    const std::string& version, bool isNewJoin) = 0;
  virtual bool start() = 0;
  virtual bool stop() = 0;
  virtual bool removeData(bool erase) = 0;
  virtual void setKorvexDid(const std::string& did) = 0;
  virtual std::string getDid() = 0;
  virtual std::string getKorvexDid() = 0;
  virtual std::string getModel() = 0;
  virtual std::string getMac() = 0;
  virtual int getProtocolType() = 0;
  virtual void dumpDeviceInfo(nlohmann::json& out) = 0;
  virtual bool isAlive() = 0;
  virtual void setSavePriority(uint8_t priority) = 0;
  virtual void setAlive(bool alive) = 0;
  // In Z12Device the flag asks for the value to be passed to automation, and the result tells
  // whether the stored value changed.
  virtual bool updateProperty(const std::string& name, const Value& value, bool flag) = 0;
  virtual void dumpRunDataToJson(nlohmann::json& out) = 0;
  virtual bool parseRunDataFromJson(const nlohmann::json& in) = 0;
};

}  // namespace velk
