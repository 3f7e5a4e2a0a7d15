#include "ipc/transport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log/rux_log.h"
#include "base/threading/uv_task_thread.h"

namespace rux {

namespace {

constexpr const char* kConnTag = "pipe-conn";
constexpr const char* kMgrTag = "transmgr";

// A frame queued for libuv: the request and the bytes it writes, freed together on completion,
// with the connection whose count it is in (none for a connection whose handle outlives it).
struct WriteReq {
  uv_write_t req;
  Transport* owner;
  size_t cost;
  char data[1];
};

void Post(std::function<void()> task) { base::threading::UvTaskThread::GetInstance().PostTask(task, 0, 0, ""); }

}  // namespace

PipeBudget::PipeBudget(size_t partial_limit, size_t replies_limit)
    : frames(partial_limit),
      refusals(60000, nullptr,
               [](uint64_t n) {
                 RUX_LOGW(kConnTag, "%llu more pipe connections were refused since the last line: their frames "
                          "would take the partial frames of all pipe connections past the budget",
                          static_cast<unsigned long long>(n));
               }),
      replies_limit(replies_limit),
      reply_closings(60000, nullptr, [](uint64_t n) {
        RUX_LOGW(kConnTag, "%llu more pipe connections were closed since the last line: their unread replies were "
                 "the most while those of all pipe connections passed the budget",
                 static_cast<unsigned long long>(n));
      }) {}

Transport::Transport(uv_stream_t* handle, bool owns_handle)
    : owns_handle_(owns_handle ? 1 : 0), handle_(handle), self_(std::make_shared<Transport*>(this)) {
  if (owns_handle_) handle_->data = this;
  uv_os_fd_t fd;
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(handle_), &fd) == 0) fd_ = fd;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (fd_ >= 0 && getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) peer_pid_ = cred.pid;
  loop_thread_ = std::this_thread::get_id();
}

Transport::~Transport() {
  if (!dirty_) RUX_LOGW(kConnTag, "transport:%p destroyed in invalaid status", static_cast<void*>(this));
}

void Transport::ShareBudget(std::shared_ptr<PipeBudget> budget) {
  parser_.SetBudget(std::shared_ptr<FrameBudget>(budget, &budget->frames));
  budget->members.push_back(this);
  budget_ = std::move(budget);
}

size_t Transport::HeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_bytes_ + writing_bytes_.load();
}

size_t Transport::HeldEntries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size() + (head_.empty() ? 0 : 1) + writing_entries_.load();
}

void Transport::AddWrite(size_t cost) {
  writing_bytes_ += cost;
  ++writing_entries_;
  if (budget_) budget_->replies += cost;
}

void Transport::RemoveWrite(size_t cost) {
  writing_bytes_ -= cost;
  --writing_entries_;
  if (budget_) budget_->replies -= cost;
}

bool Transport::MakeRoomForWrite(size_t cost) {
  const size_t own = HeldBytes();
  if (own + cost > kMaxBytes) {
    RUX_LOGE(kConnTag, "transport:%p peer does not read, closing it: its replies hold %zu bytes in %zu entries",
             static_cast<void*>(this), own, HeldEntries());
    Fail("uv_write", UV_ENOBUFS);
    return false;
  }
  if (!budget_) return true;
  // The total is kept as replies come and go, so below the bound one load says so; the
  // connections are walked only once it would be passed, to choose whom to close.
  const size_t all = budget_->replies.load();
  if (all + cost <= budget_->replies_limit) return true;
  // Connections already closing still count until libuv lets their writes go; they make room.
  size_t closing = 0;
  Transport* most = this;
  size_t most_bytes = own + cost;
  for (Transport* t : budget_->members) {
    if (t == this) continue;
    const size_t held = t->HeldBytes();
    if (t->IsDirty()) {
      closing += held;
    } else if (held > most_bytes) {
      most = t;
      most_bytes = held;
    }
  }
  if (all - std::min(all, closing) + cost <= budget_->replies_limit) return true;
  uint64_t unsaid = 0;
  if (budget_->reply_closings.Due(&unsaid)) {
    RUX_LOGW(kConnTag,
             "transport:%p closed: its unread replies (%zu bytes in %zu entries) are the most while those of all "
             "pipe connections pass %zu bytes (%llu more closed before, unsaid)",
             static_cast<void*>(most), most_bytes, most->HeldEntries(), budget_->replies_limit,
             static_cast<unsigned long long>(unsaid));
  }
  {
    std::lock_guard<std::mutex> lock(most->mutex_);
    most->dirty_ = true;
  }
  if (most->callback_) most->callback_->OnTransError(most, UV_ENOBUFS);
  return most != this;
}

