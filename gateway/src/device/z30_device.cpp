/*
 * Binds a device to its cloud did through an Authenticator and carries reports and requests
 * between the device's spec messages and the device manager. start() loads the saved status and
 * has startAuth() run on the loop; onResult() ends the binding and tells the manager. Reports that
 * come before that wait in pendingReports_ and are replayed after success. Requests go out through
 * zbMsg_ and are answered under the cloud did, korvexDid_. Callbacks hold weak pointers, so they
 * do nothing once the device is gone.
 */
#include "device/z30_device.h"

#include <exception>
#include <stdexcept>

#include "components/base/clock.h"
#include "components/base/logger.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr const char* kFirmwareKey = "1.4";
constexpr const char* kResKorvexDid = "8.0.2086";
constexpr const char* kResRandomCode = "8.0.2087";
constexpr const char* kResConfirm = "8.0.2088";
// Answers every request that fails or comes back without a reply, whatever code the message layer
// gave.
constexpr int kTimeoutCode = -5033;

int64_t Z30NowSeconds() { return static_cast<int64_t>(Clock::get().wallTime().tv_sec); }

// Replaces invalid UTF-8 bytes, where a plain dump() would throw.
std::string CompactJson(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Z30Device::~Z30Device() {
  if (authenticator_) authenticator_->stop();
}

// Splits at the first dot: "2.1" gives {2, 1}. A key without a dot, or with a part that is no
// number or too large, gives {0, 0}. Text after a leading number is ignored, so "8.0.2086" gives
// {8, 0}.
std::pair<int, int> Z30Device::parsePropKey(const std::string& key) {
  const size_t dot = key.find('.');
  if (dot == std::string::npos) return {0, 0};
  try {
    return {std::stoi(key.substr(0, dot)), std::stoi(key.substr(dot + 1))};
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return {0, 0};
}

std::string Z30Device::makePropKey(int siid, int piid) { return std::to_string(siid) + "." + std::to_string(piid); }

bool Z30Device::init(const std::string& did, const std::string& model, const std::string& mac,
                     const std::string& version, bool isNewJoin) {
  if (!BasicDevice::init(did, model, mac, version, isNewJoin)) return false;
  // A version that changes the stored one already saves the run data inside updateProperty(); the
  // save below happens in any case, also for an empty version.
  if (!version.empty()) updateProperty(kFirmwareKey, Value(version), false);
  saveRunData(true);
  return true;
}

bool Z30Device::updateProperty(const std::string& name, const Value& value, bool flag) {
  const bool changed = BasicDevice::updateProperty(name, value, flag);
  // Only a new firmware version saves the run data here; other properties change too often or not,
  // but never trigger it from this method.
  if (changed && name == kFirmwareKey) saveRunData(false);
  return changed;
}

bool Z30Device::start() {
  std::shared_ptr<iDeviceManager> manager = getDeviceManager();
  if (std::shared_ptr<DatabaseAccessInterface> db = manager->getDatabase()) {
    // The key is the one setAuthStatus() writes. An empty entry leaves authStatus_ as it was.
    const std::string stored = db->get(did_ + ".auth_status").asString();
    if (!stored.empty()) authStatus_ = stored;
  }
  // The authenticator gets only a weak pointer, since the device owns it and a strong one would
  // keep both alive forever. shared_from_this() needs the device to be held by a shared_ptr
  // already.
  std::weak_ptr<iDeviceAdapter> self = std::static_pointer_cast<Z30Device>(shared_from_this());
  // On a repeated start() the earlier authenticator is stopped before its replacement takes over.
  if (authenticator_) authenticator_->stop();
  authenticator_ = std::make_shared<Authenticator>(self, manager->getSender());
  authenticator_->initialize();
  if (std::shared_ptr<event_cpp::Loop> loop = manager->getLoop()) {
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    loop->runInLoop([weak] {
      if (auto device = std::static_pointer_cast<Z30Device>(weak.lock())) device->startAuth();
    });
  }
  return true;
}

void Z30Device::startAuth() {
  VLOGD("device:%s-%s auth status = %s", model_.c_str(), did_.c_str(), authStatus_.c_str());
  if (!authenticator_) return;
  // Maps the saved status to the step to resume at. A step that was waiting for an answer goes
  // back to the one before it: "ReadingDid" resumes at "Undo", "WaitingConfirm" at "GotDid". Even
  // "GotConfirm" goes back to "GotDid", while "Binding" is simply repeated.
  static const std::map<std::string, std::string> kResumeAt = {
      {"Undo", "Undo"},         {"ReadingDid", "Undo"},       {"GotDid", "GotDid"},
      {"RequestingRandomCode", "GotDid"},                     {"WaitingConfirm", "GotDid"},
      {"GotConfirm", "GotDid"}, {"Binding", "Binding"},
  };
  auto it = kResumeAt.find(authStatus_);
  if (it != kResumeAt.end()) {
    authenticator_->start(it->second);
    return;
  }
  // "AuthDone" and "AuthFailed" are the known end states. Any other status missing from the table
  // is logged and then treated like them, so a new status needs a row above or its authentication
  // stops here.
  if (authStatus_ != "AuthDone" && authStatus_ != "AuthFailed") VLOGW("Can not find status:%s", authStatus_.c_str());
  authenticator_->stop();
  authenticator_.reset();
}

void Z30Device::dropAuthenticator() {
  if (!authenticator_) return;
  authenticator_->stop();
  // The move leaves authenticator_ null at once, so from here on setAuthStatus() no longer writes
  // to the database and late answers find no authenticator.
  std::shared_ptr<Authenticator> held = std::move(authenticator_);
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  // Destroyed on the loop after the callback that is running inside it has returned.
  if (loop) loop->runInLoop([held] {});
}

void Z30Device::dumpDeviceInfo(json& out) {
  BasicDevice::dumpDeviceInfo(out);
  out["korvex_did"] = korvexDid_;
  out["rssi"] = rssi_;
  out["keepalive_diff"] = Z30NowSeconds() - lastKeepalive_;
}

void Z30Device::onReport(const json& specList, int rssi) {
  rssi_ = rssi;
  if (specList.is_array()) {
    for (const json& element : specList) {
      // Caught per element, so a malformed entry is logged and the ones after it are still
      // handled.
      try {
        if (korvexDid_.empty() && authStatus_ != "AuthDone") {
          VLOGD("received z30 %s message that during authentication.", model_.c_str());
        }
        const int siid = element.at("siid").get<int>();
        if (element.contains("piid")) {
          const int piid = element.at("piid").get<int>();
          handlePropReport(siid, piid, element.at("value"));
          // This notice does not depend on handlePropReport(): it goes out even when the report
          // was held back or its value did not change.
          if (siid == 1 && piid == 2) {
            if (auto manager = deviceManager_.lock()) manager->notifyPlovixSubDeviceClicked();
          }
        } else if (element.contains("eiid")) {
          const int eiid = element.at("eiid").get<int>();
          auto args = element.find("arguments");
          // Without "arguments" the event gets a null JSON value; it is still reported, but
          // updates no property.
          handleEventReport(siid, eiid, args != element.end() ? *args : json());
        }
      } catch (const std::exception& e) {
        VLOGW("exception: %s", e.what());
      }
    }
  } else {
    VLOGW("exception: %s", "zeb_spec is not an array");
  }
  // Keep-alives need the cloud did: none leaves while the device is authenticating.
  const int64_t now = Z30NowSeconds();
  // Checked only when a report arrives, so a silent device sends no keep-alive from here. The time
  // is noted only when one is sent.
  if (!isAuthenticating() && now - lastKeepalive_ > kKeepaliveSeconds) {
    sendKeepalive();
    lastKeepalive_ = now;
  }
}

// Keeps a report for replayPendingReports(). `number` is the eiid of an event or the piid of a
// property, as `isEvent` tells. At the limit the new report is dropped and the older ones stay.
void Z30Device::holdBack(bool isEvent, int siid, int number, const json& value) {
  if (pendingReports_.size() >= kPendingLimit) {
    VLOGW("queue is full!!!");
    return;
  }
  pendingReports_.push_back({isEvent, value, number, siid});
}

bool Z30Device::handlePropReport(int siid, int piid, const json& value) {
  // Held back until bound, and while held-back reports are still waiting to be replayed, so the
  // cloud sees them in the order they came.
  if (isAuthenticating() || !pendingReports_.empty()) {
    holdBack(false, siid, piid, value);
    // False here means "not stored yet", not "same value".
    return false;
  }
  Value v;
  v.set(value);
  const bool changed = updateProperty(makePropKey(siid, piid), v, false);
  // Unchanged values are not sent to the cloud, except property 1.4, the firmware version
  // (kFirmwareKey), which is reported each time.
  if (changed || (siid == 1 && piid == 4)) reportProps(siid, piid, value);
  return changed;
}

void Z30Device::handleEventReport(int siid, int eiid, const json& arguments) {
  if (isAuthenticating() || !pendingReports_.empty()) {
    holdBack(true, siid, eiid, arguments);
    return;
  }
  // The event goes up first and once; its arguments then only refresh the stored properties,
  // without property reports of their own.
  reportEvent(siid, eiid, arguments);
  if (!arguments.is_array()) return;
  // One try around the whole loop: a bad argument ends the updates, and those made before it stay.
  try {
    for (const json& element : arguments) {
      Value v;
      v.set(element.at("value"));
      updateProperty(makePropKey(siid, element.at("piid").get<int>()), v, false);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void Z30Device::replayPendingReports() {
  if (pendingReports_.empty()) return;
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (!loop) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  loop->runInLoop([weak] {
    auto device = std::static_pointer_cast<Z30Device>(weak.lock());
    if (!device) return;
    std::deque<PendingReport> queue;
    // The queue is emptied before the replay because both handlers hold a report back while
    // pendingReports_ is not empty; without the swap each one would just be queued again. Should
    // the device be authenticating once more, they return to the queue in the same order.
    queue.swap(device->pendingReports_);
    for (const PendingReport& r : queue) {
      if (r.isEvent) {
        device->handleEventReport(r.siid, r.number, r.value);
      } else {
        device->handlePropReport(r.siid, r.number, r.value);
      }
    }
  });
}

void Z30Device::onSpecialResource(const std::string& resName, const std::string& value) {
  // Only the confirm resource matters here; it is ignored once the authenticator is gone.
  if (resName == kResConfirm && authenticator_) authenticator_->onConfirm(value);
}

void Z30Device::onSdkConnected() {
  if (authenticator_) authenticator_->onLinkUp();
}

void Z30Device::onCloudConnected() {
  if (authenticator_) authenticator_->onLinkUp();
}

// The 0 returned says nothing about the outcome; the value travels through respondGet(). A stored
// value answers at once unless `direct` is set, which asks the device itself.
int Z30Device::getPropRequest(int requestId, int siid, int piid, bool direct) {
  Value stored;
  if (!direct && getProperty(makePropKey(siid, piid), stored)) {
    respondGet(requestId, siid, piid, 0, stored.toJson());
    return 0;
  }
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) return 0;
  // The braces build an array with one object: siid 2 and piid 1 give [{"piid":1,"siid":2}].
  const json spec = json::array({{{"siid", siid}, {"piid", piid}}});
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  zb->specRead(
      did_, CompactJson(spec),
      [weak, requestId, siid, piid](int code, const json* reply) {
        if (auto device = std::static_pointer_cast<Z30Device>(weak.lock())) {
          device->handleRequestRsp(RequestKind::kGet, requestId, siid, piid, code, reply);
        }
      },
      kSpecTimeoutSeconds);
  return 0;
}

// Leaves the stored property as it is: neither this method nor its reply handler updates it, so
// the new value is stored when the device reports it.
int Z30Device::setPropRequest(int requestId, int siid, int piid, const json& value) {
  try {
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) return 0;
    const json spec = json::array({{{"siid", siid}, {"piid", piid}, {"value", value}}});
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    zb->specWrite(
        did_, spec.dump(),
        [weak, requestId, siid, piid](int code, const json* reply) {
          if (auto device = std::static_pointer_cast<Z30Device>(weak.lock())) {
            device->handleRequestRsp(RequestKind::kSet, requestId, siid, piid, code, reply);
          }
        },
        kSpecTimeoutSeconds);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return 0;
}

int Z30Device::doActionRequest(int requestId, int siid, int aiid, const json& in) {
  try {
    std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
    if (!zb) return 0;
    // An action is a single object, not an array, and goes out by specWrite() like a property
    // write. The reply handler therefore tells the two apart by RequestKind, not by "cmd".
    const json spec = {{"siid", siid}, {"aiid", aiid}, {"in", in}};
    std::weak_ptr<BasicDevice> weak = shared_from_this();
    zb->specWrite(
        did_, spec.dump(),
        [weak, requestId, siid, aiid](int code, const json* reply) {
          if (auto device = std::static_pointer_cast<Z30Device>(weak.lock())) {
            device->handleRequestRsp(RequestKind::kAction, requestId, siid, aiid, code, reply);
          }
        },
        kSpecTimeoutSeconds);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return 0;
}

void Z30Device::handleRequestRsp(RequestKind kind, int requestId, int siid, int number, int code, const json* reply) {
  if (code != 0 || reply == nullptr) {
    switch (kind) {
      case RequestKind::kGet: respondGet(requestId, siid, number, kTimeoutCode, json()); break;
      case RequestKind::kSet: respondSet(requestId, siid, number, kTimeoutCode); break;
      case RequestKind::kAction: respondAction(requestId, siid, number, kTimeoutCode, json()); break;
    }
    return;
  }
  try {
    const std::string cmd = reply->at("cmd").get<std::string>();
    if (cmd != "read_rsp" && cmd != "write_rsp") return;
    // Each element gets its own answer, all under the same request id.
    for (const json& element : reply->at("zeb_spec")) {
      auto s = element.find("siid");
      // Overwrites the parameter, so an element without "siid" takes that of the element before
      // it, or the request's own if there was none.
      if (s != element.end()) siid = s->get<int>();
      const int elementCode = element.at("code").get<int>();
      switch (kind) {
        case RequestKind::kGet: {
          auto v = element.find("value");
          respondGet(requestId, siid, element.at("piid").get<int>(), elementCode, v != element.end() ? *v : json());
          break;
        }
        case RequestKind::kSet:
          respondSet(requestId, siid, element.at("piid").get<int>(), elementCode);
          break;
        case RequestKind::kAction: {
          auto out = element.find("out");
          // Answers with the aiid of the request, where gets and sets take the piid from the
          // element.
          respondAction(requestId, siid, number, elementCode, out != element.end() ? *out : json());
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void Z30Device::respondGet(int requestId, int siid, int piid, int code, const json& value) {
  if (auto m = deviceManager_.lock()) m->respondZ30GetProp(requestId, korvexDid_, siid, piid, code, value);
}

void Z30Device::respondSet(int requestId, int siid, int piid, int code) {
  if (auto m = deviceManager_.lock()) m->respondZ30SetProp(requestId, korvexDid_, siid, piid, code);
}

void Z30Device::respondAction(int requestId, int siid, int aiid, int code, const json& out) {
  if (auto m = deviceManager_.lock()) m->respondZ30Action(requestId, korvexDid_, siid, aiid, code, out);
}

void Z30Device::reportEvent(int siid, int eiid, const json& arguments) {
  if (auto m = deviceManager_.lock()) m->reportZ30Event(korvexDid_, model_, siid, eiid, arguments);
}

void Z30Device::reportProps(int siid, int piid, const json& value) {
  if (auto m = deviceManager_.lock()) m->reportZ30Props(korvexDid_, model_, siid, piid, value);
}

void Z30Device::sendKeepalive() {
  if (auto m = deviceManager_.lock()) m->reportZ30Keepalive(korvexDid_, rssi_, mac_);
}

void Z30Device::setAuthStatus(const std::string& name) {
  // Memory is updated in every case, the database only while an authenticator is held. A status
  // set after onResult() or dropAuthenticator() has let go of it is therefore not found by the
  // next start().
  authStatus_ = name;
  // A dropped authenticator's last steps must not write back what a removal just cleared.
  if (!authenticator_) return;
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  if (!manager) return;
  if (std::shared_ptr<DatabaseAccessInterface> db = manager->getDatabase()) db->set(did_ + ".auth_status", Value(name));
}

bool Z30Device::isSdkConnected() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  return manager && manager->isSdkConnected();
}

bool Z30Device::isCloudConnected() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  return manager && manager->isCloudConnected();
}

void Z30Device::requestKorvexDid() {
  std::shared_ptr<ZbMsg> zb = zbMsg_.lock();
  if (!zb) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  zb->read(
      did_, kResKorvexDid,
      [weak](int code, const json* reply) {
        if (auto device = std::static_pointer_cast<Z30Device>(weak.lock())) {
          device->handleGetKorvexDidResponse(code, reply);
        }
      },
      kDidReadTimeoutSeconds);
}

void Z30Device::handleGetKorvexDidResponse(int code, const json* reply) {
  // Stays empty on any failure; that is how the authenticator learns that the read gave no did.
  std::string did;
  if (code != 0 || reply == nullptr) {
    VLOGW("Errorcode = (%d)%s,change auth status to undo.", code, code == 1 ? "Timeout" : "Unknowd error code");
  } else {
    try {
      for (const json& element : reply->at("results")) {
        auto err = element.find("error_code");
        // A result without "error_code" counts as good; one with a nonzero code is skipped and the
        // search goes on.
        if (err != element.end() && err->get<int>() != 0) continue;
        if (element.at("res_name").get<std::string>() != kResKorvexDid) continue;
        const std::string hex = element.at("value").get<std::string>();
        size_t used = 0;
        // The device gives the did in hexadecimal and the cloud side uses decimal text: "1a2b"
        // becomes "6699". A value beyond 64 bits makes stoull throw and ends in the catch below.
        const unsigned long long number = std::stoull(hex, &used, 16);
        // stoull stops quietly at the first bad character; for "12g4" it reads 2 of 4, so the
        // lengths differ and the text is refused. Zero is refused as well.
        if (used != hex.size() || number == 0) throw std::invalid_argument("cloud did is not a hexadecimal number");
        did = std::to_string(number);
      }
    } catch (const std::exception& e) {
      VLOGW("Exception:%s", e.what());
    }
  }
  // The authenticator may have been dropped while the read was under way.
  if (authenticator_) authenticator_->onGotDid(did);
}

void Z30Device::onGotKorvexDid(const std::string& did, bool ok) {
  setKorvexDid(did);
  // Dropped before the manager hears of the failure, so that if the manager removes the device, no
  // late status is written back to the database.
  if (!ok) dropAuthenticator();
  if (auto manager = deviceManager_.lock()) {
    manager->onZ30AuthResult(std::weak_ptr<BasicDevice>(shared_from_this()), did_, ok);
  }
}

void Z30Device::onRandomcode(const std::string& code) {
  if (code.empty()) {
    VLOGW("request random code failed!!!");
    return;
  }
  // The write has no completion callback; the confirmation comes in as a resource of its own
  // through onSpecialResource().
  if (std::shared_ptr<ZbMsg> zb = zbMsg_.lock()) zb->write(did_, kResRandomCode, code);
}

void Z30Device::onResult(bool ok) {
  VLOGD("Device auth %s,velk_did:%s,model:%s", ok ? "succeed" : "failed", did_.c_str(), model_.c_str());
  // A second result finds no authenticator and changes nothing, so the manager is told at most
  // once per authenticator.
  if (!authenticator_) return;
  authenticator_->stop();
  std::shared_ptr<Authenticator> held = std::move(authenticator_);
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  if (!loop) return;
  std::weak_ptr<BasicDevice> weak = shared_from_this();
  // Capturing `held` keeps the authenticator alive until this task is done, since onResult() may
  // be running inside one of its callbacks. The device is held weakly and may be gone by then.
  loop->runInLoop([held, ok, weak] {
    auto device = std::static_pointer_cast<Z30Device>(weak.lock());
    if (!device) return;
    std::shared_ptr<iDeviceManager> m = device->deviceManager_.lock();
    if (!m) return;
    if (ok) {
      Value version;
      const std::string text = device->getProperty(kFirmwareKey, version) ? version.asString() : "";
      // The manager learns of the binding before the held-back reports are replayed, so they
      // follow it. Without a stored firmware version the text is empty.
      m->onZ30DeviceBound(device->korvexDid_, device->model_, device->mac_, text);
      device->replayPendingReports();
    } else if (!device->korvexDid_.empty()) {
      m->removeZ30Device(device->korvexDid_);
    } else {
      m->removeZ12Device(device->did_);
    }
  });
}

// Gives null without a manager or loop. The timer belongs to the caller, which has to release it.
event_cpp::TimerEvent* Z30Device::newTimerEvent() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  std::shared_ptr<event_cpp::Loop> loop = manager ? manager->getLoop() : nullptr;
  return loop ? loop->newTimerEvent() : nullptr;
}

}  // namespace velk
