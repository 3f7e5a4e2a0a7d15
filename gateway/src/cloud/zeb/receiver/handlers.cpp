/*
 * Fills a receiver's method table family by family, and gives handlers a common guard that stops
 * std::exception; other exception types pass through.
 */
#include "cloud/zeb/receiver/handlers.h"

#include <exception>

#include "components/base/logger.h"

namespace velk {

void RegisterReceiverHandlers(Receiver& receiver) {
  RegisterDeviceAdminHandlers(receiver);
  RegisterSystemHandlers(receiver);
  RegisterFirmwareHandlers(receiver);
  RegisterLocalPeerHandlers(receiver);
}

void GuardHandler(const char* prefix, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    VLOGW("%s%s", prefix, e.what());
  }
}

}  // namespace velk
