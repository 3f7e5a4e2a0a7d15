// What the authentication state machine of a Zigbee 3.0 device asks of the device: its identity,
// the two link flags, the Zigbee side of the exchange (did read, random code write), the outcome,
// and timer events of the device's loop.
#pragma once

#include <memory>
#include <string>

#include "components/event_cpp/loop.h"

namespace velk {

class iDeviceAdapter {
 public:
  // Persists the state name (did + ".auth_status").
  virtual void setAuthStatus(const std::string& name) = 0;
  virtual bool isSdkConnected() = 0;
  virtual bool isCloudConnected() = 0;
  virtual std::string deviceDid() = 0;
  virtual std::string deviceKorvexDid() = 0;
  virtual std::string deviceModel() = 0;
  virtual int deviceRssi() = 0;
  // Reads the cloud did from the device; the answer comes back through Authenticator::onGotDid.
  virtual void requestKorvexDid() = 0;
  // The did that was read (ok), or the end of trying (not ok: the device is removed).
  virtual void onGotKorvexDid(const std::string& did, bool ok) = 0;
  // Writes the cloud's random code to the device.
  virtual void onRandomcode(const std::string& code) = 0;
  virtual void onResult(bool ok) = 0;
  // A new timer of the device's loop, owned by the caller; null without a loop.
  virtual event_cpp::TimerEvent* newTimerEvent() = 0;

 protected:
  ~iDeviceAdapter() = default;
};

}  // namespace velk
