/*
 * Lets callers poll gas and smoke alarms for slow "read_info" and "write_info" exchanges. A call
 * sends the request to the device and answers "waiting"; the device's answer arrives later as a
 * resource report and is kept, and a following call collects it and clears it. Zero means that no
 * answer has come, so only nonzero answers are delivered. The gas alarm limits an exchange with
 * timers, while the smoke alarm spaces its requests by time and accepts answers only while one is
 * pending.
 */
#include "device/z12_devices/acc_sensor_natgas.h"

#include <exception>

#include "contracts/hub_ids.h"
#include "contracts/isender.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kReadAnswerRes = "13.2.85";
constexpr const char* kWriteAnswerRes = "14.1.85";

// Steps a and b of both alarms' reads: the value of a stored property other than "read_info"
// ends the answer. Returns true when the answer is complete with `status`.
bool AnswerPlainName(Z12Device& device, const std::string& name, json& result, int& status) {
  Value stored;
  if (!device.getProperty(name, stored)) {
    VLOGW("getProps prop is not exist: %s", name.c_str());
    result.push_back("prop is not exist");
    status = kPropOrActionNotExist;
    return true;
  }
  // The stored lookup comes first, so "read_info" must itself exist as a stored property before it
  // can be polled.
  if (name == "read_info") return false;
  result.push_back(stored.toJson());
  status = 0;
  return true;
}

}  // namespace

// The code is 0 for "waiting" as well as "ok", so the caller has to tell them apart by the text. A
// local caller's address is added as "_to".
void SendInfoWriteAnswer(const std::shared_ptr<iDeviceManager>& manager, int from, int reqId, const char* text) {
  std::shared_ptr<ISender> sender = manager ? manager->getSender() : nullptr;
  if (!sender) return;
  json answer = {{"id", reqId}, {"code", 0}, {"result", json::array({text})}};
  if (IsLocalAddress(from)) {
    answer["_to"] = from;
    sender->send(answer, true);
  } else {
    sender->send(answer, false);
  }
}

// ---- gas ----

Z12SensorNatgasDevice::Z12SensorNatgasDevice(std::weak_ptr<iDeviceManager> manager,
                                             std::weak_ptr<Z12DeviceConfig> config)
    : Z12Device(std::move(manager), std::move(config)) {
  std::shared_ptr<iDeviceManager> m = deviceManager_.lock();
  // On expiry both the pending flag and any uncollected answer are dropped, so the next poll sends
  // a fresh request.
  readTimer_.initialize(m, kPendingSeconds, true, [this] {
    readPending_ = false;
    readResult_ = 0;
  });
  writeTimer_.initialize(m, kPendingSeconds, true, [this] {
    writePending_ = false;
    writeResult_ = 0;
  });
}

int Z12SensorNatgasDevice::getProps(int, const std::vector<std::string>& names, json& result, bool) {
  if (names.empty()) return -1;
  for (const std::string& name : names) {
    int status = 0;
    if (AnswerPlainName(*this, name, result, status)) return status;
    if (readPending_) {
      // If the device answers 5, the next poll returns 5 and ends the exchange, and the poll after
      // that starts a new read.
      if (readResult_ != 0) {
        result.push_back(readResult_);
        readTimer_.disable();
        readPending_ = false;
        readResult_ = 0;
      } else {
        result.push_back("waiting");
      }
    } else {
      // The old answer is cleared before the request goes out, so it cannot be taken for the new
      // one.
      readResult_ = 0;
      readPending_ = true;
      sendSetPropRequest("read_info", Value(int64_t(1)));
      readTimer_.restart();
      result.push_back("waiting");
    }
  }
  return 0;
}

void Z12SensorNatgasDevice::setPropRequest(int reqId, const std::string& name, const Value& value) {
  // This entry point has no caller address, so -1 stands in for it.
  setPropRequestFrom(-1, reqId, name, value);
}

void Z12SensorNatgasDevice::setPropRequestFrom(int from, int reqId, const std::string& name, const Value& value) {
  if (name != "write_info") {
    Z12Device::setPropRequest(reqId, name, value);
    return;
  }
  const char* text = "waiting";
  // A kept answer is collected as "ok" and this call's value is not sent. While a write is
  // pending, repeated calls do not send again either.
  if (writeResult_ != 0) {
    writePending_ = false;
    text = "ok";
    writeResult_ = 0;
    writeTimer_.disable();
  } else if (!writePending_) {
    writePending_ = true;
    sendSetPropRequest("write_info", value);
    writeTimer_.restart();
  }
  SendInfoWriteAnswer(deviceManager_.lock(), from, reqId, text);
  // Closes the pending request without a second answer.
  respondSetProp(reqId, did_, "write_info", -1);
}

