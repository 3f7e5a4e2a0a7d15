// Thread watchdog: a registered thread must feed it more often than its limit in seconds; a
// thread not fed for its limit and one second more is reported to the die callback, and again every
// second until it feeds. The checker thread sleeps until the first moment a thread could be
// overdue, so a program whose threads feed in time wakes it once per feed period. All calls act on
// the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velk {
namespace thread_wdog {

using DieCallback = std::function<void(int tid, const std::string& name)>;

void Register(const std::string& name, uint16_t limit);
void FeedDog();
void Unregister();
void Start();
void Stop();

// The default die callback: logs and has every process of this program terminated by name.
void OnThreadDie(int tid, const std::string& name);
// Replaces the die callback (empty: none). It runs in the checker thread with the table locked,
// so it must not call Register, FeedDog or Unregister.
void SetDieCallback(DieCallback cb);
// One check by count, as the checker does it by time: counts every entry down or reports it dead.
void CheckOnce();
// Number of registered threads.
size_t Size();

}  // namespace thread_wdog
}  // namespace velk
