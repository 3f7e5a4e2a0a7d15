/*
 * Runs the wpa_supplicant command client on its own thread and connects it with the Wi-Fi helpers.
 * Init starts the thread, which finds the control directory and stays in cli_main until Deinit
 * ends it; the init callback sets state_, which SendCommand waits for before it passes a command
 * on. Events come back on the client's side through OnWpaMessage and go to the direct or station
 * helper by interface kind. The remaining methods probe a link through a DHCP client, files under
 * /proc and /sys, and an ioctl; they need no running client and report failure as -1 or an empty
 * string.
 */
#include "governor/wifi/wpa_helper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/log/rux_log.h"
#include "base/threading/base_thread.h"
#include "base/utils/shell_util.h"
#include "base/utils/string_utils.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_station_helper.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_cli_text.h"

namespace WIFI {

namespace {

const char* const kWpaHelperTag = "WpaHelper";
// Tried in this order; the first that exists is used.
const char* const kControlDirs[] = {"/tmp/cfg/wifi/sockets", "/userdata/cfg/wifi/sockets", "/run/wpa_supplicant"};

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace

CWpaHelper& CWpaHelper::GetInstance() {
  static CWpaHelper instance;
  return instance;
}

CWpaHelper::~CWpaHelper() { Deinit(); }

void CWpaHelper::SetRoot(const std::string& root) { root_ = root; }

// At least one pass is kept, so CheckGCIP reads the table at least once. The defaults of 200
// passes and 50 ms make it wait about 10 s, as there is no pause before the first pass.
void CWpaHelper::SetArpWait(int passes, int interval_ms) {
  arp_passes_ = passes < 1 ? 1 : passes;
  arp_interval_ms_ = interval_ms < 0 ? 0 : interval_ms;
}

std::string CWpaHelper::ControlDir() const {
  for (const char* dir : kControlDirs) {
    if (IsDir(control_root_ + dir)) return control_root_ + dir;
  }
  return std::string();
}

void CWpaHelper::Init() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  if (!thread_done_.load()) return;  // already running
  // A client thread that ended by itself is still joinable, and assigning a new thread over a
  // joinable one terminates the process.
  if (thread_.joinable()) thread_.join();
  // Cleared before the thread starts; clearing it afterwards could overwrite the true set by a
  // thread that ends at once, and Deinit would then wait forever.
  thread_done_ = false;
  thread_ = std::thread(&CWpaHelper::WpaThreadMain, this);
  // Set after the thread has started, so an early event may find null here; DispatchEvent drops
  // it.
  direct_ = &WifiDirectHelper::GetInstance();
  station_ = &WifiStationHelper::GetInstance();
}

void CWpaHelper::WpaThreadMain() {
  base::threading::SetThreadName(-1, "WIFI Thread");
  std::string dir = ControlDir();
  if (dir.empty()) {
    RUX_LOGE(kWpaHelperTag, "Can not find wpa socket file path");
    // No init result is reported on this path, so state_ keeps its value; while that is 0,
    // SendCommand waits and then returns kCmdNotReady.
    thread_done_ = true;
    return;
  }
  char arg0[] = "wpa_cli";
  char arg1[256];
  snprintf(arg1, sizeof(arg1), "-p%s", dir.c_str());
  char* argv[] = {arg0, arg1, nullptr};
  cli_main(2, argv, &CWpaHelper::OnWpaMessage, &CWpaHelper::OnWpaInitResult);
  thread_done_ = true;
}

void CWpaHelper::Deinit() {
  std::lock_guard<std::mutex> lock(thread_mu_);
  // The loop may not have started yet when Deinit follows Init closely: ask until it has ended.
  while (!thread_done_.load()) {
    cli_quit();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  // Cleared only after the thread has ended, when it can no longer deliver events. With state_
  // back at 0, a later SendCommand waits for the next Init.
  direct_ = nullptr;
  station_ = nullptr;
  state_ = 0;
}

// The callback gets null on success, so state_ is 1 when ready, -1 when failed and 0 before any
// result.
void CWpaHelper::OnWpaInitResult(const int* error) { GetInstance().state_ = error != nullptr ? -1 : 1; }

void CWpaHelper::OnWpaMessage(const char* ifname, int kind, const char* text) {
  GetInstance().DispatchEvent(ifname, kind, text);
}

void CWpaHelper::DispatchEvent(const char* ifname, int kind, const char* text) {
  // Events carry a priority in front, as in <3>CTRL-EVENT-CONNECTED; the helpers get only what
  // follows the first '>'. A text without '>' is dropped.
  const char* gt = strchr(text, '>');
  if (gt == nullptr) return;
  std::string event = gt + 1;
  if (kind == kKindP2p) {
    WifiDirectHelper* h = direct_.load();
    if (h != nullptr) h->OnWpaEvent(ifname, event);
  } else if (kind == kKindStation) {
    WifiStationHelper* h = station_.load();
    if (h != nullptr) h->OnWpaEvent(ifname, event);
  } else if (kind == kKindAp) {
    RUX_LOGD(kWpaHelperTag, "unknown wpa ap event, interface id %d", kind);
  } else {
    // The text is masked because an event can carry a passphrase, as P2P-GROUP-STARTED does.
    RUX_LOGE(kWpaHelperTag, "unknown wpa event, interface id %d: %s", kind, MaskSecrets(event).c_str());
  }
}

int CWpaHelper::SendCommand(int kind, const char* command, char* reply) {
  // Held during the wait and the command itself, so commands run one at a time and further callers
  // queue behind a slow one.
  std::lock_guard<std::mutex> lock(command_mu_);
  int state = state_.load();
  if (state == 0) {
    RUX_LOGI(kWpaHelperTag, "The wpahelper has not been initialized yet");
    // Checks state_ up to 100 times with 99 pauses of 10 ms, so a caller that comes right after
    // Init waits about 1 s at most.
    for (int i = 0; i < 100 && (state = state_.load()) == 0; i++) {
      if (i < 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (state == 0) {
      RUX_LOGE(kWpaHelperTag, "The wpahelper init timeout");
      return kCmdNotReady;
    }
  } else if (state != 1) {
    RUX_LOGE(kWpaHelperTag, "The wpahelper init failed");
    return kCmdNotReady;
  }
  // The client splits the text in place: hand it a copy, at most 511 characters.
  char text[512];
  snprintf(text, sizeof(text), "%s", command);
  // The client's different failures, such as no interface or an unknown command, all become
  // kCmdFailed.
  return cli_send_to_kind(kind, text, reply) == 0 ? kCmdOk : kCmdFailed;
}

// For commands that answer "OK". reply must not be null here, since its first two characters
// decide: an answer of FAIL gives kCmdNotOk, while a command that never got through keeps
// SendCommand's own result.
int CWpaHelper::SendCommandExpectOk(int kind, const char* command, char* reply) {
  RUX_LOGD(kWpaHelperTag, "Send msg: %s", MaskSecrets(command).c_str());
  int r = SendCommand(kind, command, reply);
  if (r != kCmdOk) return r;
  if (strncmp(reply, "OK", 2) == 0) return kCmdOk;
  RUX_LOGE(kWpaHelperTag, "recv: %s", reply);
  return kCmdNotOk;
}

// Uses the first DHCP client found, in the order udhcpc, dhclient, dhcpcd. The name is checked
// first because it becomes a program argument. Any exit other than 0 gives -1.
int CWpaHelper::TriggerDhcp(const std::string& ifname) {
  if (!IsSafeIfname(ifname)) return -1;
  std::vector<std::string> argv;
  if (IsExecutable(root_ + "/sbin/udhcpc")) {
    // udhcpc sends up to 4 discover packets 1 s apart, exits once it has a lease (-q) and gives up
    // without one (-n), so the call does not hang on a silent network.
    argv = {root_ + "/sbin/udhcpc", "-q", "-T", "1", "-t", "4", "-n", "-i", ifname};
  } else if (IsExecutable(root_ + "/sbin/dhclient")) {
    argv = {root_ + "/sbin/dhclient", ifname};
  } else if (IsExecutable(root_ + "/sbin/dhcpcd")) {
    argv = {root_ + "/sbin/dhcpcd", ifname};
  } else {
    return -1;
  }
  RUX_LOGD(kWpaHelperTag, "trigger dhcp: %s", rux::ShellUtil::Join(argv).c_str());
  return rux::ShellUtil::Execute(argv) == 0 ? 0 : -1;
}

// Polls the ARP table for the IP address of the peer with this MAC, since the entry appears only
// after traffic with the peer. Blocks the caller for up to the time set by SetArpWait.
std::string CWpaHelper::CheckGCIP(const std::string& ifname, const std::string& mac) {
  RUX_LOGD(kWpaHelperTag, "CheckGCIP %s, %s", ifname.c_str(), mac.c_str());
  if (!IsSafeIfname(ifname) || mac.empty()) return std::string();
  FILE* f = fopen((root_ + "/proc/net/arp").c_str(), "r");
  if (f == nullptr) {
    RUX_LOGE(kWpaHelperTag, "Can not open route file");
    return std::string();
  }
  std::string ip;
  for (int pass = 0; pass < arp_passes_ && ip.empty(); pass++) {
    if (pass > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(arp_interval_ms_));
      // Read the file anew: the kernel's table is regenerated on each open, a test's file is
      // rewritten.
      fclose(f);
      f = fopen((root_ + "/proc/net/arp").c_str(), "r");
      // Returns here directly, so the fclose after the loop never gets a null file.
      if (f == nullptr) return std::string();
    }
    char line[128];
    while (fgets(line, sizeof(line), f) != nullptr) {
      // The MAC is compared without regard to case, as the kernel prints it in lower case and a
      // peer's may come in upper case.
      if (strstr(line, ifname.c_str()) == nullptr || strcasestr(line, mac.c_str()) == nullptr) continue;
      const char* blank = strchr(line, ' ');
      // The IP address is the first column, up to the first blank. Reading goes on to the end of
      // the file, so the last matching line wins.
      ip.assign(line, blank != nullptr ? static_cast<size_t>(blank - line) : strcspn(line, "\n"));
    }
  }
  fclose(f);
  return ip;
}

std::string CWpaHelper::GetInterfaceIp(const std::string& ifname) {
  RUX_LOGD(kWpaHelperTag, "ifname %s", ifname.c_str());
  if (!IsSafeIfname(ifname)) return std::string();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RUX_LOGE(kWpaHelperTag, "socket error: %s\n", strerror(errno));
    return std::string();
  }
  ifreq req;
  memset(&req, 0, sizeof(req));
  // Always fits: IsSafeIfname allows 15 characters and ifr_name holds 16.
  snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", ifname.c_str());
  req.ifr_addr.sa_family = AF_INET;
  std::string ip;
  // Also fails when the interface exists but has no IPv4 address yet; the result is then empty.
  if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
    RUX_LOGE(kWpaHelperTag, "ioctl error: %s\n", strerror(errno));
  } else {
    char buf[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, buf, sizeof(buf));
    ip = buf;
  }
  close(fd);
  return ip;
}

std::string CWpaHelper::CheckLocalMac(const std::string& ifname) {
  RUX_LOGD(kWpaHelperTag, "CheckLocalMac %s", ifname.c_str());
  if (!IsSafeIfname(ifname)) return std::string();
  std::string path = root_ + "/sys/class/net/" + ifname + "/address";
  if (path.size() > 127) return std::string();
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    RUX_LOGE(kWpaHelperTag, "Can not open address file");
    return std::string();
  }
  char mac[18] = {0};
  // 17 characters are six pairs of digits and five colons, which leaves out the line end. A
  // shorter file gives a shorter string.
  size_t n = fread(mac, 1, 17, f);
  fclose(f);
  std::string out(mac, n);
  RUX_LOGD(kWpaHelperTag, "CheckLocalMac %s", out.c_str());
  return out;
}

