// The process-wide registry of the runtime's shared workers, by id. Ids 0 to 9 are well known and
// their workers come into being on the first post; CreateThread adds workers from id 10 upward, and
// ids are never reused.
//
// Lock order: the registry lock, then a worker's queue lock. Workers are stopped and joined outside
// the registry lock, because a running task may post through the registry.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "base/threading/base_thread.h"

namespace base {
namespace threading {

enum WellKnownThread : int {
  kIoThread = 0,
  kAppThread = 1,
  kServiceThread = 2,
  kDiscoveryThread = 3,
  kConnectionThread = 4,
  kInterfaceSecurityThread = 5,
  kZebAccountThread = 6,
  kRmiSendThread = 7,
  kRmiReceiveThread = 8,
  kBasicConnThread = 9,
  kWellKnownThreadCount = 10,
};

// Name of a well-known worker; null for any other id.
const char* WellKnownThreadName(int id);

class CThreadManager {
 public:
  static CThreadManager& GetInstance();

  void Init();
  void DeInit();
  bool IsInited();
  // -1 before Init or after DeInit.
  int CreateThread(const char* name);
  // Stops and frees worker id. With wait false the caller does not wait for a task the worker is
  // running: the worker ends after it and frees itself.
  void DestroyThread(int id, bool wait = true);
  // The caller holds the registry lock (GetMutex) and has tested that the registry is initialised.
  CBaseThread* GetThread(int id);
  std::mutex& GetMutex() { return mutex_; }
  bool IsInitedLocked() const { return inited_; }

  // Queues task on worker id, with any std::exception it throws caught and logged as
  // "Exception %s" under tag: a throwing codec or callback ends only its own task. False as
  // PostTask.
  bool PostCaught(int id, const char* tag, std::function<void()> task);

  // Tests: the workers of these ids made from now on are manual (no thread of their own); their
  // tasks run when RunPending is called. An empty set restores real workers.
  void SetManualThreads(std::set<int> ids);
  // Runs the queued tasks of a manual worker on the calling thread, and those they post, until its
  // queue is empty; the number run (0 for a worker that does not exist).
  size_t RunPending(int id);

  // Binds the callable and its arguments into one task and queues it, unnamed, on worker id. False
  // when the registry is not initialised or id names no worker and is not a well-known one.
  template <class F, class... Args>
  bool PostTask(int id, F&& f, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      return PostBound(id, std::function<void()>(std::forward<F>(f)));
    } else {
      return PostBound(id, std::function<void()>(std::bind(std::forward<F>(f), std::forward<Args>(args)...)));
    }
  }

 private:
  CThreadManager() = default;
  ~CThreadManager() = default;
  bool PostBound(int id, std::function<void()> task);

  std::mutex mutex_;
  std::map<int, CBaseThread*> threads_;
  bool inited_ = false;
  int next_dynamic_id_ = kWellKnownThreadCount;
  std::set<int> manual_ids_;
};

}  // namespace threading
}  // namespace base
