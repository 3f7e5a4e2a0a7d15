/*
 * Holds a sub-device's identity and properties and mirrors the properties to the database as one
 * JSON record. init has to run first, because the record's key is built from the did it sets.
 * Later changes go through updateProperty, which saves the whole record whenever a value differs.
 * The database is fetched from the manager at each use; without one, loading and saving do nothing
 * and still report success.
 */
#include "device/basic_device.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "components/base/logger.h"
#include "device/device_ids.h"

namespace velk {

using json = nlohmann::json;

BasicDevice::BasicDevice(std::weak_ptr<iDeviceManager> deviceManager) : deviceManager_(std::move(deviceManager)) {}

// Never returns null, which is why callers use the result unchecked. The shared pointer keeps the
// manager alive while the caller holds it.
std::shared_ptr<iDeviceManager> BasicDevice::getDeviceManager() {
  std::shared_ptr<iDeviceManager> manager = deviceManager_.lock();
  if (!manager) {
    // A device never outlives its manager.
    VLOGE("sp_dev is nullptr.");
    std::abort();
  }
  return manager;
}

bool BasicDevice::init(const std::string& did, const std::string& model, const std::string& mac, const std::string&,
                       bool isNewJoin) {
  // Checked before any member is set, so a refused device takes on no part of the new identity.
  // The warning gives lengths only, not the refused texts.
  if (!IsValidZigbeeDid(did) || !IsValidMac(mac)) {
    VLOGW("refused device id of %zu bytes or mac of %zu bytes", did.size(), mac.size());
    return false;
  }
  zbMsg_ = getDeviceManager()->getZbMsg();
  did_ = did;
  model_ = model;
  mac_ = mac;
  // A new join does not read a stored record; setting "alive" writes one from this object's own
  // properties.
  if (isNewJoin) {
    updateProperty("alive", Value(int64_t{1}), false);
  } else {
    loadData();
  }
  return true;
}

bool BasicDevice::loadData() {
  std::shared_ptr<DatabaseAccessInterface> db = getDeviceManager()->getDatabase();
  if (!db) return true;
  const std::string text = db->get(runDataKey()).asString();
  if (text.empty()) return true;
  // An unreadable record costs the stored properties but not the device: init goes on and
  // succeeds.
  try {
    parseRunDataFromJson(json::parse(text));
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return true;
}

// A record without "props", or with one that is not an object, gives false and leaves the property
// map untouched.
bool BasicDevice::parseRunDataFromJson(const json& in) {
  try {
    const json& props = in.at("props");
    if (!props.is_object()) throw std::invalid_argument("props is not an object");
    for (auto it = props.begin(); it != props.end(); ++it) {
      if (props_.count(it.key())) continue;  // values set before loading win
      Value v;
      v.set(it.value());
      props_.emplace(it.key(), v);
    }
    return true;
  } catch (const std::exception& e) {
    VLOGW("exception: %s", e.what());
  }
  return false;
}

void BasicDevice::dumpRunDataToJson(json& out) {
  try {
    json props = json::object();
    for (const auto& kv : props_) {
      // Caught per property, so one that fails to convert does not stop the rest; out_of_range
      // falls back to the value's text.
      try {
        props[kv.first] = kv.second.toJson();
      } catch (const std::out_of_range&) {
        props[kv.first] = kv.second.asString();
      } catch (const std::exception& e) {
        VLOGW("Exception:%s", e.what());
      }
    }
    out["props"] = props;
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

bool BasicDevice::saveRunData(bool async) {
  std::shared_ptr<DatabaseAccessInterface> db = getDeviceManager()->getDatabase();
  if (!db) return true;
  json record = json::object();
  dumpRunDataToJson(record);
  // With the replace handler, invalid UTF-8 in a property becomes a substitute character; the
  // default handler would throw and the save would be lost.
  const Value text(record.dump(-1, ' ', false, json::error_handler_t::replace));
  if (async) {
    db->asyncSet(runDataKey(), text, savePriority_);
  } else {
    db->set(runDataKey(), text);
  }
  return true;
}

bool BasicDevice::updateProperty(const std::string& name, const Value& value, bool) {
  try {
    auto it = props_.find(name);
    // False means nothing changed, so a repeated report causes no database write.
    if (it != props_.end() && it->second.equalTo(value)) return false;
    props_[name] = value;
    saveRunData(name != "alive");
  } catch (const std::exception& e) {
    VLOGW("Exception :%s", e.what());
  }
  return true;
}

void BasicDevice::setAlive(bool alive) {
  alive_ = alive;
  updateProperty("alive", Value(int64_t{alive ? 1 : 0}), false);
}

void BasicDevice::setSavePriority(uint8_t priority) {
  savePriority_ = priority;
  if (savePriorityApplied_) return;
  savePriorityApplied_ = true;
  if (std::shared_ptr<DatabaseAccessInterface> db = getDeviceManager()->getDatabase()) {
    // Until the first call, saves were queued at the initial priority 2, so that is the one to
    // cancel. With a new priority of 0, the write at 2 is dropped and the record queued again at
    // 0. Later calls only affect later saves.
    db->cancelAsyncSet(runDataKey(), 2);
  }
  saveRunData(true);
}

std::string BasicDevice::getDataFilename() {
  std::shared_ptr<iConfigRead> config = getDeviceManager()->getConfig().lock();
  if (!config) {
    VLOGE("sp_config is nullptr.");
    return "";
  }
  if (!IsValidMac(mac_)) return "";  // never a path from an address that is not one
  // The storage directory must end in a slash: "/data/" and mac M give "/data/devices/M.data".
  return config->getStorageDir() + "devices/" + getMac() + ".data";
}

bool BasicDevice::removeData(bool erase) {
  // Without erase the record is kept, and its current state is queued for saving.
  if (!erase) return saveRunData(true);
  const std::string file = getDataFilename();
  if (!file.empty()) ::unlink(file.c_str());
  if (std::shared_ptr<DatabaseAccessInterface> db = getDeviceManager()->getDatabase()) {
    // The priority may have changed since a write was queued, so all three are cancelled; one left
    // behind could still store the removed device's record.
    for (uint8_t priority : {2, 1, 0}) db->cancelAsyncSet(runDataKey(), priority);
  }
  return true;
}

bool BasicDevice::getProperty(const std::string& name, Value& out) {
  auto it = props_.find(name);
  // `out` keeps its value when the name is missing, so callers can preset a default.
  if (it == props_.end()) return false;
  out = it->second;
  return true;
}

void BasicDevice::dumpDeviceInfo(json& out) {
  out["velk_did"] = did_;
  out["model_id"] = model_;
  out["mac"] = mac_;
  json props = json::object();
  for (const auto& kv : props_) props[kv.first] = kv.second.asString();
  out["props_map"] = props;
}

}  // namespace velk
