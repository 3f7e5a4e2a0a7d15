// The fixture of the tests that drive Wi-Fi links down the whole chain (connection manager, Wi-Fi
// governor, system governor, helpers, bridge, command client) to the wpa_supplicant emulator at
// the control directory the bridge picks (/run/wpa_supplicant, a tmpfs of the test's own mount
// namespace: ctest starts it through testing/nsrun). The kernel tables, the DHCP client and iw
// come from a fake root of stubs; the runtime timers run on a manual clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <future>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "base/timer/timer.h"
#include "connection/connection_manager.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_encrypt.h"
#include "governor/wifi/wifi_governor.h"
#include "governor/wifi/wifi_station_helper.h"
#include "governor/wifi/wifi_sys_governor.h"
#include "governor/wifi/wpa_helper.h"
#include "log_sink.h"
#include "loop_thread.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

class WifiRoadTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  // The fake root (its routing table: the header, then route_rows), the runtime threads and timer
  // loop, the emulator, and the chain up to the connection manager; returns once the command
  // client is attached to each of the interfaces named.
  static void StartChain(const std::string& root_name, const std::string& route_rows,
                         std::initializer_list<const char*> attached) {
    root_ = new test_support::TempDir(root_name);
    const std::string& r = root_->path();
    for (const char* d : {"/proc", "/proc/net", "/sys", "/sys/class", "/sys/class/net", "/sys/class/net/p2p-wlan0-0",
                          "/sys/class/net/wlan0", "/sbin", "/usr", "/usr/sbin"}) {
      mkdir((r + d).c_str(), 0755);
    }
    const std::string stubs = std::string(TESTING_DIR) + "/wifi_stubs";
    symlink((stubs + "/dhclient").c_str(), (r + "/sbin/dhclient").c_str());
    symlink((stubs + "/iw").c_str(), (r + "/usr/sbin/iw").c_str());
    Arp("");
    WriteFile(r + "/proc/net/route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + route_rows);
    WriteFile(r + "/sys/class/net/p2p-wlan0-0/address", "02:aa:bb:cc:dd:ee\n");
    WriteFile(r + "/sys/class/net/wlan0/address", "02:aa:bb:cc:dd:01\n");
    setenv("WIFI_STUB_LOG", (r + "/stub.log").c_str(), 1);
    log_ = new LogSink();
    clock_ = new rux::ManualClock();
    base::threading::CThreadManager::GetInstance().Init();
    loop_ = new LoopThread();
    loop_->Run([] { rux::Timer::InitLoop(loop_->loop()); });
    emu_ = new test_support::PeerProcess();
    ASSERT_EQ(emu_->Start({"/usr/bin/python3", std::string(TESTING_DIR) + "/wpa_ctrl_emulator.py", "--ctrl-dir",
                           "/run/wpa_supplicant", "--iface", "p2p-dev-wlan0", "--iface", "wlan0"}),
              "ready");
    WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
    wpa.SetRoot(r);
    wpa.SetArpWait(20, 10);
    WIFI::WifiDirectHelper::GetInstance().SetSameSsidPauseMs(100);
    rux::ConnectionManager::GetInstance().Init();
    rux::WifiEncrypt::GetInstance().SetShortIdHashSource([] { return std::string("\x0a\xbc\xff", 3); });
    rux::WifiSysGovernor::GetInstance();  // starts the command client
    for (const char* iface : attached) {
      ASSERT_TRUE(Ask({{"op", "wait_attached"}, {"iface", iface}})["count"] == 1) << iface;
    }
  }
  static void StopChain() {
    rux::ConnectionManager::GetInstance().Deinit();
    rux::WifiGovernor::GetInstance().Disable();
    WIFI::CWpaHelper::GetInstance().Deinit();
    loop_->Stop([] { rux::Timer::DeinitLoop(); });
    base::threading::CThreadManager::GetInstance().DeInit();
    emu_->Finish();
    delete emu_;
    delete loop_;
    delete clock_;
    delete log_;
    delete root_;
  }
  // Before each test: the emulator's records and scripts cleared, the helpers and governors reset
  // and the log emptied.
  static void ResetChain() {
    Ask({{"op", "clear"}});
    WIFI::WifiDirectHelper::GetInstance().Reset();
    WIFI::WifiStationHelper::GetInstance().Reset();
    rux::WifiSysGovernor::GetInstance().Reset();
    rux::WifiGovernor::GetInstance().Reset();
    log_->clear();
  }
  // After each test, once its soft buses are gone: none is left, and links it left up are reset
  // with the governors before the next one.
  static void EndLinks() {
    Drain();
    EXPECT_EQ(rux::ConnectionManager::GetInstance().SoftBusCount(), 0u);
    rux::ConnectionManager::GetInstance().DropIdlePhyBuses();
  }

  static json Ask(const json& req) {
    std::string line = emu_->Ask(req.dump());
    return line.empty() ? json::object() : json::parse(line);
  }
  static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // The kernel's neighbour table: the header, then line.
  static void Arp(const std::string& line) {
    WriteFile(root_->path() + "/proc/net/arp",
              "IP address       HW type     Flags       HW address            Mask     Device\n" + line);
  }
  // Waits until the Connection Thread, then the App Thread, has run everything posted so far.
  static void Drain() {
    for (int id : {base::threading::kConnectionThread, base::threading::kAppThread}) {
      std::promise<void> done;
      base::threading::CThreadManager::GetInstance().PostTask(id, [&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
  }
  // Moves the runtime clock and waits until what came due has run and posted its tasks.
  static void Advance(uint64_t ms) {
    clock_->Advance(ms);
    ASSERT_TRUE(FlushDueTimers());
    Drain();
  }

  static inline test_support::TempDir* root_ = nullptr;
  static inline test_support::PeerProcess* emu_ = nullptr;
  static inline LogSink* log_ = nullptr;
  static inline rux::ManualClock* clock_ = nullptr;
  static inline LoopThread* loop_ = nullptr;
};
