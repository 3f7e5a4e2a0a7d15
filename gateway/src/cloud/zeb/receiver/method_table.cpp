/*
 * Connects method names with handlers through one fixed list of names and a handler list of the
 * same length, joined by index. Handlers are set by name first; dispatch then searches the names
 * from the top and calls the handler at the matching index. Both searches stop at the first match,
 * so a repeated name uses only its first row. The same list supplies the names to register at the
 * hub, whether or not a handler has been set for them.
 */
#include "cloud/zeb/receiver/method_table.h"

#include <cstring>

namespace velk {

namespace {

// The number of names must equal kEntries: more would not compile, and fewer would leave null
// pointers at the end that the comparisons below cannot take.
const char* const kMethodNames[MethodTable::kEntries] = {
    "hoVO.zb_start_provision",
    "hoVO.zb_end_provision",
    "remove_device",
    "get_device_prop",
    "get_device_prop_exp",
    "set_device_polling",
    "set_device_prop",
    "get_properties",
    "set_properties",
    "action",
    "local.reg_dev",
    "local.unreg_dev",
    "local.get_dev_list",
    "local.reg_pid",
    "local.unreg_pid",
    "local.identify_dev",
    "local.status",
    "local.time",
    "local.subscribe_all_dev",
    "local.unsubscribe_all_dev",
    "local.sync_properties",
    "get_zigbee_channel",
    "get_zigbee_version",
    "get_coordinator_info",
    "get_timezone",
    "set_timezone",
    "mqtt_subscribe",
    "mqtt_publish",
    "get_model_id",
    "disable_telnet_service",
    "get_device_list",
    "send_virtual_report",
    "get_ip_info",
    "set_ip_info",
    "get_homekit_set_alarm",
    "set_transmit_power",
    "get_transmit_power",
    "send_data_frame",
    "hoVO.subdev_ota",
    "set_subdev_downgrade",
    "hoVO.ota",
    "hoVO.get_ota_state",
    "hoVO.get_ota_progress",
    "hoVO.reboot",
    "set_soft_token",
    // Zigbee 1.2 accessory methods, passed on to the device.
    "get_prop",
    "toggle_plug",
    "toggle_ctrl_neutral",
    "toggle_light",
    "toggle_device",
    "set_curtain_level",
    "get_prop_plug",
    "get_prop_ctrl_neutral",
    "get_prop_sensor_ht",
    "get_device_prop",
    "set_device_prop",
    "get_device_prop_exp",
    "ctrl_device_prop",
    "set_bright",
    "set_power",
    "increase_bright",
    "decrease_bright",
    "adjust_bright",
    "adjust_ct",
    "set_ct",
    "increase_ct",
    "decrease_ct",
    "set_rgb",
    "get_rgb",
    "adjust_curtain_level",
    "toggle_smart_light",
    "set_ac",
    "get_com_cfg",
    "set_spk_vol",
    "set_door_vol",
    "set_bright_ct",
};

// Sent only by local programs to our bind address; the hub forwards them without a registration.
bool IsLocalOnly(const char* name) {
  return std::strcmp(name, "local.subscribe_all_dev") == 0 || std::strcmp(name, "local.unsubscribe_all_dev") == 0;
}

}  // namespace

// All slots start empty; dispatch treats an empty one as not handled.
MethodTable::MethodTable() : handlers_(kEntries) {}

const char* MethodTable::name(size_t index) { return index < kEntries ? kMethodNames[index] : nullptr; }

// Returns false and stores nothing when the name is not in the table. Setting a name again
// replaces its earlier handler.
bool MethodTable::setHandler(const std::string& name, Handler handler) {
  for (size_t i = 0; i < kEntries; ++i) {
    if (name == kMethodNames[i]) {
      handlers_[i] = std::move(handler);
      return true;
    }
  }
  return false;
}

bool MethodTable::dispatch(const std::string& method, const nlohmann::json& msg) const {
  for (size_t i = 0; i < kEntries; ++i) {
    if (method == kMethodNames[i]) {
      // False stands both for a listed name without a handler and for an unknown name; the caller
      // cannot tell them apart.
      if (!handlers_[i]) return false;
      handlers_[i](msg);
      return true;
    }
  }
  return false;
}

// Three accessory rows repeat a name of the rows above (the first row of a name is the one that
// dispatches): each name is registered with the hub once.
void MethodTable::appendRegisteredNames(std::vector<std::string>& names) const {
  for (size_t i = 0; i < kEntries; ++i) {
    const char* n = kMethodNames[i];
    bool earlier = false;
    // Looks for the same name in an earlier row. "get_device_prop" is at index 3 and again at 54,
    // so the second one is left out and the order of the rest is kept.
    for (size_t j = 0; j < i && !earlier; ++j) earlier = std::strcmp(kMethodNames[j], n) == 0;
    if (!earlier && !IsLocalOnly(n)) names.emplace_back(n);
  }
}

}  // namespace velk
