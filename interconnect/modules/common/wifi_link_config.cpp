#include "common/wifi_link_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/rux_log.h"
#include "identity/endpoint.h"

namespace rux {

namespace {

const char* const kTag = "WifiLink";

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

std::string LoadWifiInitKey(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    RUX_LOGW(kTag, "no Wi-Fi init key: %s missing; derived passphrases are refused", path.c_str());
    return std::string();
  }
  struct stat st;
  char buf[64];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n < 0) {
    RUX_LOGE(kTag, "Wi-Fi init key file %s unreadable or open to others, ignored", path.c_str());
    return std::string();
  }
  std::string key(buf, static_cast<size_t>(n));
  if (!key.empty() && key.back() == '\n') key.pop_back();
  bool valid = key.size() == 16;
  for (char c : key) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  if (!valid) {
    RUX_LOGE(kTag, "Wi-Fi init key in %s is not 16 letters and digits, ignored", path.c_str());
    return std::string();
  }
  return key;
}

const std::string& WifiInitKey() {
  static const std::string key = LoadWifiInitKey(kWifiInitKeyPath);
  return key;
}

WifiLinkInfo::WifiLinkInfo() : init_key(WifiInitKey()) {}

std::string ToString(const EndpointLinkAddr& a) {
  return "id: " + Num(a.value1) + ", bt address:" + a.btAddr + ", ble address:" + a.addr + ", mf_data:" + a.linkData1 +
         ", scan_resp_svr_data:" + a.linkData2;
}

std::string ToString(const WifiLinkConfig& c) {
  return " role: " + Num(c.role) + ", channel: " + Num(c.channel) + ", mac: " + c.mac + ", ssid: " + c.ssid;
}

std::string ToString(const CreateOption& o) {
  return " platform:" + Num(o.platform) + ", compressed:" + (o.compressed ? "1" : "0") + ", idhash:" + o.idhash +
         ", config:{" + ToString(o.config) + "}";
}

std::string ToString(const WifiSysInfo& s) {
  return " state:" + Num(s.state) + ", channel:" + Num(s.channel) + ", ssid:" + s.ssid + ", role:" + Num(s.role) +
         ", local_mac:" + s.local_mac + ", peer_mac:" + s.peer_mac + ", local_ip:" + s.local_ip +
         ", peer_ip:" + s.peer_ip + ", local_id:" + s.local_id + ", peer_id:" + s.peer_id;
}

std::string ToString(const WifiLinkInfo& i) {
  return " options:{" + ToString(i.options) + "}, link_state:" + Num(i.link_state) +
         ", wifi_status:" + Num(i.wifi_status) + ", wifisys_info:{" + ToString(i.wifisys_info) + "}";
}

std::string ToString(const ConnectionInfo& i) {
  std::string s = " link_type:" + Num(i.link_type);
  if (i.link_type == 1) s += ", wifi:{" + ToString(i.wifi) + "}";
  if (i.link_type == 2) s += ", bt:{ mac:" + i.bt.mac + "}";
  return s;
}

std::string ToString(const ConnectionReason& r) { return " reason:" + Num(r.reason) + ", descrption:" + r.description; }

}  // namespace rux
