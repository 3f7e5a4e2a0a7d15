// Latency of a Wi-Fi link create through the whole chain, beside one command round trip to the
// same wpa_supplicant emulator in the same run:
// - EmulatorCommand: one "ping" through the bridge and command client (the floor of one step);
// - GroupOwnerCreate: Create on a soft bus until its owner has onLinkCreate (the manager's
//   Connection Thread, the Wi-Fi governor, credentials, the system governor, the direct helper's
//   ten commands and the group-started event on the WIFI Thread); the destroy after each create
//   is not timed.
// Everything runs over unix sockets in a scratch directory; nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/log/rux_log.h"
#include "base/threading/thread_manager.h"
#include "base/threading/uv_task_thread.h"
#include "base/timer/timer.h"
#include "connection/connection_manager.h"
#include "governor/wifi/wifi_direct_helper.h"
#include "governor/wifi/wifi_encrypt.h"
#include "governor/wifi/wpa_cli.h"
#include "governor/wifi/wpa_helper.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

namespace {

// Turns link callbacks, which arrive on other threads, into counters that the benchmark thread can
// wait on. Both counters change only under mu.
struct Owner : rux::IConnectionCallback {
  std::mutex mu;
  std::condition_variable cv;
  long created = 0;
  long destroyed = 0;
  int onLinkCreate(const rux::ConnectionInfo&, unsigned) override { return Bump(&created); }
  int onLinkDestory(const rux::ConnectionReason&, unsigned) override { return Bump(&destroyed); }
  int onLinkConnect(const rux::ConnectionInfo&, unsigned) override { return 0; }
  int onLinkDisconnect(const rux::ConnectionReason&, unsigned) override { return 0; }
  // An exception or a timeout counts as destroyed too, so a wait for the end of a link is released
  // whichever way it ends.
  int onLinkExcepted(const rux::ConnectionReason&, unsigned) override { return Bump(&destroyed); }
  int onLinkTimeout(const rux::ConnectionReason&, unsigned) override { return Bump(&destroyed); }
  int Bump(long* n) {
    std::lock_guard<std::mutex> lock(mu);
    (*n)++;
    cv.notify_all();
    return 0;
  }
  // Waits for a count, not for a signal, so a callback that came before the wait is not missed.
  // Returns false if the count is not reached within 10 seconds.
  bool Wait(long* n, long want) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return *n >= want; });
  }
};

