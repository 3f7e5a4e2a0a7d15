/*
 * Picks the class for a device type by a linear search of two tables that pair a type name with a
 * maker function. Each maker is a template instance that returns the concrete object as its
 * generation's base class, so one function pointer type fits a whole table. The Zigbee 1.2 path
 * needs a live manager and a loaded configuration before it searches; the 3.0 path goes on without
 * either. The objects come back constructed but not initialised: the caller still has to run
 * init() on them.
 */
#include "device/device_factory.h"

#include <vector>

#include "components/base/logger.h"
#include "device/z12_devices/acc_ctrl_dualchn.h"
#include "device/z12_devices/acc_ctrl_hvac.h"
#include "device/z12_devices/acc_ctrl_plug.h"
#include "device/z12_devices/acc_ctrl_rgb.h"
#include "device/z12_devices/acc_ctrl_vrf.h"
#include "device/z12_devices/acc_ctrl_switch.h"
#include "device/z12_devices/acc_cube.h"
#include "device/z12_devices/acc_curtain.h"
#include "device/z12_devices/acc_light.h"
#include "device/z12_devices/acc_lock.h"
#include "device/z12_devices/acc_sensor_ht.h"
#include "device/z12_devices/acc_sensor_magnet.h"
#include "device/z12_devices/acc_sensor_motion.h"
#include "device/z12_devices/acc_sensor_natgas.h"
#include "device/z12_devices/acc_sensor_vibration.h"
#include "device/z12_devices/acc_sensor_wleak.h"
#include "device/z30_devices/spec_magnet_sensor.h"
#include "device/z30_devices/spec_sence_switch_tl.h"
#include "device/z30_devices/spec_wall_switch_tl.h"

namespace velk {

namespace {

using Z12Maker = std::shared_ptr<Z12Device> (*)(std::weak_ptr<iDeviceManager>, std::weak_ptr<Z12DeviceConfig>);
using Z30Maker = std::shared_ptr<Z30Device> (*)(std::weak_ptr<iDeviceManager>, std::weak_ptr<Z12DeviceConfig>);

struct Z12Row {
  const char* type;
  Z12Maker make;
};
struct Z30Row {
  const char* type;
  Z30Maker make;
};

template <class T>
std::shared_ptr<Z12Device> MakeZ12(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig> config) {
  return std::make_shared<T>(std::move(manager), std::move(config));
}

// Accessory classes register one row each: type name and the function that makes the object.
const std::vector<Z12Row> kZ12Rows = {
    {"plug", MakeZ12<Z12PlugDevice>},
    {"ctrl_86plug", MakeZ12<Z12Ctrl86PlugDevice>},
    {"cube", MakeZ12<Z12CubeDevice>},
    {"sensor_motion", MakeZ12<Z12SensorMotionDevice>},
    {"sensor_magnet", MakeZ12<Z12SensorMagnetDevice>},
    {"sensor_natgas", MakeZ12<Z12SensorNatgasDevice>},
    {"sensor_smoke", MakeZ12<Z12SensorSmokeDevice>},
    {"sensor_ht", MakeZ12<Z12SensorHtDevice>},
    {"ctrl_lnx", MakeZ12<Z12CtrlLnxDevice>},
    {"ctrl_neutralx", MakeZ12<Z12CtrlNeutralxDevice>},
    {"light", MakeZ12<Z12LightDevice>},
    {"curtain", MakeZ12<Z12CurtainDevice>},
    {"lock", MakeZ12<Z12LockDevice>},
    {"vibration", MakeZ12<Z12SensorVibrationDevice>},
    {"sensor_wleak", MakeZ12<Z12SensorWleakDevice>},
    {"ctrl_vrv", MakeZ12<Z12CtrlVrvDevice>},
    {"ctrl_hvac", MakeZ12<Z12CtrlHvacDevice>},
    {"ctrl_dualchn", MakeZ12<Z12CtrlDualchnDevice>},
    {"ctrl_rgb", MakeZ12<Z12CtrlRgbDevice>},
};
// The configuration may be empty here, because the 3.0 path does not insist on one, so a T made
// this way can find that its lock() yields null.
template <class T>
std::shared_ptr<Z30Device> MakeTranslatedZ30(std::weak_ptr<iDeviceManager> manager,
                                             std::weak_ptr<Z12DeviceConfig> config) {
  return std::make_shared<T>(std::move(manager), std::move(config));
}

// Spec sensors take no configuration: the device speaks the cloud's model itself.
template <class T>
std::shared_ptr<Z30Device> MakeSpecZ30(std::weak_ptr<iDeviceManager> manager, std::weak_ptr<Z12DeviceConfig>) {
  // The unnamed second parameter keeps the signature equal to Z30Maker, so both kinds of maker can
  // sit in one table.
  return std::make_shared<T>(std::move(manager));
}

// Names such as "sensor_magnet" stand in both tables with different classes; the Create function
// that is called decides which one a device gets.
const std::vector<Z30Row> kZ30Rows = {
    {"z30_tesko_switch_tl", MakeTranslatedZ30<SpecTlWallSwitch>},
    {"z30_tesko_sence_switch_tl", MakeTranslatedZ30<SpecTlSenceSwitch>},
    {"sensor_magnet", MakeSpecZ30<SpecMagnetSensor>},
    {"sensor_motion", MakeSpecZ30<SpecMotionSensor>},
    {"vibration", MakeSpecZ30<SpecVibrationSensor>},
};

}  // namespace

std::shared_ptr<Z12Device> DeviceFactory::CreateZ12Device(const std::string& type,
                                                          std::weak_ptr<iDeviceManager> wp_mgr) {
  std::shared_ptr<iDeviceManager> manager = wp_mgr.lock();
  if (!manager) {
    VLOGE("sp_mgr is nullptr.");
    return nullptr;
  }
  std::shared_ptr<Z12DeviceConfig> config = manager->getZ12DeviceConfig(type);
  // A listed type is not enough: even "plug" yields null when its configuration cannot be loaded.
  if (!config) return nullptr;
  for (const Z12Row& row : kZ12Rows) {
    // The maker takes the configuration weakly, so the box's cached entry is what keeps it alive
    // after this local pointer goes.
    if (type == row.type) return row.make(wp_mgr, config);
  }
  return std::make_shared<Z12Device>(wp_mgr, config);
}

std::shared_ptr<Z30Device> DeviceFactory::CreateZ30Device(const std::string& type,
                                                          std::weak_ptr<iDeviceManager> wp_mgr) {
  // DeviceManager's type lookup gives "" for a model outside its map, so an unknown 3.0 model
  // becomes a plain device.
  if (type.empty()) return std::make_shared<Z30Device>(wp_mgr);
  std::shared_ptr<iDeviceManager> manager = wp_mgr.lock();
  std::shared_ptr<Z12DeviceConfig> config = manager ? manager->getZ12DeviceConfig(type) : nullptr;
  for (const Z30Row& row : kZ30Rows) {
    if (type == row.type) return row.make(wp_mgr, config);
  }
  return std::make_shared<Z30Device>(wp_mgr);
}

}  // namespace velk
