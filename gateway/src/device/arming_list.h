// The three arming lists of the gateway: for home (mode 1), away (mode 2) and sleep (mode 3), the
// security devices (door and window contacts, motion sensors) that guard the mode, each with a
// ready flag. The cloud replaces the lists; they are stored as id arrays (flags are recomputed
// from the devices' stored properties whenever the lists are applied); device reports keep the
// flags current; a mode may be entered only when every device of its list is ready.
//
// The device manager owns one object and feeds it: `loadArmingDevList` after its devices are
// loaded, the report feeds after each upload, `erase` and `updateArmingDevListToDatabase` when a
// device is removed, `clear` when every device is cleaned. Everything runs on the loop thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/basic_device.h"
#include "storage/database_access_interface.h"

namespace velk {

class ArmingLists {
 public:
  enum Mode { kModeHome = 1, kModeAway = 2, kModeSleep = 3 };
  // Id (Zigbee did, or cloud did of a Zigbee 3.0 device) to ready flag, in id order.
  using List = std::map<std::string, bool>;
  // Every registered device, in Zigbee did order.
  using DeviceWalk = std::function<std::vector<std::shared_ptr<BasicDevice>>()>;
  // The property store; empty when there is none.
  using StoreGetter = std::function<std::shared_ptr<DatabaseAccessInterface>()>;

  static constexpr const char* kHomeKey = "home_dev_list";
  static constexpr const char* kAwayKey = "away_dev_list";
  static constexpr const char* kSleepKey = "sleep_dev_list";

  ArmingLists(DeviceWalk devices, StoreGetter store) : devices_(std::move(devices)), store_(std::move(store)) {}

  // Replaces the three lists; ids that name no registered security device are dropped. Stores
  // them when `save`.
  void handleSecurityDevices(const std::vector<std::string>& home, const std::vector<std::string>& away,
                             const std::vector<std::string>& sleep, bool save);
  // Queues the three id arrays at high priority.
  void updateArmingDevListToDatabase();
  // Reads the stored lists and applies them without storing.
  void loadArmingDevList();
  // 1 when every device of the mode's list is ready (an empty list, or a mode other than 1 to 3,
  // gives 1), else 0.
  int getArmingModeState(int mode) const;
  // Sets the flag of `id` in every list that holds it; other ids are ignored.
  void updateArmingState(const std::string& id, bool state);

  // Report feeds. Zigbee 1.2 contacts and motion sensors: "open"/"motion" clear, "close"/
  // "no_motion" set.
  void updateArmingByZ12Event(const std::string& did, const std::string& model, const std::string& event);
  // Zigbee 3.0 motion sensors: event siid 2 or 4, eiid 1 clears.
  void updateArmingByZ30Event(const std::string& cloudDid, const std::string& model, int siid, int eiid);
  // Zigbee 3.0 contacts: property 2.1 (a boolean) is the flag; motion sensors: property 6.1 of
  // 60 sets it.
  void updateArmingByZ30Props(const std::string& cloudDid, const std::string& model, int siid, int piid,
                              const nlohmann::json& value);

  // Drops a removed device's id from the three lists (the caller then stores them).
  void erase(const std::string& id);
  // Empties the three lists (nothing stored).
  void clear();

  const List& list(int mode) const;

 private:
  void fill(const std::vector<std::string>& ids, const std::vector<std::shared_ptr<BasicDevice>>& devices, List& out);

  DeviceWalk devices_;
  StoreGetter store_;
  List home_;
  List away_;
  List sleep_;
};

}  // namespace velk
