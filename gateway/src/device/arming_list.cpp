/*
 * Keeps a map of device id to ready flag for each of three modes and answers whether a mode's
 * devices are all ready. Lists come in from a caller or from the stored id arrays, and both ways
 * pass through fill, which matches ids to registered devices and works out the first flags. After
 * that the report feeds change flags in place through updateArmingState. Only ids are stored, so
 * flags are worked out anew after a load.
 */
#include "device/arming_list.h"

#include <cmath>
#include <exception>

#include "components/base/logger.h"
#include "device/idevice.h"

namespace velk {

using json = nlohmann::json;

namespace {

bool Contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

// The stored flag property of a device; a device that never reported it counts as ready.
bool StoredFlag(BasicDevice& device, const char* name) {
  // getProperty leaves its output alone when the name is missing, so this true is the answer for a
  // device that never reported.
  Value flag(true);
  device.getProperty(name, flag);
  return flag.asBool();
}

}  // namespace

void ArmingLists::fill(const std::vector<std::string>& ids, const std::vector<std::shared_ptr<BasicDevice>>& devices,
                       List& out) {
  for (const std::string& id : ids) {
    if (id.empty()) continue;  // an empty id would match every device without a cloud did
    for (const auto& device : devices) {
      // A first filter that accepts either id; the branches below then insist on the one that fits
      // the protocol. A Zigbee 3.0 device listed by its Zigbee did passes here and is dropped
      // there.
      if (!device || (device->getDid() != id && device->getKorvexDid() != id)) continue;
      const std::string model = device->getModel();
      if (device->getProtocolType() == kProtocolZ30) {
        // Zigbee 3.0 devices are known to the cloud by their cloud did only.
        if (device->getKorvexDid() != id) continue;
        if (Contains(model, "magnet")) {
          out.emplace(id, StoredFlag(*device, "2.1"));
        } else if (Contains(model, "motion")) {
          // No stored property is read for a motion sensor: it starts as ready and the next motion
          // event clears it.
          out.emplace(id, true);
        }
      } else {
        if (device->getDid() != id) continue;
        out.emplace(id, StoredFlag(*device, "security_state"));
      }
    }
  }
}

void ArmingLists::handleSecurityDevices(const std::vector<std::string>& home, const std::vector<std::string>& away,
                                        const std::vector<std::string>& sleep, bool save) {
  // Emptied before the try, so after an exception the old lists are gone. Saving comes last, so a
  // set that failed halfway does not overwrite the stored arrays.
  home_.clear();
  away_.clear();
  sleep_.clear();
  try {
    const std::vector<std::shared_ptr<BasicDevice>> devices =
        devices_ ? devices_() : std::vector<std::shared_ptr<BasicDevice>>();
    fill(home, devices, home_);
    fill(away, devices, away_);
    fill(sleep, devices, sleep_);
    if (save) updateArmingDevListToDatabase();
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void ArmingLists::updateArmingDevListToDatabase() {
  std::shared_ptr<DatabaseAccessInterface> store = store_ ? store_() : nullptr;
  if (!store) {
    VLOGW("database pointer is invalid");
    return;
  }
  try {
    const std::pair<const char*, const List*> rows[] = {{kHomeKey, &home_}, {kAwayKey, &away_}, {kSleepKey, &sleep_}};
    for (const auto& row : rows) {
      json ids = json::array();
      // Flags are left out: {"a": true, "b": false} is stored as ["a","b"]. An empty list is
      // written as [], which replaces an earlier array.
      for (const auto& kv : *row.second) ids.push_back(kv.first);
      store->asyncSet(row.first, Value(ids.dump()), 0);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

void ArmingLists::loadArmingDevList() {
  std::vector<std::string> lists[3];
  std::shared_ptr<DatabaseAccessInterface> store = store_ ? store_() : nullptr;
  if (store) {
    const char* keys[] = {kHomeKey, kAwayKey, kSleepKey};
    for (int i = 0; i < 3; ++i) {
      // One try per key, so a damaged array does not stop the other lists from loading. Ids read
      // before the bad entry stay: ["a", 5] still yields "a".
      try {
        const std::string text = store->get(keys[i]).asString();
        if (text.empty()) continue;
        const json ids = json::parse(text);
        for (const json& id : ids) lists[i].push_back(id.get<std::string>());
      } catch (const std::exception& e) {
        VLOGW("Exception:%s", e.what());
      }
    }
  }
  // Runs even without a store, with three empty lists. Nothing is saved, so ids dropped for lack
  // of a matching device remain in the stored arrays.
  handleSecurityDevices(lists[0], lists[1], lists[2], false);
}

const ArmingLists::List& ArmingLists::list(int mode) const {
  // Static, so the reference returned for an unknown mode stays valid after the call.
  static const List kEmpty;
  switch (mode) {
    case kModeHome:
      return home_;
    case kModeAway:
      return away_;
    case kModeSleep:
      return sleep_;
    default:
      return kEmpty;
  }
}

int ArmingLists::getArmingModeState(int mode) const {
  for (const auto& kv : list(mode)) {
    if (!kv.second) return 0;
  }
  return 1;
}

void ArmingLists::updateArmingState(const std::string& id, bool state) {
  for (List* l : {&home_, &away_, &sleep_}) {
    // Uses find because indexing the map would add the reporting device to lists it does not
    // belong to.
    auto it = l->find(id);
    if (it != l->end()) it->second = state;
  }
}

void ArmingLists::updateArmingByZ12Event(const std::string& did, const std::string& model, const std::string& event) {
  if (!Contains(model, "magnet") && !Contains(model, "motion")) return;
  if (event == "open" || event == "motion") {
    updateArmingState(did, false);
  } else if (event == "close" || event == "no_motion") {
    updateArmingState(did, true);
  }
}

void ArmingLists::updateArmingByZ30Event(const std::string& cloudDid, const std::string& model, int siid, int eiid) {
  // This feed can only clear the flag; a motion sensor becomes ready again through property 6.1 in
  // updateArmingByZ30Props.
  if (Contains(model, "motion") && (siid == 2 || siid == 4) && eiid == 1) updateArmingState(cloudDid, false);
}

void ArmingLists::updateArmingByZ30Props(const std::string& cloudDid, const std::string& model, int siid, int piid,
                                         const json& value) {
  if (Contains(model, "magnet") && siid == 2 && piid == 1) {
    if (value.is_boolean()) updateArmingState(cloudDid, value.get<bool>());
    return;
  }
  if (Contains(model, "motion") && siid == 6 && piid == 1 && value.is_number()) {
    const double v = value.get<double>();
    // The fraction is cut off, so 60.9 counts as 60 while 61 does not. Other numbers leave the
    // flag as it was.
    if (std::trunc(v) == 60.0) updateArmingState(cloudDid, true);
  }
}

void ArmingLists::erase(const std::string& id) {
  home_.erase(id);
  away_.erase(id);
  sleep_.erase(id);
}

void ArmingLists::clear() {
  home_.clear();
  away_.clear();
  sleep_.clear();
}

}  // namespace velk
