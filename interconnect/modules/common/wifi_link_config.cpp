/*
 * Reads the provisioned Wi-Fi key file into WifiSecrets and turns the link records into one-line
 * log texts. ReadKeyFile fetches the text, LoadWifiSecrets splits it into lines, and IsKeyText or
 * HexBlock checks a value before it is kept. ProvisionedWifiSecrets holds the result for the
 * process, and the WifiLinkInfo constructor copies its init_key from there. The ToString overloads
 * nest, so a ConnectionInfo text contains the texts of the records inside it.
 */
#include "common/wifi_link_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/rux_log.h"
#include "identity/endpoint.h"

namespace rux {

namespace {

const char* const kWifiLinkConfigTag = "WifiLink";

std::string Num(int64_t v) { return std::to_string(v); }

}  // namespace

namespace {

// The whole key file, when it is a regular file closed to group and others; empty otherwise.
bool ReadKeyFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    RUX_LOGW(kWifiLinkConfigTag, "no Wi-Fi key file: %s missing; derived passphrases are refused", path.c_str());
    return false;
  }
  struct stat st;
  // One read fills at most this buffer and the rest of a longer file is not looked at. The four
  // lines the format knows take 17 + 36 + 39 + 28 = 120 bytes with their newlines.
  char buf[512];
  ssize_t n = -1;
  // The checks use the open descriptor, not the path, so the file tested is the file read. Mode
  // 0600 & 077 is 0 and passes; 0640 & 077 is 040 and leaves n at -1, which takes the same error
  // path as a failed read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0) n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n < 0) {
    RUX_LOGE(kWifiLinkConfigTag, "Wi-Fi key file %s unreadable or open to others, ignored", path.c_str());
    return false;
  }
  text->assign(buf, static_cast<size_t>(n));
  return true;
}

// The length must be exactly 16, so a line ending in a carriage return counts 17 and fails. The
// explicit ranges keep the test independent of the locale.
bool IsKeyText(const std::string& key) {
  bool valid = key.size() == 16;
  for (char c : key) {
    valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  return valid;
}

// 32 hex digits as 16 bytes; empty when the text is anything else.
std::string HexBlock(const std::string& hex) {
  if (hex.size() != 32) return std::string();
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      const char c = hex[k];
      // Each pair of digits makes one byte, high digit first: "3f" gives 3 * 16 + 15 = 63. One
      // character that is no hex digit discards the whole block.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::string();
      v = v * 16 + d;
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

WifiSecrets LoadWifiSecrets(const std::string& path) {
  WifiSecrets s;
  std::string text;
  if (!ReadKeyFile(path, &text)) return s;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // For a last line without a newline, end is text.size(), so pos lands past the end and the
    // loop stops.
    pos = end + 1;
    // The init key is known by its position, not by a name. A bad first line is still used up
    // here, and the named lines after it are read as usual.
    if (first) {
      first = false;
      if (IsKeyText(line)) {
        s.init_key = line;
      } else {
        RUX_LOGE(kWifiLinkConfigTag, "Wi-Fi init key in %s is not 16 letters and digits, ignored", path.c_str());
      }
      continue;
    }
    const size_t sp = line.find(' ');
    const std::string name = line.substr(0, sp);
    // Without a space, sp is npos and sp + 1 would wrap to 0, making the whole line the value; the
    // test yields an empty value instead.
    const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    // A name that appears twice overwrites the earlier value, even when the later one is malformed
    // and so clears it.
    std::string* dest = name == "iv" ? &s.iv : name == "block" ? &s.block : name == "invite_key" ? &s.invite_key : nullptr;
    if (dest == nullptr) {
      if (!line.empty()) RUX_LOGW(kWifiLinkConfigTag, "Wi-Fi key file %s: unknown line ignored", path.c_str());
      continue;
    }
    *dest = name == "invite_key" ? (IsKeyText(value) ? value : std::string()) : HexBlock(value);
    if (dest->empty())
      RUX_LOGE(kWifiLinkConfigTag, "Wi-Fi key file %s: %s malformed, ignored", path.c_str(), name.c_str());
  }
  return s;
}

std::string LoadWifiInitKey(const std::string& path) { return LoadWifiSecrets(path).init_key; }

const WifiSecrets& ProvisionedWifiSecrets() {
  // A function-local static is initialised once even when threads race for it. A key file changed
  // later is seen only by a new process.
  static const WifiSecrets secrets = LoadWifiSecrets(kWifiInitKeyPath);
  return secrets;
}

const std::string& WifiInitKey() { return ProvisionedWifiSecrets().init_key; }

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
  // Only the part that link_type selects is printed, as the other one holds just defaults.
  if (i.link_type == 1) s += ", wifi:{" + ToString(i.wifi) + "}";
  if (i.link_type == 2) s += ", bt:{ mac:" + i.bt.mac + "}";
  return s;
}

std::string ToString(const ConnectionReason& r) { return " reason:" + Num(r.reason) + ", descrption:" + r.description; }

}  // namespace rux
