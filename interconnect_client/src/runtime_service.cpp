#include "runtime_service.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <thread>

#include "base/log/rux_log.h"
#include "base/threading/uv_task_thread.h"

namespace rux {

namespace {
const char* const kRuntimeServiceTag = "RuntimeService";
constexpr uint64_t kKeepAliveMs = 3600000;

std::mutex& PathMutex() {
  static std::mutex m;
  return m;
}
std::string& PipePath() {
  static std::string path = TransportManager::PipeName();
  return path;
}
}  // namespace

bool WaitAwakeBriefly(const std::atomic<bool>& set) {
  // 100 us covers the runtime's answer to a plain request on an idle machine; a slower answer
  // finds the caller asleep as before.
  static const bool several_cores = [] {
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  }();
  if (!several_cores) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
  do {
    for (int i = 0; i < 64; ++i) {
      if (set.load(std::memory_order_acquire)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
      asm volatile("yield");
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return set.load(std::memory_order_acquire);
}

void RuntimeService::SetPipePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(PathMutex());
  PipePath() = path;
}

RuntimeService* RuntimeService::GetInstance() {
  // Built on first use and never destroyed: the loop thread is detached and may still run while
  // the process exits, so the object it uses must outlive every static destructor.
  static RuntimeService* instance = new RuntimeService();
  return instance;
}

RuntimeService::RuntimeService() {
  // A write to a pipe the runtime has closed must fail with EPIPE, not end the process. The
  // process's own choice stands when it has made one.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  std::thread(&RuntimeService::LoopThread, this).detach();
  {
    std::unique_lock<std::mutex> lock(start_mutex_);
    start_cv_.wait(lock, [this] { return is_start_; });
  }
  // Registered after the loop thread has made the task runner and logged, so it runs before their
  // static objects are destroyed at exit: the loop must not run on into freed objects.
  atexit([] { RuntimeService::GetInstance()->StopLoop(); });
}

void RuntimeService::StopLoop() {
  base::threading::UvTaskThread::GetInstance().PostTask([this] {
    base::threading::UvTaskThread::GetInstance().Deinit();
    uv_walk(
        &loop_,
        [](uv_handle_t* handle, void*) {
          if (!uv_is_closing(handle)) uv_close(handle, nullptr);
        },
        nullptr);
  });
  std::unique_lock<std::mutex> lock(start_mutex_);
  start_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return !is_start_; });
}

RuntimeService::~RuntimeService() {
  transport_manager_.reset();
  CancelAllCalls();
}

void RuntimeService::LoopThread() {
  pthread_setname_np(pthread_self(), "RuntimeService");
  uv_loop_init(&loop_);
  base::threading::UvTaskThread::GetInstance().Init(&loop_);
  uv_timer_init(&loop_, &keep_alive_);
  uv_timer_start(&keep_alive_, [](uv_timer_t*) {}, 0, kKeepAliveMs);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    is_start_ = true;
  }
  start_cv_.notify_all();
  RUX_LOGI(kRuntimeServiceTag, "runtime_service_thread start thread success..");
  int r = uv_run(&loop_, UV_RUN_DEFAULT);
  RUX_LOGI(kRuntimeServiceTag, "runtime_service_thread stop thread success1..%d", r);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    is_start_ = false;
  }
  start_cv_.notify_all();
  base::threading::UvTaskThread::GetInstance().Deinit();
  uv_loop_close(&loop_);
}

int RuntimeService::Bind(RUXRuntimeStatusCallback* callback) {
  RUX_LOGI(kRuntimeServiceTag, "Bind...%p", static_cast<void*>(callback));
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  if (is_conneted_) {
    callback->OnRuntimeConnected();
  } else if (!is_connecting_) {
    is_connecting_ = true;
    ConnectRuntime();
  }
  status_callbacks_.insert(callback);
  return 0;
}

void RuntimeService::ConnectRuntime() {
  RUX_LOGI(kRuntimeServiceTag, "RuntimeService::ConnectRuntimeCallback------------------");
  std::string path;
  {
    std::lock_guard<std::mutex> lock(PathMutex());
    path = PipePath();
  }
  transport_manager_ = std::make_shared<TransportManager>();
  transport_manager_->ConnectServer(path, this);
}