bool Transport::StartRead(Callback* cb) {
  if (callback_ != nullptr) return false;
  callback_ = cb;
  handle_->data = this;
  int r = uv_read_start(handle_, &Transport::OnAlloc, &Transport::OnRead);
  if (r != 0) {
    Fail("uv_read_start", r);
    return false;
  }
  return true;
}

void Transport::StopRead() {
  int r = uv_read_stop(handle_);
  if (r != 0) RUX_LOGW(kConnTag, "transport:%p, uv_read_stop failed: %s", static_cast<void*>(this), uv_err_name(r));
}

int Transport::SendMsg(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dirty_) {
    RUX_LOGW(kConnTag, "ignore send msg [size:%d] as transport:%p dirty or closed", static_cast<int>(body.size()),
             static_cast<void*>(this));
    return -1;
  }
  // What is held counts each entry's cost; the newcomer's bytes alone decide whether it fits.
  if (queue_.size() >= kMaxEntries || queued_bytes_ + writing_bytes_ + body.size() > kMaxBytes) {
    RUX_LOGE(kConnTag, "send queue of transport:%p full (%zu entries, %zu bytes; %zu entries, %zu bytes in writes), closing it",
             static_cast<void*>(this), queue_.size(), queued_bytes_, writing_entries_.load(), writing_bytes_.load());
    dirty_ = true;
    overflow_ = true;
    DropQueueLocked();
    WakeLoopLocked();
    return -1;
  }
  // A body that cannot be framed takes the loop's way, which deals with it; so does every send of
  // the loop thread, which writes its queue in the same turn anyway.
  std::string frame;
  if (queue_.empty() && head_.empty() && !loop_writing_ && fd_ >= 0 && std::this_thread::get_id() != loop_thread_) {
    frame = TransMessage::Encode(body);
  }
  if (!frame.empty()) {
    const ssize_t n = send(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(frame.size())) return 0;
    if (n > 0) {
      head_ = frame.substr(static_cast<size_t>(n));
      Queued(QueuedCost(head_.size()));
      return WakeLoopLocked();
    }
    // The socket is full, or refuses: the loop writes it, and reports a refusal as its own.
  }
  queue_.push_back(body);
  Queued(QueuedCost(body.size()));
  // Said when the queue grows past the mark, not for every send behind it: a peer that reads
  // slowly would otherwise have each of its replies write a line.
  if (queue_.size() == kWarnEntries + 1) {
    RUX_LOGW(kConnTag, "SendMsg warning!! too many pending count: %d", static_cast<int>(queue_.size()));
  }
  return WakeLoopLocked();
}

int Transport::WakeLoopLocked() {
  if (wake_posted_) return 0;
  std::shared_ptr<Transport*> self = self_;
  if (!base::threading::UvTaskThread::GetInstance().PostTask([self] {
        if (*self != nullptr) (*self)->DoSendMsg();
      })) {
    return UV_EINVAL;
  }
  wake_posted_ = true;
  return 0;
}

void Transport::Queued(size_t cost) {
  queued_bytes_ += cost;
  if (budget_) budget_->replies += cost;
}

void Transport::Unqueued(size_t cost) {
  queued_bytes_ -= cost;
  if (budget_) budget_->replies -= cost;
}

void Transport::DropQueueLocked() {
  queue_.clear();
  head_.clear();
  if (budget_) budget_->replies -= queued_bytes_;
  queued_bytes_ = 0;
}

bool Transport::IsDirty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return dirty_;
}

void Transport::Fail(const char* what, int code) {
  RUX_LOGW(kConnTag, "%s failed: %s", what, uv_err_name(code));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
  }
  if (callback_) callback_->OnTransError(this, code);
}

void Transport::RefuseOverBudget() {
  uint64_t unsaid = 0;
  if (budget_->refusals.Due(&unsaid)) {
    RUX_LOGW(kConnTag,
             "transport:%p refused: its frame would take the partial frames of all pipe connections past %zu "
             "bytes (%llu more refused before, unsaid)",
             static_cast<void*>(this), budget_->frames.limit(), static_cast<unsigned long long>(unsaid));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
  }
  if (callback_) callback_->OnTransError(this, UV_ENOBUFS);
}

void Transport::OnAlloc(uv_handle_t*, size_t suggested, uv_buf_t* buf) {
  buf->base = static_cast<char*>(malloc(suggested));
  buf->len = buf->base ? suggested : 0;
}

