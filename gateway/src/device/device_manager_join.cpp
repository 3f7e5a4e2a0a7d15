// The device manager's side of a device's life: the join window and its indicator words, join
// announcements turned into devices (Zigbee 1.2 at once, Zigbee 3.0 after authentication),
// removals on request, leaves, and the wipe of the whole list.
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "components/base/logger.h"
#include "device/device_factory.h"
#include "device/device_ids.h"
#include "device/device_manager.h"
#include "device/z12_device.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr uint8_t kJoinStorePriorityHigh = 0;
constexpr unsigned kBackupDelaySeconds = 2;
constexpr unsigned kOtaLeaveDelaySeconds = 6;
// Handed to ota_result_cb_ when the device being upgraded leaves or is removed.
constexpr int kOtaResultRemoved = 12;

// Keeps empty pieces, so the number of parts is the number of separators plus one: "a..b" gives
// three parts and an empty text gives one empty part. modelIdAmend and onNewDeviceJoin rely on
// that count.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

}  // namespace

void DeviceManager::loadForcedZ12Models() {
  // Cleared first, so a missing config or file leaves an empty set and not the entries of an
  // earlier load.
  forced_z12_models_.clear();
  std::shared_ptr<iConfigRead> config = wp_config_.lock();
  if (!config) return;
  // Joined without a separator, so the slash has to come from the directory or from the file name
  // constant.
  const std::string path = config->getConfigDir() + kForcedZ12ModelsFile;
  std::ifstream in(path);
  if (!in.is_open()) return;
  try {
    const json list = json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An entry that is not a string throws and ends the loading; the models inserted before it
    // stay in the set.
    for (const json& model : list) forced_z12_models_.insert(model.get<std::string>());
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void DeviceManager::sendIndicatorWord(const char* word) {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  if (!sender) return;
  sender->send({{"_to", 1}, {"method", "local.status"}, {"params", word}, {"id", sender->nextId()}}, true);
}

void DeviceManager::startDeviceJoin(int duration, int joinType, int joinMethod, const std::string& model,
                                    const std::string& mac, const std::string& installCode) {
  // Narrowed to 16 bits, so 65536 becomes 0 and -1 becomes 65535. Everything below uses the
  // narrowed value.
  const uint16_t seconds = static_cast<uint16_t>(duration);
  VLOGD("join_type:%d, join_method:%d, duration:%u, model:%s, mac:%s", joinType, joinMethod, seconds, model.c_str(),
        mac.c_str());
  join_type_ = joinType;
  join_method_ = joinMethod;
  join_model_ = model;
  join_mac_ = mac;
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (joinType == 0) {
    if (zb) zb->startZ12DeviceJoin(seconds);
  } else if (joinType == 1) {
    // The install code is used only by method 2; method 0 opens an ordinary Zigbee 3.0 join.
    if (joinMethod == 2) {
      if (zb) zb->joinWithInstallCode(installCode, seconds);
    } else if (joinMethod == 0) {
      if (zb) zb->startZ30DeviceJoin(seconds);
    }
  } else {
    VLOGW("unsupport join_type:%d", joinType);
  }
  notifyPlovixStartDevJoin(seconds);
  // Both flags describe the current window and are cleared for each new one. closeDeviceJoin
  // reports a failure only while both are false, so a flag left over from the last window would
  // silence this one.
  join_fail_notified_ = false;
  join_succeeded_ = false;
}

void DeviceManager::notifyPlovixStartDevJoin(uint16_t duration) {
  // A duration of 0 sends no word and leaves the timer as it was.
  if (duration == 0) return;
  try {
    sendIndicatorWord("scan_dev_join");
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    return;
  }
  if (!join_timer_) return;
  // Stopped before it is set again, so the countdown of an earlier window does not run on into
  // this one.
  join_timer_->disable();
  join_timer_->initialize({duration, 0}, true);
  join_timer_->enable();
}

// The order matters. The first call sets join_fail_notified_, which makes closeDeviceJoin skip
// reportDevJoinFail: a window that times out is told by the indicator word, while one closed early
// without a join is told by the report.
void DeviceManager::onJoinWindowTimeout() {
  notifyPlovixDevJoinFail();
  closeDeviceJoin();
}

void DeviceManager::notifyPlovixDevJoinFail() {
  if (join_fail_notified_) return;
  // Set before sending, so the word goes out at most once per window; startDeviceJoin clears the
  // flag.
  join_fail_notified_ = true;
  sendIndicatorWord("dev_join_fail");
}

void DeviceManager::notifyPlovixDeleteDev() { sendIndicatorWord("scan_dev_remove"); }

void DeviceManager::notifyPlovixSubDeviceClicked() { sendIndicatorWord("dev_query_connect"); }

void DeviceManager::stopDeviceJoin() { closeDeviceJoin(); }

// Without a ZbMsg it returns -1 and leaves the timer running; otherwise it returns 0. It is used
// both for a requested stop and after the timer has run out.
int DeviceManager::closeDeviceJoin() {
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  if (!zb) return -1;
  zb->stopDeviceJoin();
  if (!join_fail_notified_ && !join_succeeded_) {
    if (std::shared_ptr<ISender> sender = wp_sender_.lock()) sender->reportDevJoinFail();
  }
  // Stops the countdown of a window closed early, which would otherwise still end in
  // onJoinWindowTimeout.
  if (join_timer_) join_timer_->disable();
  return 0;
}

// Gives a short model name a version suffix. A model with three or more parts already has one and
// is returned as it is. Otherwise the number is taken from the text after the first underscore of
// the join version, or from the whole text when there is no underscore: "0.0.0_0014" gives 14.
std::string DeviceManager::modelIdAmend(const std::string& model, const std::string& joinVersion) {
  VLOGD("orig_model_id = %s,join_ver = %s", model.c_str(), joinVersion.c_str());
  if (Split(model, '.').size() >= 3) return model;
  const size_t underscore = joinVersion.find('_');
  const std::string number = underscore == std::string::npos ? joinVersion : joinVersion.substr(underscore + 1);
  // Throws std::invalid_argument when the text does not begin with a number: the announcement is
  // then given up by the message layer.
  const int n = std::stoi(number);
  // From 25 on the model keeps its name.
  if (n >= 25) return model;
  // One suffix for each ten numbers: 9 gives ".v1", 14 gives ".v2" and 24 gives ".v3". A negative
  // number is treated as the first group.
  return model + ".v" + std::to_string(n < 0 ? 1 : n / 10 + 1);
}

void DeviceManager::onNewDeviceJoin(const NewDeviceInfo& info) {
  // Ids and addresses become store keys and file names: only their strict forms may.
  if (!IsValidZigbeeDid(info.did) || !IsValidMac(info.mac)) {
    // Only the lengths are logged, so the rejected text itself does not get into the log.
    VLOGW("dropped join announcement with an invalid did of %zu bytes or mac of %zu bytes", info.did.size(),
          info.mac.size());
    return;
  }
  // Runs before anything is changed, because it can throw; an announcement given up here leaves
  // the join window and the device lists as they were.
  std::string model = modelIdAmend(info.model, info.version);
  const std::vector<std::string> parts = Split(model, '.');
  // Renames the vendor part only when there are exactly three parts: "tesko.plug.v1" becomes
  // "velk.plug.v1".
  if (parts.size() == 3 && parts[0] == "tesko") model = "velk." + parts[1] + "." + parts[2];
  std::string zigbeeVersion = info.zb_ver;
  // Looked up with the amended and renamed model, so the entries of the file must have that form,
  // suffix included.
  if (zigbeeVersion == "3.0" && forced_z12_models_.count(model)) zigbeeVersion = "1.2";
  // Closes the window on the radio directly. closeDeviceJoin would report a failed join here,
  // since join_succeeded_ is not yet set.
  if (std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock()) zb->stopDeviceJoin();
  VLOGD("\nnew device joined:\n{\n\tdid     : %s\n\tmodel   : %s\n\tmac     : %s\n\tjoin_ver: %s\n\tzgb_ver : %s\n}",
        velk::LogSafe(info.did).c_str(), velk::LogSafe(info.model).c_str(), velk::LogSafe(info.mac).c_str(),
        velk::LogSafe(info.version).c_str(), velk::LogSafe(zigbeeVersion).c_str());
  // Only the exact text "3.0" leads to authentication; any other version is handled as Zigbee 1.2.
  // On the 3.0 path the join is not reported here: onZ30DeviceBound does that later, and until
  // then the timer keeps running.
  if (zigbeeVersion == "3.0") {
    startAuthZ30Device(info.did, model, info.mac, info.version);
  } else {
    std::shared_ptr<BasicDevice> device = createAndInitZ12DeviceByModeid(model, info.did, info.mac, info.version, true);
    if (device && wp_sender_.lock()) {
      if (reports_) reports_->onDeviceJoin(info.did, model, info.mac, info.version);
      if (auto face = z12Upload(info.did)) face->onReport({{"8.0.2022", Value(info.version)}}, 0, "");
      if (join_timer_) join_timer_->disable();
      join_succeeded_ = true;
    }
  }
  updateDeviceListToDatabase();
  // Must come after startAuthZ30Device, which removes everything stored under this did and would
  // take these keys with it. The ".version" key holds the Zigbee version after the forced-model
  // rule, not the join version of the announcement.
  if (database_) {
    database_->asyncSet(info.did + ".mac", Value(info.mac), kJoinStorePriorityHigh);
    database_->asyncSet(info.did + ".model", Value(model), kJoinStorePriorityHigh);
    database_->asyncSet(info.did + ".version", Value(zigbeeVersion), kJoinStorePriorityHigh);
  }
  storeBackupFlagLater(info.did);
}

// Writes the flag after two seconds, and only if the manager, its database and the device still
// exist then.
void DeviceManager::storeBackupFlagLater(const std::string& did) {
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  runAfterSeconds(kBackupDelaySeconds, [weak, did] {
    auto self = weak.lock();
    // A device removed meanwhile must not get its file back.
    if (self && self->database_ && self->getDevice(did)) {
      self->database_->asyncSet(did + ".backup", Value("true"), kJoinStorePriorityHigh);
    }
  });
}

void DeviceManager::runAfterSeconds(unsigned seconds, std::function<void()> fn) {
  // Created on first use and then shared by all delayed calls of this manager.
  if (!delayed_) delayed_ = std::make_shared<DelayedCalls>(wp_loop_);
  delayed_->afterSeconds(seconds, std::move(fn));
}

void DeviceManager::startAuthZ30Device(const std::string& did, const std::string& model, const std::string& mac,
                                       const std::string& joinVersion) {
  // Nothing of an earlier life of the device (run data, authentication state) may survive.
  if (database_) database_->removeAll(did);
  // A failure here or in init returns before the device is entered in any list.
  std::shared_ptr<Z30Device> device = DeviceFactory::CreateZ30Device(getTypeNameByModel(model), shared_from_this());
  if (!device) {
    VLOGW("create z30 device:%s failed.", model.c_str());
    return;
  }
  if (!device->init(did, model, mac, joinVersion, true)) return;
  // Entered before start, so an authentication result finds the entries it may have to erase.
  // z30_devices_control_ is not filled yet, because its key is the cloud did, which
  // onZ30AuthResult takes from the device after success.
  devices_[did] = device;
  z30_devices_upload_[did] = device;
  device->start();
}

// Ends the authentication begun by startAuthZ30Device. Success needs the device to be still alive
// and makes it reachable by its cloud did, which is also stored. Failure undoes the join by did,
// even when the device object has already gone.
void DeviceManager::onZ30AuthResult(std::weak_ptr<BasicDevice> weakDevice, const std::string& did, bool ok) {
  std::shared_ptr<BasicDevice> device = weakDevice.lock();
  if (ok) {
    if (!device) return;
    const std::string cloudDid = device->getKorvexDid();
    z30_devices_control_[cloudDid] = device;
    if (database_) database_->asyncSet(did + ".korvex_did", Value(cloudDid), kJoinStorePriorityHigh);
    storeBackupFlagLater(did);
    return;
  }
  // The failed device is taken off the network and out of the lists and the store. No leave is
  // reported, because its join is announced only through onZ30DeviceBound.
  if (std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock()) zb->removeDevice(did);
  if (device) device->removeData(true);
  devices_.erase(did);
  z30_devices_upload_.erase(did);
  updateDeviceListToDatabase();
  if (database_) database_->asyncRemoveAll(did);
  notifyPlovixDeleteDev();
}

void DeviceManager::onZ30DeviceBound(const std::string& cloudDid, const std::string& model, const std::string& mac,
                                     const std::string& version) {
  if (!wp_sender_.lock()) return;
  // The cloud is told the cloud did here, where the Zigbee 1.2 path reports the Zigbee did.
  if (reports_) reports_->onDeviceJoin(cloudDid, model, mac, version);
  if (join_timer_) join_timer_->disable();
  // Keeps closeDeviceJoin from reporting this window as failed.
  join_succeeded_ = true;
}

// More than a question: when the did is the one being upgraded, it also ends the upgrade by
// calling the result callback with kOtaResultRemoved. It returns true even if no callback was
// waiting.
bool DeviceManager::isOtaDeviceRemoved(const std::string& did) {
  if (did != ota_device_did_) return false;
  if (ota_result_cb_) {
    // Moved out and cleared before the call, so the callback runs once and may set new callbacks
    // without having them wiped afterwards.
    std::function<void(int)> cb = std::move(ota_result_cb_);
    ota_result_cb_ = nullptr;
    ota_progress_cb_ = nullptr;
    cb(kOtaResultRemoved);
  }
  return true;
}

// id is the name the cloud knows and did is the Zigbee did, which is compared with the device
// being upgraded. For Zigbee 1.2 both are the same.
void DeviceManager::reportLeave(const std::string& id, const std::string& model, bool removedByRequest,
                                const std::string& did) {
  if (!wp_sender_.lock() || !reports_) return;
  if (!isOtaDeviceRemoved(did)) {
    reports_->onDeviceLeave(id, model, removedByRequest);
    return;
  }
  // The upgrade's end is told first; the leave follows when the cloud has taken it.
  std::shared_ptr<iDeviceReports> reports = reports_;
  // Runs six seconds later on copies of the values and a shared hold on the reports, so it does
  // not need the device, which the callers erase meanwhile.
  runAfterSeconds(kOtaLeaveDelaySeconds,
                  [reports, id, model, removedByRequest] { reports->onDeviceLeave(id, model, removedByRequest); });
}

void DeviceManager::eraseFromArmingLists(const std::string& id) {
  // Changes the lists in memory only; callers follow with storeArmingLists to have the change
  // written.
  if (arming_lists_) arming_lists_->erase(id);
}

void DeviceManager::storeArmingLists() {
  if (arming_lists_) arming_lists_->updateArmingDevListToDatabase();
}

// Works by Zigbee did and so also takes a Zigbee 3.0 device, which is why the protocol is checked
// before reporting and z30_devices_upload_ is cleaned too. An unknown did changes nothing.
void DeviceManager::removeZ12Device(const std::string& did) {
  auto it = devices_.find(did);
  if (it == devices_.end()) return;
  // Holds the device, so it stays usable after its entry in devices_ is erased.
  std::shared_ptr<BasicDevice> device = it->second;
  device->removeData(true);
  z12_devices_upload_.erase(did);
  z12_devices_control_.erase(did);
  VLOGD("remove velk_did: %s", did.c_str());
  // A Zigbee 3.0 device removed by its Zigbee did never got a cloud did: the cloud does not know it.
  if (device->getProtocolType() == kProtocolZ12) reportLeave(did, device->getModel(), true, did);
  if (std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock()) zb->removeDevice(did);
  devices_.erase(did);
  z30_devices_upload_.erase(did);
  eraseFromArmingLists(did);
  updateDeviceListToDatabase();
  storeArmingLists();
  if (database_) database_->asyncRemoveAll(did);
  notifyPlovixDeleteDev();
}

void DeviceManager::removeZ30Device(const std::string& cloudDid) {
  auto it = z30_devices_control_.find(cloudDid);
  if (it == z30_devices_control_.end()) return;
  std::shared_ptr<BasicDevice> face = it->second.lock();
  // The control list holds devices weakly. When the object has gone there is no did left to clean
  // up by, so only the indicator word is sent.
  if (!face) {
    notifyPlovixDeleteDev();
    return;
  }
  // Both are copied while the device is at hand; the steps below need them after the list entries
  // have been erased.
  const std::string did = face->getDid();
  const std::string model = face->getModel();
  z30_devices_upload_.erase(did);
  z30_devices_control_.erase(cloudDid);
  reportLeave(cloudDid, model, true, did);
  auto device = devices_.find(did);
  // The did names the store's files, so removal from the network, the lists and the store goes
  // ahead only for a well-formed one that is still in devices_.
  if (device != devices_.end() && IsValidZigbeeDid(did)) {
    std::shared_ptr<BasicDevice> held = device->second;
    if (std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock()) zb->removeDevice(did);
    held->removeData(true);
    devices_.erase(did);
    // The arming lists know a Zigbee 3.0 device by its cloud did, but a 1.2 device by its Zigbee
    // did.
    eraseFromArmingLists(cloudDid);
    updateDeviceListToDatabase();
    storeArmingLists();
    if (database_) database_->asyncRemoveAll(did);
  }
  notifyPlovixDeleteDev();
}

// Handles a device that left by itself: the leave is reported as not requested, and
// zb->removeDevice is not called, unlike in the removals on request.
void DeviceManager::onDeviceLeave(const std::string& did) {
  VLOGD("device was left:\n{\n\tdid:%s\n}", velk::LogSafe(did).c_str());
  // The did names the store's files: one that is not a Zigbee did is dropped here.
  if (!IsValidZigbeeDid(did)) {
    VLOGW("dropped leave of an invalid did of %zu bytes", did.size());
    return;
  }
  bool announce = true;
  auto it = devices_.find(did);
  std::shared_ptr<BasicDevice> device = it == devices_.end() ? nullptr : it->second;
  if (device) {
    const std::string model = device->getModel();
    const int protocol = device->getProtocolType();
    if (protocol == kProtocolZ12) {
      z12_devices_upload_.erase(did);
      z12_devices_control_.erase(did);
      eraseFromArmingLists(did);
      reportLeave(did, model, false, did);
    } else if (protocol == kProtocolZ30) {
      auto up = z30_devices_upload_.find(did);
      std::shared_ptr<Z30Device> face = up == z30_devices_upload_.end() ? nullptr : up->second.lock();
      // A device that leaves while still authenticating goes without the indicator word. With no
      // upload entry, or once authentication is over, the word is sent.
      if (face && face->isAuthenticating()) {
        VLOGD("z30 dev: %s, is not authing, don't need notify plovix play sound.", did.c_str());
        announce = false;
      } else if (face) {
        VLOGD("z30 dev: %s, is auth done, notify plovix play sound.", did.c_str());
      }
      z30_devices_upload_.erase(did);
      const std::string cloudDid = device->getKorvexDid();
      z30_devices_control_.erase(cloudDid);
      eraseFromArmingLists(cloudDid);
      // A device that never got its cloud did is unknown to the cloud: nothing to report.
      if (!cloudDid.empty()) reportLeave(cloudDid, model, false, did);
    } else {
      VLOGW("unsupport device type");
    }
    device->removeData(true);
    devices_.erase(did);
  }
  // From here on the steps also run for a did that is not in devices_, so anything still stored
  // under it is removed.
  updateDeviceListToDatabase();
  storeArmingLists();
  if (database_) database_->asyncRemoveAll(did);
  if (announce) notifyPlovixDeleteDev();
}

void DeviceManager::cleanDeviceList() {
  VLOGD("start clean all device list...");
  std::shared_ptr<ZbMsg> zb = wp_zb_msg_.lock();
  // Without the radio side nothing is wiped, so the lists and the store are not emptied while the
  // network still has its devices.
  if (!zb) {
    VLOGE("zb_msg is nullptr.");
    return;
  }
  zb->cleanAllDevices();
  // The lookup lists are emptied before devices_, so they do not outlive the devices they lead to.
  // No leave is reported for the single devices.
  z12_devices_upload_.clear();
  z12_devices_control_.clear();
  z30_devices_upload_.clear();
  z30_devices_control_.clear();
  // Devices still authenticating stop their timers with their authenticator.
  devices_.clear();
  if (arming_lists_) arming_lists_->clear();
  if (database_) database_->clean();
  VLOGD("clean all device list succeed.");
}

}  // namespace velk