void Z12SensorNatgasDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                  bool checkChange, const std::string&) {
  // Heartbeat reports are not taken as answers to a request; they go only to the base class.
  if (!isHeartbeat) {
    try {
      if (resId == kReadAnswerRes) {
        readResult_ = value.asInt();
      } else if (resId == kWriteAnswerRes) {
        writeResult_ = value.asInt();
        // The self-check answer raises its event at once and also stays as the write result, so
        // the next "write_info" call still gets "ok".
        if (writeResult_ == kSelfCheckAnswer) uploadEvent("self_check", json::array(), false, false);
      }
    } catch (const std::exception& e) {
      VLOGW("handleOnResIdAndValue Exception: %s", e.what());
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

// ---- smoke ----

bool Z12SensorSmokeDevice::mayRequest(int64_t now) const {
  // The spacing must be exceeded, not just reached. A clock set back gives a negative difference,
  // for example -60, which becomes huge as unsigned and allows the request instead of blocking it
  // until the clock catches up.
  return static_cast<uint64_t>(now - lastRequestTime_) > static_cast<uint64_t>(kRequestSpacingSeconds);
}

int Z12SensorSmokeDevice::getProps(int, const std::vector<std::string>& names, json& result, bool) {
  if (names.empty()) return -1;
  for (const std::string& name : names) {
    int status = 0;
    if (AnswerPlainName(*this, name, result, status)) return status;
    bool pending;
    if (readResult_ != 0) {
      result.push_back(readResult_);
      pending = false;
    } else {
      const int64_t now = accessory::NowSeconds();
      if (mayRequest(now)) {
        sendSetPropRequest("read_info", Value(int64_t(1)));
        // Reads and writes share this time, so a read just sent also holds back a write.
        lastRequestTime_ = now;
      }
      result.push_back("waiting");
      pending = true;
    }
    // Pending is set even when the spacing held the request back, so an answer to an earlier
    // request can still be accepted. Clearing the result hands each answer out once.
    readPending_ = pending;
    readResult_ = 0;
  }
  return 0;
}

void Z12SensorSmokeDevice::setPropRequest(int reqId, const std::string& name, const Value& value) {
  setPropRequestFrom(-1, reqId, name, value);
}

void Z12SensorSmokeDevice::setPropRequestFrom(int from, int reqId, const std::string& name, const Value& value) {
  if (name != "write_info") {
    Z12Device::setPropRequest(reqId, name, value);
    return;
  }
  const char* text = "waiting";
  if (writeResult_ != 0) {
    text = "ok";
    writePending_ = false;
  } else {
    const int64_t now = accessory::NowSeconds();
    if (mayRequest(now)) {
      sendSetPropRequest("write_info", value);
      lastRequestTime_ = now;
    }
    writePending_ = true;
  }
  // The answer is used up whichever branch ran, so a second call after "ok" begins a new exchange.
  writeResult_ = 0;
  SendInfoWriteAnswer(deviceManager_.lock(), from, reqId, text);
  respondSetProp(reqId, did_, "write_info", -1);
}

void Z12SensorSmokeDevice::handleOnResIdAndValue(const std::string& resId, const Value& value, bool isHeartbeat,
                                                 bool checkChange, const std::string&) {
  if (!isHeartbeat) {
    try {
      if (resId == kReadAnswerRes) {
        // An answer that arrives when no read is pending is stored as 0, which the next poll
        // treats as no answer.
        readResult_ = readPending_ ? value.asInt() : 0;
      } else if (resId == kWriteAnswerRes) {
        // The same gate applies to writes, so the self-check event below is raised only while a
        // write is pending.
        writeResult_ = writePending_ ? value.asInt() : 0;
        if (writeResult_ == kSelfCheckAnswer) uploadEvent("self_check", json::array(), false, false);
      }
    } catch (const std::exception& e) {
      VLOGW("handleOnResIdAndValue Exception: %s", e.what());
    }
  }
  Z12Device::handleOnResIdAndValue(resId, value, isHeartbeat, checkChange, "");
}

}  // namespace velk
