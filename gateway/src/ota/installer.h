// Installs a downloaded gateway firmware package. The header, every firmware entry and the
// signature are checked before anything on the device is stopped or removed; only then are the
// process guard and the BLE host stopped, the images split into their files and installed one
// after the other with the device's tools, with progress 55 ... 100 reported through InstallEvent.
// A failure is reported as (0, false); once the guard was stopped, every failure path starts it
// again. Runs on a worker thread and blocks while the tools run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ota/package.h"
#include "ota/run_after.h"
#include "ota/sign_check_config.h"

namespace velk {

class InstallEvent {
 public:
  virtual void onInstallProgress(uint8_t progress, bool ok) = 0;
  virtual ~InstallEvent() = default;
};

// Fixed device paths, below `root` ("" on the device; tests give a scratch folder).
struct OtaPaths {
  std::string root;
  std::string firmwareDir() const { return root + "/data/firmware/"; }
  std::string linuxImage() const { return firmwareDir() + "linux.bin"; }
  std::string rootFsImage() const { return firmwareDir() + "root.bin"; }
  std::string bleBootImage() const { return firmwareDir() + "bootloader.gbl"; }
  std::string bleAppImage() const { return firmwareDir() + "full.gbl"; }
  std::string zigbeeOtaDir() const { return root + "/data/silicon_zigbee_host/ota-files/"; }
  std::string zigbeeImage() const { return zigbeeOtaDir() + "ota-file-0001-655.ota"; }
  std::string linuxInfo() const { return root + "/proc/linux_fw_info"; }
  std::string rootFsInfo() const { return root + "/etc/rootfs_fw_info"; }
  std::string bleInfo() const { return root + "/data/ble_info"; }
  std::string coordinatorInfo() const { return root + "/data/zigbee/coordinator.info"; }
  std::string silentMarker() const { return root + "/data/hovo/silent_dfu"; }
  std::string otaMarker() const { return root + "/tmp/is_doing_ota"; }
  // Target file of a firmware kind.
  std::string imageOf(eFirmwareKind kind) const;
};

struct InstallerOptions {
  OtaPaths paths;
  SignCheckConfig sign;
  std::string bleScriptDir = "/bin";
  std::string bleSerial = "/dev/ttyS1";
  // Pause after stopping the guard and the BLE host.
  unsigned pauseMillis = 1000;
  // The BLE guard fires this long after installing began.
  unsigned bleGuardSeconds = 300;
  unsigned rebootDelaySeconds = 3;
  // Updates the coordinator with (image path, version); true on success.
  std::function<bool(const std::string&, int)> updateZigbee;
  // Timers of the BLE guard and the reboots (their owner outlives the installer).
  std::shared_ptr<DelayedCalls> delayed;
};

// Reads the number under `key` from a text file of "key=value" lines: the decimal digits after the
// separator that follows the key, in order (1.0.7 gives 107); 0 when no line holds the key or no
// digit follows; -1 when the file cannot be opened.
int getOldFirmwareBinVersion(const std::string& path, const std::string& key);

class Installer {
 public:
  Installer(const std::string& packagePath, std::weak_ptr<InstallEvent> event, InstallerOptions options);
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The whole installation; returns when it has ended.
  void start();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk
