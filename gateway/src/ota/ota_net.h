// The firmware update's network and crypto work: the HTTPS download (libcurl), the package
// signature check (OpenSSL) and the package MD5. libcurl, OpenSSL and the libraries they pull in
// would hold about 0.8 MB of the program's private memory from start to end, for work that runs
// only during a firmware update. So that code is a module of its own, "libtirrow_ota_net.so" beside
// the program's core library, opened on the first use of one of these entry points and kept open.
// Programs that link the module (unit tests, benchmarks) or build it in (static builds) use it as
// it is.
#pragma once

#include <memory>
#include <string>

#include "components/event_cpp/loop.h"
#include "ota/https_download.h"
#include "ota/sign_check_config.h"

namespace velk {

struct OtaNetApi {
  // A download task on the loop; `stallSeconds` is the period of its progress watchdog.
  std::shared_ptr<HttpsDownload> (*newDownload)(std::weak_ptr<event_cpp::Loop> loop, int retries, int stallSeconds);
  bool (*verifySignature)(const std::string& path, const SignCheckConfig& config, long* signedEnd);
  bool (*packageMd5Matches)(const std::string& path, const std::string& expected);
  std::string (*fileMd5Hex)(const std::string& path);
};

// The entry points, the module opened on first use; null (logged once) when it cannot be opened.
const OtaNetApi* OtaNet();

// File name of the module.
constexpr const char* kOtaNetModule = "libtirrow_ota_net.so";

}  // namespace velk

// The module's one exported symbol.
extern "C" const velk::OtaNetApi* tirrow_ota_net_api();
