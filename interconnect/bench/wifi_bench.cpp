// Round trips of the Wi-Fi chain against the wpa_supplicant emulator, beside the floor of a raw
// unix-datagram echo in the same run:
// - RawDatagramEcho: one datagram to a C++ echo thread and back (the socket floor);
// - EmulatorPingDirect: one PING to the emulator through wpa_ctrl alone (the emulator's own cost);
// - BridgeCommand: "ping" through the bridge, command client, word splitter and table;
// - EventToListener: a command whose reply the emulator follows with an event, until the direct
//   helper's listener has it (command round trip plus event delivery on the WIFI Thread).
// Everything runs over unix sockets in a scratch directory; nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/log/rux_log.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_helper.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

extern "C" {
#include <wpa_ctrl.h>
}

namespace {

struct Listener : WIFI::IWifiDirectListener {
  std::mutex mu;
  std::condition_variable cv;
  long count = 0;
  void OnDeviceConnected(std::string, std::string, std::string) override {}
  void OnDeviceDisconnected(std::string) override {
    std::lock_guard<std::mutex> lock(mu);
    count++;
    cv.notify_all();
  }
  void OnDevicePskIncorrect() override {}
  void OnAdvertisementStarted(std::string, std::string, std::string, int, int) override {}
  void OnAdvertisementStopped(std::string) override {}
};

struct Setup {
  test_support::TempDir root{"wifi-bench"};
  test_support::PeerProcess emu;
  Listener listener;
  std::string ctrl;
  bool ok = false;
  Setup() {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    for (const char* d : {"/run", "/run/wpa_supplicant"}) mkdir((root.path() + d).c_str(), 0755);
    ctrl = root.path() + "/run/wpa_supplicant";
    if (emu.Start({"/usr/bin/python3", std::string(TESTING_DIR) + "/wpa_ctrl_emulator.py", "--ctrl-dir", ctrl,
                   "--iface", "p2p-dev-wlan0", "--iface", "wlan0"}) != "ready") {
      return;
    }
    emu.Ask("{\"op\": \"script\", \"cmd\": \"NOTE\", \"times\": null, \"events\": "
            "[[\"p2p-dev-wlan0\", \"AP-STA-DISCONNECTED 02:00:00:00:00:01\"]]}");
    WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
    wpa.SetControlRoot(root.path());
    WIFI::WifiDirectHelper::GetInstance().SetListener(&listener);
    wpa.Init();
    char reply[WIFI::kWpaReplySize];
    ok = wpa.SendCommand(WIFI::kKindP2p, "ping", reply) == WIFI::kCmdOk;
    emu.Ask("{\"op\": \"wait_attached\", \"iface\": \"p2p-dev-wlan0\"}");
  }
  ~Setup() {
    WIFI::WifiDirectHelper::GetInstance().SetListener(nullptr);
    WIFI::CWpaHelper::GetInstance().Deinit();
    emu.Finish();
  }
};

Setup& Env() {
  static Setup setup;
  return setup;
}

void RawDatagramEcho(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = sv[1]] {
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0 || (n == 4 && memcmp(buf, "quit", 4) == 0)) break;
      send(fd, buf, static_cast<size_t>(n), 0);
    }
  });
  char buf[4096];
  for (auto _ : state) {
    send(sv[0], "PING", 4, 0);
    benchmark::DoNotOptimize(recv(sv[0], buf, sizeof(buf), 0));
  }
  send(sv[0], "quit", 4, 0);
  echo.join();
  close(sv[0]);
  close(sv[1]);
}

void EmulatorPingDirect(benchmark::State& state) {
  Setup& env = Env();
  wpa_ctrl* ctrl = wpa_ctrl_open((env.ctrl + "/wlan0").c_str());
  if (!env.ok || ctrl == nullptr) {
    state.SkipWithError("no emulator");
    return;
  }
  char buf[256];
  for (auto _ : state) {
    size_t len = sizeof(buf);
    benchmark::DoNotOptimize(wpa_ctrl_request(ctrl, "PING", 4, buf, &len, nullptr));
  }
  wpa_ctrl_close(ctrl);
}

void BridgeCommand(benchmark::State& state) {
  if (!Env().ok) {
    state.SkipWithError("no emulator");
    return;
  }
  WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
  char reply[WIFI::kWpaReplySize];
  for (auto _ : state) benchmark::DoNotOptimize(wpa.SendCommand(WIFI::kKindStation, "ping", reply));
}

void EventToListener(benchmark::State& state) {
  Setup& env = Env();
  if (!env.ok) {
    state.SkipWithError("no emulator");
    return;
  }
  WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
  char reply[WIFI::kWpaReplySize];
  for (auto _ : state) {
    long before;
    {
      std::lock_guard<std::mutex> lock(env.listener.mu);
      before = env.listener.count;
    }
    wpa.SendCommand(WIFI::kKindP2p, "note x", reply);
    std::unique_lock<std::mutex> lock(env.listener.mu);
    env.listener.cv.wait_for(lock, std::chrono::seconds(5), [&] { return env.listener.count > before; });
  }
}

BENCHMARK(RawDatagramEcho);
BENCHMARK(EmulatorPingDirect);
BENCHMARK(BridgeCommand);
BENCHMARK(EventToListener);

}  // namespace

BENCHMARK_MAIN();
