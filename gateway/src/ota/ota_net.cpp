#include "ota/ota_net.h"

#include <dlfcn.h>

#include <string>

#include "components/base/logger.h"

namespace velk {

namespace {

using ApiFn = const OtaNetApi* (*)();

#ifdef TIRROW_OTA_NET_BUILTIN
const OtaNetApi* Load() { return tirrow_ota_net_api(); }
#else
// The folder of the object holding this code (the core library), where the module lies.
std::string OwnFolder() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&OtaNet), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

const OtaNetApi* Load() {
  // Already there when the program links the module itself.
  if (auto fn = reinterpret_cast<ApiFn>(dlsym(RTLD_DEFAULT, "tirrow_ota_net_api"))) return fn();
  const std::string path = OwnFolder() + kOtaNetModule;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) handle = dlopen(kOtaNetModule, RTLD_NOW | RTLD_LOCAL);  // the search path
  if (handle == nullptr) {
    VLOGE("cannot open the firmware network module %s: %s", path.c_str(), dlerror());
    return nullptr;
  }
  auto fn = reinterpret_cast<ApiFn>(dlsym(handle, "tirrow_ota_net_api"));
  if (fn == nullptr) {
    VLOGE("the firmware network module %s has no entry point", path.c_str());
    return nullptr;
  }
  VLOGI("firmware network module %s opened", path.c_str());
  return fn();
}
#endif

}  // namespace

const OtaNetApi* OtaNet() {
  static const OtaNetApi* api = Load();
  return api;
}

}  // namespace velk
