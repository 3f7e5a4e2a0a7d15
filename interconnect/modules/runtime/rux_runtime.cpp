/*
 * Runs the one libuv loop on its own thread and gives every pipe connection an SDK client of its
 * own. ruxrt_start starts the pipe server and then the thread, which initialises the settings and
 * managers before it enters uv_run. A new transport becomes an entry in clients_; its messages are
 * routed by looking the transport up there, and an error on it removes the entry. Two atomic flags
 * steer start and stop: server_started_, without which the loop refuses to run, and running_,
 * which the exported functions consult.
 */
#include "runtime/rux_runtime.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "advertising/advertising_manager.h"
#include "appmanager/app_manager.h"
#include "appmanager/usage_reporter.h"
#include "base/log/elog.h"
#include "base/log/log_manager.h"
#include "base/log/rux_log.h"
#include "base/settings/settings.h"
#include "base/threading/base_thread.h"
#include "base/threading/thread_manager.h"
#include "base/threading/uv_task_thread.h"
#include "base/timer/timer.h"
#include "base/utils/file_utils.h"
#include "connection/connection_manager.h"
#include "discovery/discovery_manager.h"
#include "identity/zeb_identity.h"
#include "invite/invite_manager.h"
#include "ipc/protobuf_log.h"
#include "runtime/rux_runtime_api.h"
#include "runtime/sdk_client.h"
#include "service_manager/service_manager.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"