void Transport::OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* self = static_cast<Transport*>(stream->data);
  if (buf == nullptr || buf->base == nullptr) {
    RUX_LOGE(kConnTag, "OnBufferRead buf is nullptr");
    if (nread < 0) self->Fail("on_buffer_read", static_cast<int>(nread));
    return;
  }
  self->HandleRead(buf->base, nread);
  free(buf->base);
}

void Transport::HandleRead(const char* data, ssize_t n) {
  if (n < 0) {
    // Once dirty, a read error says nothing new: the owner is closing the connection already.
    if (!IsDirty()) Fail("on_buffer_read", static_cast<int>(n));
    return;
  }
  if (n == 0) {
    RUX_LOGE(kConnTag, "OnBufferRead nread == 0");
    return;
  }
  RUX_LOGD(kConnTag, "read data, buf->len:%d  nread:%d", static_cast<int>(n), static_cast<int>(n));
  ssize_t pos = 0;
  while (pos < n) {
    // The callback may close the connection: stop feeding a transport that has gone dirty.
    if (IsDirty()) return;
    int taken = 0;
    if (!parser_.Fill(data + pos, static_cast<int>(n - pos), &taken)) {
      if (parser_.over_budget()) {
        RefuseOverBudget();
      } else {
        Fail("data parsed faild", -1);
      }
      return;
    }
    if (parser_.IsReady()) {
      std::string body = parser_.TakeBody();
      if (callback_) callback_->OnTransMsgReceived(this, body);
    } else {
      RUX_LOGD(kConnTag, "readn:%d:", taken);
    }
    pos += taken;
  }
}

void Transport::DoSendMsg() {
  int count = 0;
  for (;;) {
    std::string body;
    bool framed = false;  // body holds frame bytes already (the end of a frame SendMsg began)
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // What is sent from now on needs a task of its own.
      wake_posted_ = false;
      if (dirty_) {
        RUX_LOGD(kConnTag, "Transport::DoSendMsg count:%d, cancel as dirty", count);
        if (overflow_) {
          overflow_ = false;
          // Reported outside the lock below.
        } else {
          return;
        }
      } else if (!head_.empty()) {
        body.swap(head_);
        Unqueued(QueuedCost(body.size()));
        framed = true;
        loop_writing_ = true;
      } else if (queue_.empty()) {
        // SendMsg may write for itself again once libuv has written everything it was given.
        loop_writing_ = uv_stream_get_write_queue_size(handle_) > 0;
        return;
      } else {
        body.swap(queue_.front());
        queue_.pop_front();
        Unqueued(QueuedCost(body.size()));
        loop_writing_ = true;
      }
    }
    if (body.empty()) {
      if (callback_) callback_->OnTransError(this, UV_ENOBUFS);
      return;
    }
    const int size = framed ? static_cast<int>(body.size()) : TransMessage::GetEncodeSize(static_cast<int>(body.size()));
    auto* w = static_cast<WriteReq*>(malloc(offsetof(WriteReq, data) + size));
    if (w != nullptr && framed) {
      memcpy(w->data, body.data(), body.size());
    } else if (w == nullptr || !TransMessage::Encode(body, w->data, size)) {
      free(w);
      continue;
    }
    uv_buf_t buf = uv_buf_init(w->data, static_cast<unsigned>(size));
    // A frame the socket takes whole is written now and holds nothing: only one that has to wait
    // in libuv is counted against the caps. libuv takes nothing here while it holds earlier
    // writes of this connection, so frames keep their order.
    const int taken = uv_try_write(handle_, &buf, 1);
    if (taken == size) {
      free(w);
      ++count;
      continue;
    }
    if (taken > 0) {
      buf.base += taken;
      buf.len -= static_cast<unsigned>(taken);
    }
    // What libuv still holds for a peer that does not read counts against the same caps, with
    // what each write takes beside its bytes. A connection on the manager's own handle is the
    // client library's, whose writes may outlive it: there libuv's byte count stands.
    const size_t cost = WriteCost(static_cast<size_t>(size));
    if (owns_handle_ ? !MakeRoomForWrite(cost) : uv_stream_get_write_queue_size(handle_) > kMaxBytes) {
      free(w);
      if (!owns_handle_) {
        RUX_LOGE(kConnTag, "transport:%p peer does not read, closing it", static_cast<void*>(this));
        Fail("uv_write", UV_ENOBUFS);
      }
      return;
    }
    w->owner = owns_handle_ ? this : nullptr;
    w->cost = cost;
    int r = uv_write(&w->req, handle_, &buf, 1, &Transport::OnWritten);
    if (r != 0) {
      free(w);
      Fail("uv_write", r);
      return;
    }
    if (w->owner) AddWrite(cost);
    ++count;
  }
}

