// The firmware network module's entry points (see ota/ota_net.h).
#include "ota/https_task.h"
#include "ota/ota_net.h"
#include "ota/package_md5.h"
#include "ota/sign_verify.h"

namespace {

std::shared_ptr<velk::HttpsDownload> NewDownload(std::weak_ptr<velk::event_cpp::Loop> loop, int retries,
                                                 int stallSeconds) {
  return std::make_shared<velk::HttpsTask>(std::move(loop), retries, stallSeconds);
}

// Filled by position: the order must follow the fields of OtaNetApi.
const velk::OtaNetApi kApi = {NewDownload, velk::verify_signature, velk::package_md5_matches, velk::file_md5_hex};

}  // namespace

// C linkage and default visibility let dlsym() find this plain name; the table is static, so
// callers may keep the pointer.
extern "C" __attribute__((visibility("default"))) const velk::OtaNetApi* tirrow_ota_net_api() { return &kApi; }
