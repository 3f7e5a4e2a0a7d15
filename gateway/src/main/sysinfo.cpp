/*
 * Reads small facts about the system from text files, an ioctl, the wpa_cli tool and the clock,
 * and turns each into a string or number. The readers are independent of each other and can be
 * called in any order. Those that read a file take its path as a parameter, so other input can be
 * supplied. Failures do not reach the caller as exceptions from number parsing: these are caught
 * and become the reader's fallback value.
 */
#include "main/sysinfo.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "components/base/clock.h"
#include "components/base/command_runner.h"
#include "components/base/logger.h"

namespace velk {

namespace {
// Cuts blanks, tabs and line ends from both ends; text of nothing else gives "". For " ssid " b is
// 1 and e is 4, so 4 characters are kept.
std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}
}  // namespace

std::string SysInfo::getSSID(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    VLOGW("can not open file: %s", path.c_str());
    return "wifi.conf not exist";
  }
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a network name may itself contain one: ssid="a=b" gives a=b.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the key "ssid" itself: "bssid", "scan_ssid" or a passphrase holding the text do not count.
    if (Trim(line.substr(0, eq)) != "ssid") continue;
    std::string value = line.substr(eq + 1);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    // getline removes only the newline, so a file with CRLF line ends leaves a '\r' here. Other
    // blanks around the value are kept, as they can belong to the name.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  }
  return "";
}

std::string SysInfo::getLocalIp(const std::string& ifname) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct ifreq req;
  std::memset(&req, 0, sizeof(req));
  // The struct was zeroed and one byte is left over, so the name stays terminated; a longer one is
  // cut short.
  std::strncpy(req.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  std::string out;
  // Fails for an unknown interface or one without an IPv4 address; `out` then stays empty.
  if (::ioctl(fd, SIOCGIFADDR, &req) == 0 && req.ifr_addr.sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&req.ifr_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) out = text;
  }
  ::close(fd);
  return out;
}

std::string SysInfo::getGatewayIp(const std::string& ifname, const std::string& routeTable) {
  std::ifstream in(routeTable);
  if (!in) return "";
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flagsHex;
    if (!(fields >> iface >> destination >> gateway >> flagsHex)) continue;
    if (iface != ifname) continue;
    unsigned long flags = 0;
    try {
      flags = std::stoul(flagsHex, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // An equality, not a mask test: flags 0003 match, but 0007, which adds the host flag, does
    // not.
    if (flags != (RTF_UP | RTF_GATEWAY)) continue;
    unsigned long raw = 0;
    try {
      raw = std::stoul(gateway, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    // The table holds the address in the kernel's byte order.
    struct in_addr addr;
    // The parsed number is therefore stored without a byte swap; an htonl here would reverse the
    // dotted text on a little-endian machine.
    addr.s_addr = static_cast<uint32_t>(raw);
    char text[INET_ADDRSTRLEN] = {0};
    if (::inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) continue;
    return text;
  }
  return "";
}

uint64_t SysInfo::getRunTime(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    VLOGW("can not open file: %s", path.c_str());
    return kNoRunTime;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Finds the separator before the last number. In "350735.47 234388.90" cut is 9, the first 9
    // characters remain, and stoull stops at the dot and gives 350735. A line with no separator is
    // skipped.
    const size_t cut = line.find_last_not_of("0123456789.");
    if (cut == std::string::npos) continue;
    try {
      return std::stoull(line.substr(0, cut), nullptr, 10);
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
      return kNoRunTime;
    }
  }
  return kNoRunTime;
}

std::string SysInfo::getLoadAvg(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    VLOGW("can not open file: %s", path.c_str());
    return "";
  }
  std::string line;
  std::getline(in, line);
  // "0.10 0.20 0.30 1/90 1234" becomes "0.10|0.20|0.30|1/90|1234".
  std::replace(line.begin(), line.end(), ' ', '|');
  return line;
}

int SysInfo::getFreeHeap(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    VLOGW("can not open file: %s", path.c_str());
    return -1;
  }
  int free = -1;
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("MemFree") == std::string::npos) continue;
    std::string digits;
    // Gathers every digit of the line, which works because the line holds one number: "MemFree:
    // 12345 kB" gives 12345.
    for (char c : line) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    try {
      // Throws when there are no digits or the number exceeds an int; both end as -1.
      free = std::stoi(digits);
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
      free = -1;
    }
  }
  return free;
}

int SysInfo::getRssi() {
  std::string output;
  // The outcome of the run is not looked at: with no output `value` stays empty, stoi throws and
  // the result is -1.
  util::CommandRunner::get().runOutput({"wpa_cli", "signal_poll"}, &output);
  std::istringstream lines(output);
  std::string line;
  std::string value;
  while (std::getline(lines, line)) {
    // "AVG_RSSI" contains "RSSI", so it has to be excluded by name or the average could be taken
    // instead.
    if (line.find("RSSI") == std::string::npos || line.find("AVG_RSSI") != std::string::npos) continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) value = line.substr(eq + 1, 15);
    break;
  }
  try {
    return std::stoi(value);
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  return -1;
}

std::string SysInfo::getTimeZoneText() {
  const time_t now = static_cast<time_t>(Clock::get().wallTime().tv_sec);
  struct tm local;
  localtime_r(&now, &local);
  // Integer division drops part hours: an offset of 19800 seconds gives GMT5.
  return "GMT" + std::to_string(local.tm_gmtoff / 3600);
}

}  // namespace velk
