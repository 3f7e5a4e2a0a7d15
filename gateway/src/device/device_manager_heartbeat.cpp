// The gateway heartbeat of the device manager's maintenance tick: filled on a worker (it runs a
// process and reads files) and sent to the cloud from the loop.
#include <memory>

#include "components/base/logger.h"
#include "device/device_manager.h"
#include "contracts/gateway_heartbeat.h"

namespace velk {

using json = nlohmann::json;

void DeviceManager::sendHeartbeat() {
  std::shared_ptr<ISender> sender = wp_sender_.lock();
  std::shared_ptr<thread_pool::ThreadPool> pool = wp_thread_pool_.lock();
  if (!sender || !pool) return;
  auto message = std::make_shared<json>(json::object());
  const int id = sender->nextId();
  std::weak_ptr<DeviceManager> weak = shared_from_this();
  pool->execute([message, id] { FillUpGwHeartbeat(*message, id); },
                [weak, message] {
                  auto self = weak.lock();
                  std::shared_ptr<ISender> s = self ? self->wp_sender_.lock() : nullptr;
                  if (!s) return;
                  if (!message->contains("id")) (*message)["id"] = s->nextId();
                  s->send(*message, false);
                },
                0);
}

}  // namespace velk
