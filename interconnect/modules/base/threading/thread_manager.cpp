#include "base/threading/thread_manager.h"

#include <vector>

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
    detached.swap(threads_);
  }
  for (auto& entry : detached) CBaseThread::StopAndDelete(entry.second);
}

int CThreadManager::CreateThread(const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inited_) return -1;
  int id = next_dynamic_id_++;
  auto* worker = new CBaseThread(id, name);
  threads_[id] = worker;
  worker->Start();
  return id;
}

void CThreadManager::DestroyThread(int id) {
  CBaseThread* worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inited_) return;
    auto it = threads_.find(id);
    if (it == threads_.end()) return;
    worker = it->second;
    threads_.erase(it);
  }
  CBaseThread::StopAndDelete(worker);
}

CBaseThread* CThreadManager::GetThread(int id) {
  auto it = threads_.find(id);
  if (it != threads_.end()) return it->second;
  const char* name = WellKnownThreadName(id);
  if (name == nullptr) return nullptr;
  auto* worker = new CBaseThread(id, name);
  threads_[id] = worker;
  worker->Start();
  return worker;
}

bool CThreadManager::PostBound(int id, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!inited_) return false;
  CBaseThread* worker = GetThread(id);
  if (worker == nullptr) return false;
  return worker->PostTask(std::move(task), std::string());
}

}  // namespace threading
}  // namespace base
