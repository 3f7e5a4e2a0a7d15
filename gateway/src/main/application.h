// The root object of tirrow: owns the event loop and the main components, builds and wires them
// in a fixed order, starts and stops them and runs the loop. One per process, built by main; each
// component is handed the collaborators it needs when it is wired, as weak references, and none
// looks up the Application.
#pragma once

#include <memory>
#include <string>

#include "cloud/zeb/cloud_brek.h"
#include "components/base/noncopyable.h"
#include "components/event_cpp/loop.h"
#include "components/thread_pool/thread_pool.h"
#include "contracts/config_read.h"
#include "device/device_manager.h"
#include "main/start_options.h"
#include "ota/ota_device_link.h"
#include "zigbee_msg/zb_msg.h"

namespace velk {

class Application : public iConfigRead,
                    public noncopyable,
                    public std::enable_shared_from_this<Application> {
 public:
  // Build with std::make_shared: initialize() needs a shared owner.
  explicit Application(const StartOptions* options);
  virtual ~Application();

  // Wires the members and arms SIGINT handling; returns whether the interrupt event is enabled.
  bool initialize();
  bool start();
  bool stop();
  // False when the property store kept changes it could not write.
  bool cleanup();
  // Runs the loop until it is told to exit.
  void runLoop();
  // Makes the loop exit at once.
  void exitLoop();

  std::string getStorageDir() override;
  bool isBackground() override;
  std::string getConfigDir() override;
  int getLogLevel() override;
  std::string getPidFile() override;

  std::shared_ptr<event_cpp::Loop> getLoop() { return loop_; }
  std::shared_ptr<thread_pool::ThreadPool> getThreadPool() { return threadPool_; }
  std::shared_ptr<ZbMsg> getZbMsg() { return zbMsg_; }
  std::shared_ptr<BrekTask> getBrekTask() { return brekTask_; }
  std::shared_ptr<DeviceManager> getDeviceManager() { return deviceManager_; }

 private:
  void onInterrupt();
  void wireDeviceCommands();

  // Declared in build order; destroyed in reverse, so the loop goes last.
  std::shared_ptr<event_cpp::Loop> loop_;
  // The Zigbee messaging, with the MQTT client "zigbee_gateway_device" to the local broker.
  std::shared_ptr<ZbMsg> zbMsg_;
  std::shared_ptr<event_cpp::SignalEvent> interruptEvent_;
  // The device model; it creates and owns the property store.
  std::shared_ptr<DeviceManager> deviceManager_;
  // The cloud link: the hub connection, receiver and send queue.
  std::shared_ptr<BrekTask> brekTask_;
  std::shared_ptr<thread_pool::ThreadPool> threadPool_;
  // The firmware updates' view of the device model (the updates hold it weakly).
  std::shared_ptr<OtaDeviceLink> otaDevices_;
  const StartOptions* options_;
};

// The process's Application, for main and a debugger; null before it is built and after it is
// destroyed. Components never read it.
extern Application* gApplication;

}  // namespace velk
