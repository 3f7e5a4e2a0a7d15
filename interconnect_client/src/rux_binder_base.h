// What every client object of the library is built on. RUXBinderBase owns the object's work thread
// ("RUXBinderBase"), binds to and unbinds from the runtime service once per life cycle and turns
// the runtime service's status notifications into calls of the user's process callback on that
// thread. RUXImpl adds the client id, the request builder and the runtime's API level, asked once
// and remembered.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "runtime_service.h"
#include "task_thread.h"

namespace rux {

class RUXMessageHandler;

class RUXProcessCallback {
 public:
  virtual ~RUXProcessCallback() = default;
  virtual void OnProcessConnected() = 0;
  virtual void OnProcessDisconnected() = 0;
  virtual void OnProcessConnectionError() = 0;
};

class RUXBinderBase : public RUXRuntimeStatusCallback, public base::threading::TaskThread {
 public:
  explicit RUXBinderBase(RUXProcessCallback* process_callback);
  ~RUXBinderBase() override;

  void Init();
  void Destroy();
  bool IsInited() const { return inited_; }

  void OnRuntimeConnected() override;
  void OnRuntimeDisconnected() override;
  void OnRuntimeError() override;

 protected:
  virtual void OnBinderConnected() {}
  virtual void DoDestroy() {}
  // For destructors of derived classes, before their members go: no more notifications, and no
  // task of this object still waiting or running.
  void Detach();

 private:
  std::mutex init_mutex_;
  std::atomic<bool> inited_{false};
  RUXProcessCallback* process_callback_;
};

class RUXImpl : public RUXBinderBase {
 public:
  RUXImpl(const std::string& client_id, RUXProcessCallback* process_callback);
  ~RUXImpl() override = default;

  const std::string& GetClientId() const { return client_id_; }
  // -1 while unbound; otherwise the cached level, asked of the runtime (up to 10 s) while unknown.
  int GetRuntimeApiLevel();

 protected:
  void DoDestroy() override {}

  RUXMessageHandler* message_handler_;
  const std::string client_id_;

 private:
  std::atomic<int> runtime_api_level_{-1};
};

// "2.10.57" -> 2010057: up to three dotted numbers (missing ones 0), each 0 to 999, as three-digit
// groups. -1 when a part is out of range.
int RUXVersionToInt(const char* version);

}  // namespace rux
