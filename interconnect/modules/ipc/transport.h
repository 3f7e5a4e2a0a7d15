// The runtime's IPC pipe: TransportManager serves the pipe (or, for the client library, connects
// to it) and keeps the live connections; Transport is one connection with its frame parser, its
// send queue and its close sequence. Everything runs on the loop of the process-wide task runner;
// the one operation other threads may call is Transport::SendMsg. On another thread, when nothing
// is queued or being written by the loop, it writes the frame to the socket itself under the
// transport's mutex (a client's call then costs no wake-up of the loop); otherwise, or for what
// the socket does not take at once, it queues under that mutex and wakes the loop. Close marks the transport dirty
// under the same mutex before its socket is closed, so no thread writes to a closed descriptor.
//
// The loop is woken through the process's task runner, which every connection shares, not through
// a wake-up handle of each connection's own: libuv looks at every wake-up handle of a loop each time
// any of them is signalled, so handles per connection made every wake-up of the loop, and with it
// every reply, cost time in proportion to the connections open.
//
// The pipe is owner-only: the socket is made 0600 before it listens, and a peer of another uid is
// refused on accept. A stale path is removed before bind only when it is a socket. Each
// connection's send queue is capped in entries and bytes, and what its replies hold counts as the
// memory they take: a queued body with its string, a frame handed to libuv with its write request
// (for a short reply that is several times its payload). A peer that stops reading loses its
// connection instead of growing the daemon without bound.
//
// What a peer can make the server hold is bounded across connections too: the partial frames of
// all connections share one budget (RUX_PIPE_PARTIAL_BYTES, one maximal frame and 4 MiB by
// default), and the connection whose frame would take them past it is refused; the replies that
// all connections hold share another (RUX_PIPE_QUEUED_BYTES, 32 MiB by default), and when a write
// would take them past it the connection that holds the most is closed, so a reader that keeps up
// is never the one to go. Near the descriptor limit (a few descriptors are kept for the rest of
// the runtime) a new connection is refused instead of accepted. Each of these is said once, then
// counted, the count said a minute after the line.
#pragma once

#include <uv.h>

#include <stdint.h>

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log/repeated_line.h"
#include "ipc/trans_message.h"

#ifndef RUX_PIPE_PARTIAL_BYTES
#define RUX_PIPE_PARTIAL_BYTES ((4u << 20) + (4u << 20))
#endif
#ifndef RUX_PIPE_QUEUED_BYTES
#define RUX_PIPE_QUEUED_BYTES (32u << 20)
#endif

namespace rux {

class Transport;

// What the connections of one pipe server hold together: their partial frames, with the line of
// their refusals, and their replies not yet taken by the peers, with the line of the connections
// closed for them. The connections themselves are listed to find the one that holds the most.
// Loop thread only, but for the replies' count.
struct PipeBudget {
  PipeBudget(size_t partial_limit, size_t replies_limit);
  FrameBudget frames;
  log::RepeatedLine refusals;
  const size_t replies_limit;
  std::atomic<size_t> replies{0};
  log::RepeatedLine reply_closings;
  std::vector<Transport*> members;
};

class ITransportManager {
 public:
  class Callback {
   public:
    virtual void OnNewTransport(Transport* t) = 0;
    // status: a negative libuv error code.
    virtual void OnTransportErr(int status) = 0;

   protected:
    ~Callback() = default;
  };
  virtual int StartServer(const std::string& path, Callback* cb) = 0;
  virtual int ConnectServer(const std::string& path, Callback* cb) = 0;
  virtual void Stop() = 0;
  virtual void CloseTransport(Transport* t) = 0;
  virtual ~ITransportManager() = default;
};

class Transport {
 public:
  class Callback {
   public:
    virtual void OnTransMsgReceived(Transport* t, const std::string& body) = 0;
    // status: a negative libuv error code, or -1 for a framing error. t is dirty from now on.
    virtual void OnTransError(Transport* t, int status) = 0;

   protected:
    ~Callback() = default;
  };

  static constexpr size_t kWarnEntries = 100;
  static constexpr size_t kMaxEntries = 4096;
  static constexpr size_t kMaxBytes = 16u << 20;
  // What a reply costs beside its bytes: queued, its string; handed to libuv, its write request,
  // and for each the allocator's own header.
  static constexpr size_t kAllocOverhead = 16;
  static size_t QueuedCost(size_t body) { return body + sizeof(std::string) + kAllocOverhead; }
  static size_t WriteCost(size_t frame) { return frame + sizeof(uv_write_t) + 2 * sizeof(void*) + kAllocOverhead; }