void RuntimeService::Unbind(RUXRuntimeStatusCallback* callback) {
  RUX_LOGI(kRuntimeServiceTag, "Unbind...%p", static_cast<void*>(callback));
  bool cancel = false;
  {
    std::lock_guard<std::recursive_mutex> lock(status_mutex_);
    status_callbacks_.erase(callback);
    for (auto* cb : status_callbacks_) RUX_LOGI(kRuntimeServiceTag, "callback=%p", static_cast<void*>(cb));
    const bool empty = status_callbacks_.empty();
    RUX_LOGI(kRuntimeServiceTag, "runtime_service_thread status.. is_empty=%d, is_conneted_=%d, is_start_=%d, count=%d",
             empty ? 1 : 0, is_conneted_ ? 1 : 0, is_start_ ? 1 : 0, static_cast<int>(status_callbacks_.size()));
    if (empty || !is_conneted_) {
      DisconnectRuntime();
      cancel = true;
    }
  }
  if (cancel) CancelAllCalls();
}

void RuntimeService::DisconnectRuntime() {
  RUX_LOGI(kRuntimeServiceTag, "RuntimeService::DisconnectRuntimeCallback------------------");
  if (transport_ != nullptr) {
    RetireTransport();
    is_conneted_ = false;
  }
}

// Under the status lock. The transport and its manager's pipe are closed on the loop; the manager
// is freed by a timer, which fires only after libuv has run the close callbacks.
void RuntimeService::RetireTransport() {
  Transport* transport = transport_;
  std::shared_ptr<TransportManager> manager = transport_manager_;
  transport_ = nullptr;
  if (!manager) return;
  if (transport != nullptr) manager->CloseTransport(transport);
  manager->Stop();
  base::threading::UvTaskThread::GetInstance().PostTask([manager] {}, 1, 0, "");
}

void RuntimeService::CancelAllCalls() {
  std::map<int32_t, std::shared_ptr<Future>> calls;
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    calls.swap(call_futures_);
  }
  for (auto& entry : calls) entry.second->SetResult(kCallCanceled, "Call is canceled", nullptr);
}

void RuntimeService::InstallMessageHandler(RUXMessageHandlerCallback* handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  message_handlers_.insert(handler);
}

void RuntimeService::UninstallMessageHandler(RUXMessageHandlerCallback* handler) {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  message_handlers_.erase(handler);
}

int RuntimeService::SendMessage(const runtime::ipc::Message& message) {
  std::string body;
  message.SerializeToString(&body);
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  if (transport_ == nullptr) return -1;
  return transport_->SendMsg(body);
}

int RuntimeService::InvokeMessage(runtime::ipc::Message& request, runtime::ipc::Message& reply, long timeout_ms) {
  RUX_LOGD(kRuntimeServiceTag, "RuntimeService::InvokeMessage");
  const int32_t id = request.msg_id();
  std::shared_ptr<Future> future;
  {
    std::lock_guard<std::mutex> lock(call_mutex_);
    if (call_futures_.count(id) == 0) {
      future = std::make_shared<Future>(id);
      call_futures_[id] = future;
    }
  }
  if (!future) {
    RUX_LOGE(kRuntimeServiceTag, "InvokeMessage: err_msg=call_future is null, msg_class=%d, msg_type=%d, msg_id=%d",
             request.msg_class(), request.msg_type(), id);
    return -1;
  }
  auto forget = [this, id, &future] {
    std::lock_guard<std::mutex> lock(call_mutex_);
    auto it = call_futures_.find(id);
    if (it != call_futures_.end() && it->second == future) call_futures_.erase(it);
  };
  request.set_msg_mode(1);
  int ret = SendMessage(request);
  if (ret != 0) {
    RUX_LOGE(kRuntimeServiceTag,
             "InvokeMessage: err_msg=SendMessage error, ret=%d, msg_class=%d, msg_type=%d, msg_id=%d", ret,
             request.msg_class(), request.msg_type(), id);
    forget();
    return -1;
  }
  future->WaitFor(timeout_ms);
  forget();
  if (future->code() != kCallOk) {
    RUX_LOGE(kRuntimeServiceTag, "InvokeMessage: err_code=%d, msg_class=%d, msg_type=%d, msg_id=%d, err_msg=%s",
             future->code(), request.msg_class(), request.msg_type(), id, future->error_text().c_str());
    return -1;
  }
  auto response = future->response();
  if (response) reply = *response;
  return 0;
}