// Holds the emulator, the loop thread and the set-up singletons for the whole process. Members are
// destroyed in reverse order, so the scratch directory outlives the emulator object that uses it.
// ok stays false unless the ping at the end of the constructor succeeds.
struct Setup {
  test_support::TempDir root{"link-bench"};
  test_support::PeerProcess emu;
  uv_loop_t loop{};
  std::thread loop_thread;
  Owner owner;
  bool ok = false;
  Setup() {
    rux::log::SetSink([](int, const std::string&, const std::string&) {});
    // mkdir makes one level at a time, so the parent comes first.
    for (const char* d : {"/run", "/run/wpa_supplicant"}) mkdir((root.path() + d).c_str(), 0755);
    const std::string ctrl = root.path() + "/run/wpa_supplicant";
    if (emu.Start({"/usr/bin/python3", std::string(TESTING_DIR) + "/wpa_ctrl_emulator.py", "--ctrl-dir", ctrl,
                   "--iface", "p2p-dev-wlan0", "--iface", "wlan0"}) != "ready") {
      return;
    }
    emu.Ask(R"({"op": "script", "cmd": "P2P_GROUP_ADD", "times": null, "add": ["p2p-wlan0-0"], "events": )"
            R"([["p2p-dev-wlan0", "P2P-GROUP-STARTED p2p-wlan0-0 GO ssid=\"DIRECT-0abcff\" freq=2437 )"
            R"(passphrase=\"pass1234\" go_dev_addr=02:11:22:33:44:55"]]})");
    // The counterpart of the script above: it takes the group interface away again, so that each
    // iteration can create it anew.
    emu.Ask(R"({"op": "script", "cmd": "P2P_GROUP_REMOVE", "times": null, "remove": ["p2p-wlan0-0"], "events": )"
            R"([["p2p-dev-wlan0", "P2P-GROUP-REMOVED p2p-wlan0-0 GO reason=REQUESTED"]]})");
    base::threading::CThreadManager::GetInstance().Init();
    uv_loop_init(&loop);
    // uv_run returns once a loop has nothing active, so the task thread is attached to the loop
    // before the loop thread starts.
    base::threading::UvTaskThread::GetInstance().Init(&loop);
    loop_thread = std::thread([this] { uv_run(&loop, UV_RUN_DEFAULT); });
    // A libuv loop may be touched only from its own thread, so the timers are set up by a task
    // posted to it.
    base::threading::UvTaskThread::GetInstance().PostTask([this] { rux::Timer::InitLoop(&loop); });
    WIFI::CWpaHelper::GetInstance().SetControlRoot(root.path());
    rux::ConnectionManager::GetInstance().Init();
    // These three bytes, written in hex, are the 0abcff in the scripted SSID DIRECT-0abcff.
    rux::WifiEncrypt::GetInstance().SetShortIdHashSource([] { return std::string("\x0a\xbc\xff", 3); });
    rux::WifiSysGovernor::GetInstance();
    char reply[WIFI::kWpaReplySize];
    ok = WIFI::CWpaHelper::GetInstance().SendCommand(WIFI::kKindP2p, "ping", reply) == WIFI::kCmdOk;
    // Waits for the listener to attach, so that a group-started event is not sent before anyone
    // receives it.
    emu.Ask(R"({"op": "wait_attached", "iface": "p2p-dev-wlan0"})");
  }
  // Stops the users before what they rely on: manager, governor and command client first, then the
  // loop and the worker threads, and the emulator last, so that commands sent during shutdown
  // still have a peer.
  ~Setup() {
    rux::ConnectionManager::GetInstance().Deinit();
    rux::WifiGovernor::GetInstance().Disable();
    WIFI::CWpaHelper::GetInstance().Deinit();
    base::threading::UvTaskThread::GetInstance().PostTask([] {
      rux::Timer::DeinitLoop();
      base::threading::UvTaskThread::GetInstance().Deinit();
    });
    // The thread was never started if the emulator failed to come up, hence the check.
    if (loop_thread.joinable()) loop_thread.join();
    base::threading::CThreadManager::GetInstance().DeInit();
    emu.Finish();
  }
};

// Built on first use and shared by both benchmarks, which call it ahead of their timed loops, so
// the set-up is not measured.
Setup& Env() {
  static Setup setup;
  return setup;
}

void EmulatorCommand(benchmark::State& state) {
  if (!Env().ok) {
    state.SkipWithError("no emulator");
    return;
  }
  WIFI::CWpaHelper& wpa = WIFI::CWpaHelper::GetInstance();
  char reply[WIFI::kWpaReplySize];
  for (auto _ : state) benchmark::DoNotOptimize(wpa.SendCommand(WIFI::kKindP2p, "ping", reply));
}

void GroupOwnerCreate(benchmark::State& state) {
  Setup& env = Env();
  if (!env.ok) {
    state.SkipWithError("no emulator");
    return;
  }
  rux::ConnectionManager& cm = rux::ConnectionManager::GetInstance();
  rux::LinkCreateOption options;
  options.link_type = 1;
  options.wifi.config.role = 0;
  // Channel 6 is 2437 MHz, the frequency in the scripted group-started event.
  options.wifi.config.channel = 6;
  rux::SoftBusObject* handle = cm.Register(&env.owner);
  for (auto _ : state) {
    // Taken before Create, so a callback that arrives at once still counts: from 7, the wait ends
    // at 8.
    const long created = env.owner.created;
    cm.Create(handle, options);
    if (!env.owner.Wait(&env.owner.created, created + 1)) {
      state.SkipWithError("no onLinkCreate");
      // Leaves the loop instead of returning, so that the handle is still unregistered.
      break;
    }
    state.PauseTiming();
    const long destroyed = env.owner.destroyed;
    cm.Destory(handle);
    // The next create must not start while this link is still being taken down.
    env.owner.Wait(&env.owner.destroyed, destroyed + 1);
    state.ResumeTiming();
  }
  cm.Unregister(handle);
}

BENCHMARK(EmulatorCommand);
// The work happens on other threads while this one sleeps in Wait, so its CPU time would say
// little; wall time is used instead.
BENCHMARK(GroupOwnerCreate)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