  Transport(uv_stream_t* handle, bool owns_handle);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Loop thread, before StartRead: this connection's partial frames count against budget.
  void ShareBudget(std::shared_ptr<PipeBudget> budget);
  // Loop thread. False, with no effect, when a callback is set already or libuv refuses.
  bool StartRead(Callback* cb);
  void StopRead();
  // Any thread: 0 written or queued, -1 dirty or closed, or the wake-up's libuv error. A body that
  // would take the queue past its cap marks the transport dirty; the loop then reports it as an
  // error, as it does for a write the socket refuses.
  int SendMsg(const std::string& body);
  bool IsDirty();
  // The peer's process as the kernel gave it when the connection was made (SO_PEERCRED); -1 when
  // it could not say.
  int PeerPid() const { return peer_pid_; }
  // Loop thread: dirty, queue dropped, handles closed, then the transport deletes itself.
  void Close();

 private:
  ~Transport();
  static void OnAlloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnWritten(uv_write_t* req, int status);
  static void OnHandleClosed(uv_handle_t* handle);
  void HandleRead(const char* data, ssize_t n);
  void DoSendMsg();
  // Under the mutex: has the loop write the queue, one task at a time; 0, or UV_EINVAL when the
  // task runner takes no tasks (not bound to a loop, or stopped).
  int WakeLoopLocked();
  void Fail(const char* what, int code);
  void RefuseOverBudget();
  // Loop thread: what this connection's replies hold (queued and in libuv), in bytes and entries.
  size_t HeldBytes();
  size_t HeldEntries();
  // Loop thread, before a write of cost bytes: false when it cannot be made because this
  // connection was closed for it (its own cap, or the most of all when they pass theirs).
  bool MakeRoomForWrite(size_t cost);
  // Under the mutex: the queue grows or shrinks by cost bytes, or is dropped whole.
  void Queued(size_t cost);
  void Unqueued(size_t cost);
  void DropQueueLocked();
  // Loop thread: the bytes and entries libuv holds for this connection change by one write.
  void AddWrite(size_t cost);
  void RemoveWrite(size_t cost);

  int owns_handle_;
  uv_stream_t* handle_;
  int fd_ = -1;  // the socket's descriptor, for SendMsg's own writes
  int peer_pid_ = -1;
  std::thread::id loop_thread_;  // the loop's thread, which made the transport
  bool dirty_ = false;
  // The loop holds bytes of this connection not yet in the socket (taken from the queue or in
  // libuv's write queue): SendMsg then queues, so frames keep their order.
  bool loop_writing_ = false;
  std::string head_;  // the unwritten end of a frame SendMsg began; the loop writes it first
  bool overflow_ = false;  // the queue hit its cap; the loop reports it once
  Callback* callback_ = nullptr;
  TransMessage parser_;
  std::shared_ptr<PipeBudget> budget_;
  std::mutex mutex_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;  // with each entry's cost (QueuedCost)
  // Frames handed to libuv and not yet completed, with their cost (WriteCost). Written on the loop
  // thread, read by SendMsg.
  std::atomic<size_t> writing_bytes_{0};
  std::atomic<size_t> writing_entries_{0};
  // The loop's tasks reach the transport through this; Close empties it on the loop thread, where
  // those tasks run, so a task that comes after finds nothing.
  std::shared_ptr<Transport*> self_;
  bool wake_posted_ = false;  // under the mutex: a task to write the queue is posted, not yet begun
};

class TransportManager : public ITransportManager {
 public:
  TransportManager();
  int StartServer(const std::string& path, Callback* cb) override;
  int ConnectServer(const std::string& path, Callback* cb) override;
  void Stop() override;
  void CloseTransport(Transport* t) override;
  ~TransportManager() override = default;

  // The pipe of the runtime.
  static const char* PipeName() { return "/tmp/ADF09CB1-7CE4-470A-9C40-7EC6864F6A0F"; }
  // Descriptors left to the rest of the process: a connection that would take one is refused.
  static constexpr int kSpareFds = 16;

 private:
  static void OnConnection(uv_stream_t* server, int status);
  static void OnConnected(uv_connect_t* req, int status);
  void DoStartServer(const std::string& path, Callback* cb);
  void DoConnect(const std::string& path, Callback* cb);
  // Loop thread: true when the accepted descriptor fd leaves too few for the rest of the process
  // (the connection is then refused and said once, then counted).
  bool AtFdLimit(int fd);

  std::list<Transport*> transports_;
  std::shared_ptr<PipeBudget> budget_ = std::make_shared<PipeBudget>(RUX_PIPE_PARTIAL_BYTES, RUX_PIPE_QUEUED_BYTES);
  log::RepeatedLine fd_refusals_;
  Callback* callback_ = nullptr;
  uv_pipe_t pipe_{};
  bool pipe_open_ = false;
  uv_connect_t connect_req_{};
};

}  // namespace rux