namespace rux {

namespace {
constexpr const char* kRuxRuntimeTag = "Runtime";
constexpr const char* kApiTag = "rux_runtime";
constexpr uint64_t kKeepAliveMs = 3600000;
}  // namespace

RUXRuntime& RUXRuntime::GetInstance() {
  static RUXRuntime instance;
  return instance;
}

// The loop is initialised before it is handed to UvTaskThread, which posts tasks to it. Ignoring
// SIGPIPE makes a write to a vanished peer fail with an error instead of killing the process; this
// holds for the whole process, an embedding host included.
RUXRuntime::RUXRuntime() {
  uv_loop_init(&loop_);
  signal(SIGPIPE, SIG_IGN);
  base::threading::UvTaskThread::GetInstance().Init(&loop_);
  RUX_LOGI(kRuxRuntimeTag, "RUXRuntime uv_loop_init ok");
  transport_manager_ = std::make_shared<TransportManager>();
}

// The warm-up thread is joined before the early return, because destroying a std::thread that is
// still joinable terminates the process.
RUXRuntime::~RUXRuntime() {
  JoinWarmUp();
  // A host that exits without ruxrt_stop leaves the loop thread running: its loop is not ours to
  // tear down then.
  if (running_.load()) return;
  base::threading::UvTaskThread::GetInstance().Deinit();
  // One pass without blocking lets pending close callbacks run; uv_loop_close answers UV_EBUSY
  // while a handle is still open.
  uv_run(&loop_, UV_RUN_NOWAIT);
  if (uv_loop_close(&loop_) == UV_EBUSY) RUX_LOGW(kRuxRuntimeTag, "cannot close loop for UV_EBUSY");
  transport_manager_.reset();
}

int RUXRuntime::StartPipeServer() {
  if (server_started_.load()) {
    RUX_LOGW(kRuxRuntimeTag, "pipe server already started");
    return 0;
  }
  transport_manager_->StartServer(TransportManager::PipeName(), this);
  server_started_.store(true);
  return 0;
}

// Does nothing when no warm-up was started or it was joined before, so start, stop and the
// destructor can each call it.
void RUXRuntime::JoinWarmUp() {
  if (warm_up_.joinable()) warm_up_.join();
}

void RUXRuntime::CreateRuntimeThread() {
  if (running_.load()) return;
  // The thread of an earlier start has ended (Stop joined it, or its loop returned): reap it.
  if (thread_joinable_) {
    uv_thread_join(&thread_);
    thread_joinable_ = false;
  }
  // Assigning to a std::thread that is still joinable terminates the process, so an earlier
  // warm-up must be joined before warm_up_ is reused.
  JoinWarmUp();
  // The device commands are processes and the TLS set-up reads its configuration: both run here
  // while the loop thread starts its managers, and are made once for the process. The identity
  // goes first: the service manager waits for it, while the loop thread makes the TLS set-up
  // itself if it needs it before this thread is done.
  warm_up_ = std::thread([] {
    base::threading::SetThreadName(-1, "RUXRT warm-up");
    ZebIdentity::getInstance();
    rpcasynccoapgovernor::CoapStartupOnce();
  });
  // Set before the thread exists, so a caller sees the runtime as running as soon as this function
  // returns; taken back if the thread cannot be created.
  running_.store(true);
  int r = uv_thread_create(&thread_, &RUXRuntime::ThreadBody, this);
  if (r != 0) {
    running_.store(false);
    RUX_LOGE(kRuxRuntimeTag, "cannot create runtime main thread ret:%d", r);
    return;
  }
  thread_joinable_ = true;
}

void RUXRuntime::ThreadBody(void* arg) {
  auto* self = static_cast<RUXRuntime*>(arg);
  RUX_LOGI(kRuxRuntimeTag, "runtime running...");
  base::threading::SetThreadName(-1, "RUXRT Thread");
  self->RunLoop();
  RUX_LOGI(kRuxRuntimeTag, "runtime thread exit");
}

// Returns -1 without touching a manager when the pipe server was not started, otherwise what
// uv_run returned. Blocks the runtime thread for as long as the loop runs.
int RUXRuntime::RunLoop() {
  if (!server_started_.load()) {
    running_.store(false);
    return -1;
  }
  Settings::GetInstance().Init("Korvex", "__rux__");
  auto& threads = base::threading::CThreadManager::GetInstance();
  if (!threads.IsInited()) threads.Init();
  Timer::InitLoop(&loop_);
  InitZebConnectReporter(nullptr, nullptr);
  DiscoveryManager::GetInstance().Init();
  AdvertisingManager::GetInstance().Init();
  ConnectionManager::GetInstance().Init();
  InviteManager::GetInstance().Init();
  ServiceManagerV2::GetInstance().init();
  AppManager::GetInstance()->init();
  // uv_run returns once no handle is active, so this repeating timer with an empty callback holds
  // the loop open while nothing else does. It fires at once, then every 3600000 ms, which is one
  // hour.
  uv_timer_init(&loop_, &keep_alive_);
  keep_alive_open_ = true;
  uv_timer_start(&keep_alive_, [](uv_timer_t*) {}, 0, kKeepAliveMs);
  running_.store(true);
  int r = uv_run(&loop_, UV_RUN_DEFAULT);
  RUX_LOGI(kRuxRuntimeTag, "ret:%d, uv_run", r);
  running_.store(false);
  return r;
}

// Works only after StartPipeServer; a second call finds server_started_ false and returns 0. The
// transport manager is stopped before the managers that client requests lead to, and the
// connection manager goes after the invite manager, the reverse of their start.
int RUXRuntime::Stop() {
  RUX_LOGI(kRuxRuntimeTag, "%s", "Stop");
  if (!server_started_.load()) {
    RUX_LOGW(kRuxRuntimeTag, "pipe server not started, and no need to stop!");
    return 0;
  }
  RUX_LOGI(kRuxRuntimeTag, "stop rux runtime");
  transport_manager_->Stop();
  server_started_.store(false);
  ServiceManagerV2::GetInstance().deinit();
  AppManager::GetInstance()->deinit();
  DiscoveryManager::GetInstance().DeInit();
  AdvertisingManager::GetInstance().DeInit();
  InviteManager::GetInstance().DeInit();
  ConnectionManager::GetInstance().Deinit();
  RUX_LOGI(kRuxRuntimeTag, "thread exit");
  JoinWarmUp();
  running_.store(false);
  auto& threads = base::threading::CThreadManager::GetInstance();
  if (threads.IsInited()) {
    RUX_LOGI(kRuxRuntimeTag, "thread pool uninitialize");
    threads.DeInit();
  }
  // The loop's own handles are torn down on the loop thread, after the tasks posted before.
  base::threading::UvTaskThread::GetInstance().PostTask([this] {
    Timer::DeinitLoop();
    // The flag is set only after uv_timer_init, so a timer that was never initialised is not
    // closed.
    if (keep_alive_open_) {
      keep_alive_open_ = false;
      uv_close(reinterpret_cast<uv_handle_t*>(&keep_alive_), nullptr);
    }
    uv_stop(&loop_);
  });
  ReportRuntimeStopped();
  // A thread that joins itself would wait for ever, so when Stop runs on the loop thread the join
  // is left out. thread_joinable_ then stays true, and the next CreateRuntimeThread reaps the
  // thread.
  if (thread_joinable_) {
    uv_thread_t self = uv_thread_self();
    if (!uv_thread_equal(&thread_, &self)) {
      uv_thread_join(&thread_);
      thread_joinable_ = false;
    }
  }
  return 0;
}

void RUXRuntime::OnNewTransport(Transport* t) { CreateSDKClient(t); }

void RUXRuntime::OnTransportErr(int status) { RUX_LOGE(kRuxRuntimeTag, "OnTransportErr:%d", status); }

void RUXRuntime::CreateSDKClient(Transport* t) {
  RUX_LOGD(kRuxRuntimeTag, "create one sdk client with transport:%p", static_cast<void*>(t));
  auto* client = new SDKClient();
  // The client must be in the list and hold its transport before reading starts, since each
  // message finds its client by transport.
  clients_.push_back(client);
  client->Init(t);
  t->StartRead(this);
}

SDKClient* RUXRuntime::FindSDKClient(Transport* t) {
  auto it = std::find_if(clients_.begin(), clients_.end(), [t](SDKClient* c) { return c->transport() == t; });
  return it == clients_.end() ? nullptr : *it;
}

void RUXRuntime::OnTransMsgReceived(Transport* t, const std::string& body) {
  RUX_LOGD(kRuxRuntimeTag, "OnTransMsgReceived, trans:%p, msg size:%d", static_cast<void*>(t),
           static_cast<int>(body.size()));
  SDKClient* client = FindSDKClient(t);
  if (client == nullptr) {
    RUX_LOGW(kRuxRuntimeTag, "sdk client was removed, and ignore message process");
    return;
  }
  client->OnTransMsgReceived(body, t);
}

// The status is not looked at: whatever the error, the client of this connection is deleted.
void RUXRuntime::OnTransError(Transport* t, int) {
  RUX_LOGW(kRuxRuntimeTag, "to delete sdk client with trans:%p", static_cast<void*>(t));
  DeleteSDKClient(t);
}

void RUXRuntime::DeleteSDKClient(Transport* t) {
  RUX_LOGI(kRuxRuntimeTag, "delete sdk client with trans:%p", static_cast<void*>(t));
  SDKClient* client = FindSDKClient(t);
  if (client == nullptr) {
    RUX_LOGW(kRuxRuntimeTag, "sdk client was removed, and ignore trans:%p", static_cast<void*>(t));
    return;
  }
  // Off the list first, so a later callback for this transport finds no client and is ignored.
  // DeInit clears the client's transport pointer before the transport is closed, and the client is
  // deleted last.
  clients_.remove(client);
  t->StopRead();
  client->DeInit();
  transport_manager_->CloseTransport(t);
  delete client;
  RUX_LOGI(kRuxRuntimeTag, "destroy sdk client:%p with transport:%p", static_cast<void*>(client),
           static_cast<void*>(t));
}

}  // namespace rux