void Transport::OnWritten(uv_write_t* req, int) {
  auto* w = reinterpret_cast<WriteReq*>(req);
  // An owned handle is closed before its transport goes, and libuv completes its writes first.
  if (w->owner) w->owner->RemoveWrite(w->cost);
  free(w);
}

void Transport::Close() {
  RUX_LOGD(kConnTag, "to delete transport:%p", static_cast<void*>(this));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dirty_) {
      dirty_ = true;
      RUX_LOGD(kConnTag, "set transport:%p dirty", static_cast<void*>(this));
    }
    DropQueueLocked();
    overflow_ = false;
  }
  callback_ = nullptr;
  *self_ = nullptr;
  if (budget_) {
    auto& members = budget_->members;
    members.erase(std::remove(members.begin(), members.end(), this), members.end());
  }
  if (owns_handle_) {
    RUX_LOGD(kConnTag, "to close uv handle of transport:%p", static_cast<void*>(this));
    handle_->data = this;
    uv_close(reinterpret_cast<uv_handle_t*>(handle_), &Transport::OnHandleClosed);
  } else {
    // A connection on the manager's own pipe keeps its handle: stop it reading into a freed
    // transport. Close is the manager's task, which touches the transport no more.
    uv_read_stop(handle_);
    RUX_LOGD(kConnTag, "delete transport:%p", static_cast<void*>(this));
    delete this;
  }
}

void Transport::OnHandleClosed(uv_handle_t* handle) {
  auto* self = static_cast<Transport*>(handle->data);
  free(handle);
  delete self;
  RUX_LOGD(kConnTag, "delete transport:%p in transport_uv_close_cb", static_cast<void*>(self));
}

// ---------------------------------------------------------------------------------------------

int TransportManager::StartServer(const std::string& path, Callback* cb) {
  RUX_LOGD(kMgrTag, "StartServer");
  Post([this, path, cb] { DoStartServer(path, cb); });
  return 0;
}

int TransportManager::ConnectServer(const std::string& path, Callback* cb) {
  RUX_LOGD(kMgrTag, "ConnectServer");
  Post([this, path, cb] { DoConnect(path, cb); });
  return 0;
}

void TransportManager::Stop() {
  Post([this] {
    RUX_LOGD(kMgrTag, "stop listening");
    if (pipe_open_) {
      pipe_open_ = false;
      uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    }
  });
}

void TransportManager::CloseTransport(Transport* t) {
  RUX_LOGD(kMgrTag, "close transport:%p", static_cast<void*>(t));
  Post([this, t] {
    for (auto it = transports_.begin(); it != transports_.end(); ++it) {
      if (*it == t) {
        RUX_LOGD(kMgrTag, "close transport:%p", static_cast<void*>(t));
        transports_.erase(it);
        t->Close();
        return;
      }
    }
    RUX_LOGW(kMgrTag, "transport :%p not found", static_cast<void*>(t));
  });
}

void TransportManager::DoStartServer(const std::string& path, Callback* cb) {
  callback_ = cb;
  uv_loop_t* loop = base::threading::UvTaskThread::GetInstance().GetNativeLoop();
  int r = uv_pipe_init(loop, &pipe_, 0);
  if (r != 0) {
    RUX_LOGE(kMgrTag, "uv_pipe_init failed: %s", uv_err_name(r));
    if (callback_) callback_->OnTransportErr(r);
    return;
  }
  pipe_open_ = true;
  pipe_.data = this;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISSOCK(st.st_mode)) {
      int ret = unlink(path.c_str());
      RUX_LOGI(kMgrTag, "before bind\xEF\xBC\x8Cremove pile file\xEF\xBC\x9A %s, ret:%d", path.c_str(), ret);
    } else {
      // Never remove what is not a socket: the path may be someone's file or a link elsewhere.
      RUX_LOGE(kMgrTag, "%s exists and is not a socket, left in place", path.c_str());
    }
  }
  const char* step = "uv_pipe_bind";
  r = uv_pipe_bind(&pipe_, path.c_str());
  if (r == 0) {
    step = "chmod";
    r = chmod(path.c_str(), 0600) == 0 ? 0 : uv_translate_sys_error(errno);
  }
  if (r == 0) {
    step = "uv_listen";
    r = uv_listen(reinterpret_cast<uv_stream_t*>(&pipe_), 128, &TransportManager::OnConnection);
  }
  if (r != 0) {
    RUX_LOGE(kMgrTag, "%s failed: %s", step, uv_err_name(r));
    pipe_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&pipe_), nullptr);
    if (callback_) callback_->OnTransportErr(r);
    return;
  }
  RUX_LOGI(kMgrTag, "StartServer invoked");
}

