// The invitation manager as the invitation tests run it: on the runtime threads, with the timer
// loop on a manual clock, for a device named "Hub One" (type 14, short id hash 11 22 33, Bluetooth
// address a0 a1 a2 ...) holding the test invitation key; and the phone's reading of a letter, by
// the phone peer's own decoder.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/threading/thread_manager.h"
#include "base/timer/clock.h"
#include "base/timer/timer.h"
#include "invite/invite_manager.h"
#include "loop_thread.h"
#include "python_tool.h"

const std::string kTestInviteKey = "Inv1teKeyForTest";  // a test value

// This device's side of the environment; the test adds the BLE advert hooks and peerKnown.
inline rux::InviteEnvironment TestInviteEnvironment() {
  rux::InviteEnvironment env;
  env.shortIdHash = [] { return std::string("\x11\x22\x33", 3); };
  env.deviceName = [] { return std::string("Hub One"); };
  env.deviceType = [] { return 14u; };
  env.localBtAddress = [](uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(0xa0 + i);
  };
  return env;
}

// Binds the runtime timers to loop (the runtime threads are started) and starts the manager afresh
// with env, the test key and callback.
inline void StartInviteManager(LoopThread& loop, const rux::InviteEnvironment& env,
                               rux::InviteManagerCallback* callback = nullptr) {
  loop.Run([&loop] { rux::Timer::InitLoop(loop.loop()); });
  rux::InviteManager& mgr = rux::InviteManager::GetInstance();
  mgr.SetEnvironment(env);
  mgr.SetInviteKey(kTestInviteKey);
  mgr.Reset();
  mgr.inviteCallback = callback;
  mgr.Init();
}

// Stops the manager, the timer loop and the runtime threads.
inline void StopInviteManager(LoopThread& loop) {
  rux::InviteManager& mgr = rux::InviteManager::GetInstance();
  mgr.DeInit();
  mgr.inviteCallback = nullptr;
  loop.Stop([] { rux::Timer::DeinitLoop(); });
  base::threading::CThreadManager::GetInstance().DeInit();
}

// Moves the clock in the manager's ticks and waits for each tick to run.
inline void AdvanceInviteTicks(rux::ManualClock& clock, uint64_t ms) {
  for (uint64_t done = 0; done < ms; done += rux::InviteManager::kTickMs) {
    clock.Advance(rux::InviteManager::kTickMs);
    ASSERT_TRUE(FlushDueTimers());
  }
}

// The letter as the phone reads it (phone_peer.letter's JSON); null when it could not.
inline nlohmann::json PhoneReadsLetter(const std::string& letter) {
  const std::vector<std::string> out = RunPython("-m phone_peer.letter", {letter});
  return out.size() == 1 ? nlohmann::json::parse(out[0]) : nlohmann::json();
}