// ---------------------------------------------------------------------------------------------
// Exported functions.

extern "C" {

const char* ruxrt_version(void) { return rux::RUXRuntime::kVersion; }

int ruxrt_start(void) {
  // Before the runtime's threads parse anything a peer sends.
  rux::log::RouteProtobufLog();
  auto& rt = rux::RUXRuntime::GetInstance();
  if (rt.server_started() || rt.running()) {
    RUX_LOGW(rux::kApiTag, "runtime is already running.");
    return 0;
  }
  // The server goes first because RunLoop gives up with -1 if server_started_ is still false when
  // the thread gets there.
  rt.StartPipeServer();
  rt.CreateRuntimeThread();
  RUX_LOGI(rux::kApiTag, "ruxrt_start, version = %s", rux::RUXRuntime::kVersion);
  return 0;
}

int ruxrt_stop(void) {
  auto& rt = rux::RUXRuntime::GetInstance();
  if (!rt.running()) {
    RUX_LOGI(rux::kApiTag, "runtime is stopped already");
    return 0;
  }
  return rt.Stop();
}

// Turns 1 as soon as the thread is being created, which can be before the managers are
// initialised.
int ruxrt_is_started(void) { return rux::RUXRuntime::GetInstance().running() ? 1 : 0; }

void ruxrt_set_logger(const char* path, int level) {
  if (path == nullptr) return;
  // The level is held within 1 to 4: 0 becomes 1 and 9 becomes 4.
  rux::SetUpLogger(path, std::min(4, std::max(1, level)));
}

void ruxrt_set_logger_hook(void (*hook)(const char* text, size_t length)) { elog_set_output_hook(hook); }

// The pointer argument carries a plain integer, not an address: a host passing (void*)3 hands on
// 3. A null text leaves everything as it is.
void ruxrt_enable_crash_reporter(void* arg, int value, const char* text) {
  if (text == nullptr) return;
  rux::EnableCrashDump(static_cast<int>(reinterpret_cast<intptr_t>(arg)), value, text, "", "runtime");
}

int ruxrt_start_pelmor_service(void) { return rux::StartReporterService(); }

}  // extern "C"