void RuntimeService::OnNewTransport(Transport* transport) {
  RUX_LOGI(kRuntimeServiceTag, "OnNewTransport");
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  transport_ = transport;
  transport->StartRead(this);
  is_connecting_ = false;
  is_conneted_ = true;
  OnRuntimeConnected();
}

void RuntimeService::OnTransportErr(int status) {
  RUX_LOGI(kRuntimeServiceTag, "OnTransportErr,status=%d", status);
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  is_conneted_ = false;
  is_connecting_ = false;
  RetireTransport();
  OnRuntimeDisconnected();
}

void RuntimeService::OnTransError(Transport* transport, int status) {
  RUX_LOGE(kRuntimeServiceTag, "OnTransError");
  {
    // A transport already given up by Unbind reports nothing more.
    std::lock_guard<std::recursive_mutex> lock(status_mutex_);
    if (transport != transport_) return;
  }
  OnRuntimeError();
}

void RuntimeService::OnRuntimeConnected() {
  RUX_LOGI(kRuntimeServiceTag, "OnRuntimeConnected--------------");
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  // A copy: a callback may bind or unbind from inside its notification.
  auto callbacks = status_callbacks_;
  for (auto* cb : callbacks) cb->OnRuntimeConnected();
}

void RuntimeService::OnRuntimeError() {
  RUX_LOGI(kRuntimeServiceTag, "OnRuntimeError-------------");
  {
    std::lock_guard<std::recursive_mutex> lock(status_mutex_);
    is_conneted_ = false;
    is_connecting_ = false;
    // The failed transport would refuse every send; it is closed at once instead of being kept.
    RetireTransport();
    OnRuntimeDisconnected();
  }
  // No reply can come over a lost pipe: a waiting call ends now, not at its time-out, and does
  // not hold up the work thread of its client (whose disconnect notice queues behind it).
  CancelAllCalls();
}

void RuntimeService::OnRuntimeDisconnected() {
  RUX_LOGI(kRuntimeServiceTag, "OnRuntimeDisconnected-------------");
  std::lock_guard<std::recursive_mutex> lock(status_mutex_);
  auto callbacks = status_callbacks_;
  for (auto* cb : callbacks) cb->OnRuntimeDisconnected();
  status_callbacks_.clear();
}

void RuntimeService::OnTransMsgReceived(Transport* transport, const std::string& body) {
  auto message = std::make_shared<runtime::ipc::Message>();
  if (!message->ParseFromString(body)) {
    RUX_LOGE(kRuntimeServiceTag, "RuntimeService::OnTransMsgReceived parse failed");
    return;
  }
  if (message->msg_mode() == 2) {
    RUX_LOGD(kRuntimeServiceTag, "message used to IPC sync");
    RUX_LOGD(kRuntimeServiceTag, "msg_mode = %d, sync_id = %d", message->msg_mode(), message->sync_id());
    std::shared_ptr<Future> future;
    {
      std::lock_guard<std::mutex> lock(call_mutex_);
      auto it = call_futures_.find(message->sync_id());
      if (it != call_futures_.end()) future = it->second;
    }
    if (!future) {
      RUX_LOGI(kRuntimeServiceTag, "not get call_future");
      return;
    }
    future->SetResult(message);
    return;
  }
  std::lock_guard<std::mutex> lock(handler_mutex_);
  RUX_LOGD(kRuntimeServiceTag, "RuntimeService::OnTransMsgReceived cmd=%d, size=%d", message->msg_type(),
           static_cast<int>(message_handlers_.size()));
  for (auto* handler : message_handlers_) {
    if (handler->Accept(*message)) {
      handler->Dispatch(*message);
      return;
    }
  }
  RUX_LOGI(kRuntimeServiceTag, "OnTransMsgReceived unsupport msg_class=%d, msg_type=%d", message->msg_class(),
           message->msg_type());
}

}  // namespace rux
