// The runtime singleton: the one libuv loop and its thread "RUXRT Thread", the IPC pipe server and
// one SDK client per pipe connection. Start-up initialises the settings store and every manager on
// the runtime thread before the loop runs, and the pipe server start is a task on that loop, so no
// client is served before all of them are ready. Beside it, a warm-up thread makes what start-up
// needs that costs time without needing the loop: the TLS library's set-up and the device's
// identity (its device commands and key pair); whoever needs either first waits for it.
//
// Stop de-initialises the managers on the caller's thread, then posts the loop's own teardown
// (timers unbound, the keep-alive timer closed, the loop stopped) to the loop thread and joins it.
#pragma once

#include <uv.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "ipc/transport.h"

namespace rux {

class SDKClient;

class RUXRuntime : public ITransportManager::Callback, public Transport::Callback {
 public:
  static constexpr const char* kVersion = "2.10.57";

  static RUXRuntime& GetInstance();

  int StartPipeServer();
  void CreateRuntimeThread();
  int Stop();
  bool server_started() const { return server_started_.load(); }
  bool running() const { return running_.load(); }

  // Runs fn at once on the calling thread; an empty fn throws std::bad_function_call.
  static void RunTask(const std::function<void()>& fn) { fn(); }

  void OnNewTransport(Transport* t) override;
  void OnTransportErr(int status) override;
  void OnTransMsgReceived(Transport* t, const std::string& body) override;
  void OnTransError(Transport* t, int status) override;

 private:
  RUXRuntime();
  ~RUXRuntime();
  static void ThreadBody(void* arg);
  int RunLoop();
  SDKClient* FindSDKClient(Transport* t);
  void CreateSDKClient(Transport* t);
  void DeleteSDKClient(Transport* t);
  void JoinWarmUp();

  uv_loop_t loop_{};
  std::atomic<bool> server_started_{false};
  std::atomic<bool> running_{false};
  std::shared_ptr<TransportManager> transport_manager_;
  std::list<SDKClient*> clients_;
  uv_thread_t thread_{};
  bool thread_joinable_ = false;
  std::thread warm_up_;
  uv_timer_t keep_alive_{};
  bool keep_alive_open_ = false;
};

}  // namespace rux
