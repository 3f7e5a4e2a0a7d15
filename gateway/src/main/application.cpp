#include "main/application.h"

#include <signal.h>

#include <exception>

#include "cloud/zeb/device_cmd/device_prop_handlers.h"
#include "cloud/zeb/device_cmd/device_reports.h"
#include "cloud/zeb/device_cmd/spec_prop_handlers.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/logger.h"
#include "device/z12_devices/accessory_support.h"
#include "ota/device_manager_link.h"
#include "ota/ota_factory.h"

namespace velk {

Application* gApplication = nullptr;

Application::Application(const StartOptions* options)
    : loop_(event_cpp::Loop::New(event_cpp::kLibeventLoop)),
      zbMsg_(std::make_shared<ZbMsg>(loop_, "zigbee_gateway_device")),
      interruptEvent_(loop_->newSignalEvent()),
      deviceManager_(std::make_shared<DeviceManager>()),
      brekTask_(std::make_shared<BrekTask>()),
      threadPool_(std::make_shared<thread_pool::ThreadPool>(loop_.get())),
      options_(options) {
  gApplication = this;
}

Application::~Application() {
  gApplication = nullptr;
  accessory::SetSubscriptionQuestion(nullptr);
  // Members go in reverse order of declaration: the thread pool first, the loop last.
}

bool Application::initialize() {
  // Components get weak references to the Application; throws std::bad_weak_ptr when the
  // Application is not shared-owned.
  std::shared_ptr<Application> self = shared_from_this();

  threadPool_->initialize(1, 2);
  deviceManager_->initialize(loop_, zbMsg_, std::static_pointer_cast<iConfigRead>(self));
  // The receiver makes the firmware updates when the cloud task initialises.
  otaDevices_ = std::make_shared<DeviceManagerOtaLink>(deviceManager_, zbMsg_);
  brekTask_->setFirmwareUpdaterFactory(MakeFirmwareUpdaterFactory(
      threadPool_, otaDevices_, OtaSettings::load(getConfigDir() + OtaSettings::kFileName)));
  brekTask_->initialize(loop_, std::static_pointer_cast<iConfigRead>(self));
  deviceManager_->setSender(brekTask_->sender());
  // The heartbeat is filled on a worker; joins, removals and coordinator settings come from the receiver.
  deviceManager_->setThreadPool(threadPool_);
  wireDeviceCommands();
  zbMsg_->initialize(deviceManager_.get(), deviceManager_);

  interruptEvent_->initialize(SIGINT, false);
  interruptEvent_->setCallback([this] { onInterrupt(); });
  return interruptEvent_->enable();
}

void Application::wireDeviceCommands() {
  // Device property commands join the receiver's method table; the receiver and the local peers'
  // registry act on the device model.
  if (auto receiver = std::dynamic_pointer_cast<Receiver>(brekTask_->receiver())) {
    RegisterDevicePropertyHandlers(*receiver);
    RegisterSpecPropertyHandlers(*receiver);
    receiver->setJoinCommands(deviceManager_);
    receiver->setDeviceManager(deviceManager_);
  }
  if (std::shared_ptr<LocalModules> local = brekTask_->localModules()) local->setDeviceManager(deviceManager_);
  std::weak_ptr<BrekTask> task = brekTask_;
  accessory::SetSubscriptionQuestion([task](const std::string& did, const std::string& model, int address) {
    std::shared_ptr<BrekTask> t = task.lock();
    return t && t->isLocalRegistered(did, model, address) != 0;
  });
  // Device reports reach the cloud through the sender, the local programs and the device log.
  auto reports = std::make_shared<DeviceReports>(brekTask_->sender());
  reports->setLocalEvents(brekTask_->localModules());
  std::weak_ptr<korvex::LogUploadTable> table = brekTask_->logUploadTable();
  reports->setLogFilter([table](const std::string& kind, const std::string& model, const std::string& name) {
    auto t = table.lock();
    if (!t) return false;
    return kind == "prop" ? t->isPropOfModelNeedUpload(model, name) : t->isEventOfModelNeedUpload(model, name);
  });
  deviceManager_->setDeviceReports(reports);
}

void Application::onInterrupt() {
  VLOGI("got interrupt");
  stop();
  loop_->exit({1, 0});
}

bool Application::start() {
  zbMsg_->start();
  deviceManager_->start();
  return true;
}

bool Application::stop() {
  deviceManager_->stop();
  zbMsg_->stop();
  return true;
}

bool Application::cleanup() {
  zbMsg_->cleanup();
  brekTask_->cleanup();
  const bool stored = deviceManager_->cleanup();  // flushes the property store
  threadPool_->cleanup();
  return stored;
}

void Application::runLoop() {
  VLOGI("loop start");
  try {
    loop_->run(true);
  } catch (const std::exception& e) {
    VLOGE("exception: %s", e.what());
  }
  VLOGI("loop stop");
}

void Application::exitLoop() {
  VLOGI("exit loop");
  loop_->exit({0, 0});
}

std::string Application::getStorageDir() { return options_->storageDir; }
bool Application::isBackground() { return options_->background; }
std::string Application::getConfigDir() { return options_->configDir; }
int Application::getLogLevel() { return options_->logLevel; }
std::string Application::getPidFile() { return options_->pidFile; }

}  // namespace velk