TransportManager::TransportManager()
    : fd_refusals_(60000, nullptr, [](uint64_t n) {
        RUX_LOGE(kMgrTag, "%llu more pipe connections were refused or failed since the last line",
                 static_cast<unsigned long long>(n));
      }) {}

void TransportManager::OnConnection(uv_stream_t* server, int status) {
  auto* self = static_cast<TransportManager*>(server->data);
  if (status < 0) {
    uint64_t unsaid = 0;
    if (self->fd_refusals_.Due(&unsaid)) {
      RUX_LOGE(kMgrTag, "new pipe connection error.:%s (%llu more before, unsaid)", uv_err_name(status),
               static_cast<unsigned long long>(unsaid));
    }
    return;
  }
  auto* client = static_cast<uv_pipe_t*>(calloc(1, sizeof(uv_pipe_t)));
  if (client == nullptr) return;
  uv_pipe_init(server->loop, client, 0);
  auto close_free = [](uv_handle_t* h) { free(h); };
  int r = uv_accept(server, reinterpret_cast<uv_stream_t*>(client));
  if (r != 0) {
    uv_close(reinterpret_cast<uv_handle_t*>(client), close_free);
    RUX_LOGE(kMgrTag, "pipe accept connection failed: %s", uv_err_name(r));
    return;
  }
  // Only processes of the daemon's own user may talk to it.
  uv_os_fd_t fd = -1;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (uv_fileno(reinterpret_cast<uv_handle_t*>(client), &fd) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    RUX_LOGE(kMgrTag, "pipe connection of uid %d pid %d refused", static_cast<int>(cred.uid),
             static_cast<int>(cred.pid));
    uv_close(reinterpret_cast<uv_handle_t*>(client), close_free);
    return;
  }
  if (self->AtFdLimit(fd)) {
    uv_close(reinterpret_cast<uv_handle_t*>(client), close_free);
    return;
  }
  auto* t = new Transport(reinterpret_cast<uv_stream_t*>(client), true);
  t->ShareBudget(self->budget_);
  self->transports_.push_back(t);
  if (self->callback_) self->callback_->OnNewTransport(t);
}

bool TransportManager::AtFdLimit(int fd) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      static_cast<rlim_t>(fd) + kSpareFds < limit.rlim_cur) {
    uint64_t unsaid = fd_refusals_.Clear();
    if (unsaid > 0) {
      RUX_LOGW(kMgrTag, "pipe connections accepted again; %llu more were refused at the descriptor limit",
               static_cast<unsigned long long>(unsaid));
    }
    return false;
  }
  uint64_t unsaid = 0;
  if (fd_refusals_.Due(&unsaid)) {
    RUX_LOGE(kMgrTag,
             "pipe connection refused: descriptor %d of at most %llu, %d kept for the runtime (%llu more refused "
             "before, unsaid)",
             fd, static_cast<unsigned long long>(limit.rlim_cur), kSpareFds, static_cast<unsigned long long>(unsaid));
  }
  return true;
}

void TransportManager::DoConnect(const std::string& path, Callback* cb) {
  callback_ = cb;
  uv_loop_t* loop = base::threading::UvTaskThread::GetInstance().GetNativeLoop();
  int r = uv_pipe_init(loop, &pipe_, 0);
  if (r != 0) {
    RUX_LOGE(kMgrTag, "uv_pipe_init failed: %s", uv_err_name(r));
    if (callback_) callback_->OnTransportErr(r);
    return;
  }
  pipe_open_ = true;
  connect_req_.data = this;
  uv_pipe_connect(&connect_req_, &pipe_, path.c_str(), &TransportManager::OnConnected);
  RUX_LOGD(kMgrTag, "ConnectServer invoked");
}

void TransportManager::OnConnected(uv_connect_t* req, int status) {
  auto* self = static_cast<TransportManager*>(req->data);
  RUX_LOGD(kMgrTag, "on_svr_conn_cb:%d", status);
  if (status < 0) {
    self->pipe_open_ = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&self->pipe_), nullptr);
    if (self->callback_) self->callback_->OnTransportErr(status);
    RUX_LOGE(kMgrTag, "new pipe connection error.:%s", uv_err_name(status));
    return;
  }
  auto* t = new Transport(reinterpret_cast<uv_stream_t*>(&self->pipe_), false);
  self->transports_.push_back(t);
  if (self->callback_) self->callback_->OnNewTransport(t);
}

}  // namespace rux
