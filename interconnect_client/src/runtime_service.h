// The process-wide client end of the runtime's IPC pipe. One thread ("RuntimeService") runs its
// own libuv loop with the pipe transport on it. The first bound client object makes it connect;
// it sends messages, carries out synchronous calls (a request with msg_mode 1, then the reply
// whose sync_id names it), hands every other message to the installed handlers and tells the bound
// objects when the link comes up or goes away. It never reconnects by itself: after a loss every
// bound object is told and forgotten, and the next Bind connects anew.
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ipc/transport.h"
#include "rux_runtime_ipc.pb.h"

namespace rux {

// Result codes of a call, with the texts of the request code table.
enum CallCode : int { kCallOk = 0, kCallTimeOut = -9, kCallCanceled = -11 };

class RUXRuntimeStatusCallback {
 public:
  virtual void OnRuntimeConnected() = 0;
  virtual void OnRuntimeDisconnected() = 0;
  virtual void OnRuntimeError() = 0;
  virtual ~RUXRuntimeStatusCallback() = default;
};

class RUXMessageHandlerCallback {
 public:
  virtual bool Accept(const runtime::ipc::Message& message) = 0;
  virtual void Dispatch(const runtime::ipc::Message& message) = 0;
  virtual ~RUXMessageHandlerCallback() = default;
};

// Waits awake, for a short while, until `set` holds; false if it did not come in that time.
// A call's reply usually comes within tens of microseconds, and waking a thread that went to
// sleep costs about as much again. Where this process may use only one core, the thread that
// sets the flag needs that core, so this returns at once.
bool WaitAwakeBriefly(const std::atomic<bool>& set);

// One waiting call, shared by its caller and the reply path. The first result wins.
template <class Code, class Response>
class CallFuture {
 public:
  explicit CallFuture(int32_t id) : id_(id) {}
  virtual ~CallFuture() = default;

  // Whoever sets the result holds a reference to the future, so the wake-up may follow the unlock:
  // a waiter woken under the lock would only sleep again until the lock is free.
  void SetResult(Code code, const std::string& text, std::shared_ptr<Response> response) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_) return;
      code_ = code;
      error_text_ = text;
      response_ = std::move(response);
      ready_ = true;
      set_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
  }
  void SetResult(std::shared_ptr<Response> response) { SetResult(kCallOk, "RequestCode succeed", std::move(response)); }
  // Waits on the steady clock, so a step of the wall clock neither ends nor stretches the wait.
  void WaitFor(long timeout_ms) {
    WaitAwakeBriefly(set_);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!cv_.wait_until(lock, deadline, [this] { return ready_; })) {
      code_ = kCallTimeOut;
      error_text_ = "RMI call time out";
      ready_ = true;
    }
  }
  int32_t id() const { return id_; }
  Code code() {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  std::string error_text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_text_;
  }
  std::shared_ptr<Response> response() {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
  }

 private:
  const int32_t id_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::atomic<bool> set_{false};  // ready_ by a result, readable without the lock
  Code code_{};
  std::string error_text_;
  std::shared_ptr<Response> response_;
};

class RuntimeService final : public ITransportManager::Callback,
                             public Transport::Callback,
                             public RUXRuntimeStatusCallback {
 public:
  static RuntimeService* GetInstance();

  int Bind(RUXRuntimeStatusCallback* callback);
  void Unbind(RUXRuntimeStatusCallback* callback);
  void InstallMessageHandler(RUXMessageHandlerCallback* handler);
  void UninstallMessageHandler(RUXMessageHandlerCallback* handler);
  int SendMessage(const runtime::ipc::Message& message);
  int InvokeMessage(runtime::ipc::Message& request, runtime::ipc::Message& reply, long timeout_ms);
  int GenMessageId() { return next_message_id_.fetch_add(1); }

  void OnNewTransport(Transport* transport) override;
  void OnTransportErr(int status) override;
  void OnTransMsgReceived(Transport* transport, const std::string& body) override;
  void OnTransError(Transport* transport, int status) override;
  void OnRuntimeConnected() override;
  void OnRuntimeDisconnected() override;
  void OnRuntimeError() override;

  // The pipe path; tests and benchmarks may point the process at another one before the first
  // Bind.
  static void SetPipePath(const std::string& path);
  // At exit: closes every handle of the loop and waits (a little) for the loop thread to end.
  void StopLoop();

 private:
  RuntimeService();
  ~RuntimeService() override;
  void LoopThread();
  void ConnectRuntime();
  void DisconnectRuntime();
  void RetireTransport();
  void CancelAllCalls();

  using Future = CallFuture<int, runtime::ipc::Message>;

  bool is_start_ = false;
  bool is_conneted_ = false;
  bool is_connecting_ = false;
  uv_loop_t loop_{};
  uv_timer_t keep_alive_{};
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  Transport* transport_ = nullptr;
  // One manager per connect attempt: a manager's pipe handle cannot be set up again while libuv
  // still closes it, so a used manager is retired and freed once its handles are closed.
  std::shared_ptr<TransportManager> transport_manager_;
  std::set<RUXRuntimeStatusCallback*> status_callbacks_;
  std::recursive_mutex status_mutex_;
  std::set<RUXMessageHandlerCallback*> message_handlers_;
  std::mutex handler_mutex_;
  std::atomic<int32_t> next_message_id_{0};
  std::map<int32_t, std::shared_ptr<Future>> call_futures_;
  std::mutex call_mutex_;
};

}  // namespace rux
