/*
 * Routes tasks to workers by id. Workers are created, looked up and unlinked under one registry
 * lock. Posts are refused until Init and again after DeInit, which empties the registry, so a
 * later Init starts with no workers.
 */
#include "base/threading/thread_manager.h"

#include <exception>
#include <vector>

#include "base/log/rux_log.h"

namespace base {
namespace threading {

namespace {
const char* const kWellKnownNames[kWellKnownThreadCount] = {
    "IO Thread",         "App Thread",         "Service Thread",  "Discovery Thread",
    "Connection Thread", "Interface security Thread", "ZebAccount Thread", "RMI SEND Thread",
    "RMI RECEIVE Thread", "BasicConn Thread",
};
}  // namespace

const char* WellKnownThreadName(int id) {
  if (id < 0 || id >= kWellKnownThreadCount) return nullptr;
  return kWellKnownNames[id];
}

CThreadManager& CThreadManager::GetInstance() {
  // Never destroyed: workers may still post while static destructors run at exit.
  static CThreadManager* instance = new CThreadManager();
  return *instance;
}

void CThreadManager::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  inited_ = true;
}

bool CThreadManager::IsInited() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inited_;
}

void CThreadManager::DeInit() {
  std::map<int, CBaseThread*> detached;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inited_ = false;
    // A task still running may post: with inited_ already false it is refused, so no new worker
    // appears while the old ones are joined.
    detached.swap(threads_);
  }
  for (auto& entry : detached) CBaseThread::StopAndDelete(entry.second);
}

int CThreadManager::CreateThread(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inited_) return -1;
  // DeInit leaves the counter alone: after ids 10 and 11, a DeInit and an Init, the next is 12.
  int id = next_dynamic_id_++;
  auto* worker = new CBaseThread(id, name);
  threads_[id] = worker;
  worker->Start();
  return id;
}

void CThreadManager::DestroyThread(int id, bool wait) {
  CBaseThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inited_) return;
    auto it = threads_.find(id);
    if (it == threads_.end()) return;
    worker = it->second;
    // A well-known id stays usable: the next post to it makes a fresh worker.
    threads_.erase(it);
  }
  CBaseThread::StopAndDelete(worker, wait);
}

CBaseThread* CThreadManager::GetThread(int id) {
  auto it = threads_.find(id);
  if (it != threads_.end()) return it->second;
  const char* name = WellKnownThreadName(id);
  if (name == nullptr) return nullptr;
  auto* worker = new CBaseThread(id, name);
  // Before Start, which gives a manual worker no thread.
  if (manual_ids_.count(id) != 0) worker->SetManual();
  threads_[id] = worker;
  worker->Start();
  return worker;
}

bool CThreadManager::PostCaught(int id, const char* tag, std::function<void()> task) {
  // tag is kept as a pointer until the task runs, so its text must live that long. Other exception
  // types pass on to the worker's RunTask, which logs them.
  return PostBound(id, [tag, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      RUX_LOGE(tag, "Exception %s", e.what());
    }
  });
}

void CThreadManager::SetManualThreads(std::set<int> ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  manual_ids_ = std::move(ids);
}

size_t CThreadManager::RunPending(int id) {
  CBaseThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = threads_.find(id);
    if (it == threads_.end()) return 0;
    worker = it->second;
  }
  // Outside the registry lock: the tasks post through it.
  return worker->RunPending();
}

bool CThreadManager::PostBound(int id, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inited_) return false;
  CBaseThread* worker = GetThread(id);
  if (worker == nullptr) return false;
  // Queued before the registry lock is released, so DestroyThread cannot free the worker between
  // the lookup and the post.
  return worker->PostTask(std::move(task), std::string());
}

}  // namespace threading
}  // namespace base