std::string CWpaHelper::FindGOIPFromRoute(const std::string& ifname) {
  RUX_LOGD(kWpaHelperTag, "FindGOIPFromRoute %s", ifname.c_str());
  if (!IsSafeIfname(ifname)) return std::string();
  FILE* f = fopen((root_ + "/proc/net/route").c_str(), "r");
  if (f == nullptr) {
    RUX_LOGE(kWpaHelperTag, "Can not open route file");
    return std::string();
  }
  std::string gw;
  char line[128];
  while (fgets(line, sizeof(line), f) != nullptr) {
    // The heading line begins with "Iface" and is passed over here unless that is the name asked
    // for. The search ends at the first line that matches.
    if (strncmp(line, ifname.c_str(), ifname.size()) != 0) continue;
    std::vector<std::string> fields = rux::SplitString(line, "\t");
    // Column 2 is the gateway; all zeros means a directly connected route, which leaves the result
    // empty.
    if (fields.size() > 2 && fields[2] != "00000000") gw = fields[2];
    break;
  }
  fclose(f);
  gw = HexToDottedIp(gw);
  RUX_LOGD(kWpaHelperTag, "Server ip: %s", gw.c_str());
  return gw;
}

// The route table prints the address as a little-endian word, so the pairs are read from the back:
// 0100A8C0 gives C0, A8, 00, 01, that is 192, 168, 0 and 1. Reading index 7 needs 8 characters;
// shorter text, the empty one included, comes back unchanged.
std::string CWpaHelper::HexToDottedIp(const std::string& text) {
  if (text.size() <= 7) return text;
  long parts[4];
  const int pos[4] = {6, 4, 2, 0};
  for (int i = 0; i < 4; i++) {
    char pair[3] = {text[pos[i]], text[pos[i] + 1], '\0'};
    char* end = nullptr;
    parts[i] = strtol(pair, &end, 16);
  }
  char buf[32];
  snprintf(buf, sizeof(buf), "%ld.%ld.%ld.%ld", parts[0], parts[1], parts[2], parts[3]);
  return buf;
}

}  // namespace WIFI
