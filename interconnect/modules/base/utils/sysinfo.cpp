/*
 * Runs the identity commands and hostname through ShellUtil::exe_popen and returns what they
 * print. Nothing is cached, so each call starts its command again. An empty text is the only sign
 * of failure, and callers of GetUid and GetDid have to test for it.
 */
#include "base/utils/sysinfo.h"

#include "base/log/rux_log.h"
#include "base/utils/shell_util.h"

namespace rux {
namespace sysinfo {

namespace {
const char* const kSysinfoTag = "sysinfo";
const char* const kUidCommand = "rvget_uid";
const char* const kDidCommand = "rvget_did";
const char* const kDefaultHostName = "korvex-gateway-pell2";
}  // namespace

std::string GetUid() {
  RUX_LOGD(kSysinfoTag, "run Gw uid cmd:%s", kUidCommand);
  std::string uid = ShellUtil::exe_popen({kUidCommand});
  if (uid.empty()) {
    RUX_LOGE(kSysinfoTag, "get  uid ERROR");
  } else {
    RUX_LOGD(kSysinfoTag, "get  uid:%s", uid.c_str());
  }
  return uid;
}

std::string GetDid() {
  RUX_LOGD(kSysinfoTag, "get  gateway did cmd:%s", kDidCommand);
  std::string did = ShellUtil::exe_popen({kDidCommand});
  if (did.empty()) {
    RUX_LOGE(kSysinfoTag, "get did failed: %s printed nothing", kDidCommand);
    return did;
  }
  RUX_LOGD(kSysinfoTag, "get did result:[%s]", did.c_str());
  return did;
}

// A failed id query arrives in MachineName as an empty id and leaves the host name alone.
std::string GetMachineName() { return MachineName(ShellUtil::exe_popen({kDidCommand})); }

// Host "gw" with id "12345678" gives "gw-5678", and with id "abc" gives "gw-abc". Passing an id
// already read saves a second run of the id command.
std::string MachineName(const std::string& did) {
  std::string host = ShellUtil::exe_popen({"hostname"});
  if (host.empty()) host = kDefaultHostName;
  if (did.empty()) return host;
  // A device id shorter than four characters is taken whole.
  std::string name = host + "-" + (did.size() > 4 ? did.substr(did.size() - 4) : did);
  RUX_LOGD(kSysinfoTag, "generate machine name: %s", name.c_str());
  return name;
}

}  // namespace sysinfo
}  // namespace rux
