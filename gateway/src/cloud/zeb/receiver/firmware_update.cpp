/*
 * Keeps one process-wide firmware updater factory, created on first use so that it can be set even
 * during static initialization.
 */
#include "cloud/zeb/receiver/firmware_update.h"

namespace velk {

namespace {
FirmwareUpdaterFactory& Factory() {
  static FirmwareUpdaterFactory factory;
  return factory;
}
}  // namespace

void SetFirmwareUpdaterFactory(FirmwareUpdaterFactory factory) { Factory() = std::move(factory); }

const FirmwareUpdaterFactory& GetFirmwareUpdaterFactory() { return Factory(); }

}  // namespace velk
