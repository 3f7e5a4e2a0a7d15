// The kernel tables the bridge reads (/proc/net/route and /proc/net/arp) with any content: the
// bytes are written as both files of a scratch root and read through the probes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/log/rux_log.h"
#include "governor/wifi/wpa_helper.h"

namespace {

// Removes the scratch root when the program ends.
struct Scratch {
  std::string root;
  ~Scratch() {
    for (const char* p : {"/proc/net/route", "/proc/net/arp"}) unlink((root + p).c_str());
    rmdir((root + "/proc/net").c_str());
    rmdir((root + "/proc").c_str());
    rmdir(root.c_str());
  }
};
Scratch g_scratch;

std::string MakeRoot() {
  char tmpl[] = "/tmp/wifi-proc-fuzz-XXXXXX";
  std::string root = mkdtemp(tmpl);
  mkdir((root + "/proc").c_str(), 0755);
  mkdir((root + "/proc/net").c_str(), 0755);
  WIFI::CWpaHelper::GetInstance().SetRoot(root);
  WIFI::CWpaHelper::GetInstance().SetArpWait(1, 0);
  rux::log::SetSink([](int, const std::string&, const std::string&) {});
  g_scratch.root = root;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = MakeRoot();
  for (const char* name : {"/proc/net/route", "/proc/net/arp"}) {
    FILE* f = fopen((root + name).c_str(), "w");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
  }
  WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
  (void)wpa.FindGOIPFromRoute("wlan0");
  (void)wpa.FindGOIPFromRoute("p2p-wlan0-0");
  (void)wpa.CheckGCIP("p2p-wlan0-0", "02:00:00:00:00:01");
  (void)WIFI::CWpaHelper::HexToDottedIp(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
