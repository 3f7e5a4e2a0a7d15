// The bridge between the Wi-Fi helpers and wpa_supplicant: runs the command client on the
// "WIFI Thread", hands the helpers' commands to it by interface kind, routes its events to the
// helper of that kind, and offers the probes the helpers need once a link is up (DHCP, the ARP
// and route tables, an interface's address and MAC).
//
// The file-system root and the program paths are settings, so tests run the probes over a fake
// root and stub programs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace WIFI {

class WifiDirectHelper;
class WifiStationHelper;

// Results of SendCommand and SendCommandExpectOk.
enum WpaCommandResult : int { kCmdOk = 0, kCmdFailed = 1, kCmdNotReady = -1, kCmdNotOk = 4 };

class CWpaHelper {
 public:
  static CWpaHelper& GetInstance();
  virtual ~CWpaHelper();
  CWpaHelper(const CWpaHelper&) = delete;
  CWpaHelper& operator=(const CWpaHelper&) = delete;

  void Init();
  void Deinit();

  // reply: a buffer of kWpaReplySize bytes.
  int SendCommand(int kind, const char* command, char* reply);
  int SendCommandExpectOk(int kind, const char* command, char* reply);

  int TriggerDhcp(const std::string& ifname);
  std::string CheckGCIP(const std::string& ifname, const std::string& mac);
  std::string GetInterfaceIp(const std::string& ifname);
  std::string CheckLocalMac(const std::string& ifname);
  std::string FindGOIPFromRoute(const std::string& ifname);
  static std::string HexToDottedIp(const std::string& text);

  // The first existing control directory below the root; empty when none exists.
  std::string ControlDir() const;

  // Test settings: the directory that stands for "/" for the probes and programs, and the one
  // below which the control directories are looked for (both empty: the real root); the ARP wait.
  void SetRoot(const std::string& root);
  void SetControlRoot(const std::string& root) { control_root_ = root; }
  void SetArpWait(int passes, int interval_ms);

  int state() const { return state_.load(); }
  const std::string& root() const { return root_; }

  static void OnWpaMessage(const char* ifname, int kind, const char* text);
  static void OnWpaInitResult(const int* error);
  void DispatchEvent(const char* ifname, int kind, const char* text);

 private:
  CWpaHelper() = default;
  void WpaThreadMain();

  std::atomic<int> state_{0};
  std::mutex command_mu_;
  std::mutex thread_mu_;
  std::thread thread_;
  std::atomic<bool> thread_done_{true};
  std::atomic<WifiDirectHelper*> direct_{nullptr};
  std::atomic<WifiStationHelper*> station_{nullptr};
  std::string root_;
  std::string control_root_;
  int arp_passes_ = 200;
  int arp_interval_ms_ = 50;
};

}  // namespace WIFI
