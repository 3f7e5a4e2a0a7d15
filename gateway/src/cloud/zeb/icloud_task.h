// What the sender and the receiver need of the cloud task that owns them: the hub link's write,
// the receiver, the sender and the local peers' registry it made, its loop and the firmware-update
// factory it was given. The task (BrekTask) implements it; the two depend on this, not on the task.
#pragma once

#include <memory>
#include <string>

#include "cloud/zeb/local/ilocal_modules.h"
#include "cloud/zeb/receiver/ireceiver.h"
#include "components/event_cpp/loop.h"
#include "contracts/firmware_update.h"
#include "contracts/isender.h"

namespace velk {

class iCloudTask {
 public:
  virtual ~iCloudTask() = default;

  // local: written to the hub link at once; otherwise queued for the cloud.
  virtual void send(const std::string& text, bool local) = 0;
  virtual std::shared_ptr<IReceiver> receiver() const = 0;
  virtual std::shared_ptr<ISender> hubSender() const = 0;
  virtual std::shared_ptr<iLocalModules> localPeers() const = 0;
  virtual std::weak_ptr<event_cpp::Loop> loop() const = 0;
  virtual const FirmwareUpdaterFactory& firmwareUpdaterFactory() const = 0;
};

}  // namespace velk
