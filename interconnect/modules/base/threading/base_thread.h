// A worker: one operating-system thread that runs the tasks posted to it one after another, oldest
// first. A task posted under a non-empty name replaces every not-yet-started task of that name; an
// empty task is the stop marker, after which the thread ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace base {
namespace threading {

// Names the calling thread when designator is -1 (the kernel keeps 15 bytes); other values do
// nothing and give 0.
int SetThreadName(int designator, const char* name);

struct QueuedTask : std::enable_shared_from_this<QueuedTask> {
  std::function<void()> task;
  std::string name;
};

class CBaseThread {
 public:
  CBaseThread();
  CBaseThread(int id, const char* name);
  virtual ~CBaseThread();
  CBaseThread(const CBaseThread&) = delete;
  CBaseThread& operator=(const CBaseThread&) = delete;

  void SetName(const char* name);
  // Starts the thread; a manual worker gets none and runs its tasks only through RunPending.
  virtual void Start();
  virtual bool PostTask(std::function<void()> task, const std::string& name);
  // Queues the stop marker and waits for the thread to end. Called on the worker itself, it only
  // queues the marker and lets the thread end after the running task.
  void Stop();
  virtual void OnThreadStart() {}
  virtual void OnThreadStop() {}

  // Makes this worker manual (before Start): tests run its queue on their own thread.
  void SetManual() { manual_ = true; }
  // Runs the queued tasks on the calling thread, and those they post, until the queue is empty or
  // the stop marker is reached; the number run.
  size_t RunPending();

  int id() const { return id_; }
  const std::string& name() const { return name_; }
  bool IsCurrentThread() const;

  // Stops a worker and frees it. From the worker's own thread, or with wait false, the thread frees
  // itself once the running task has returned, so no thread ever joins itself and a caller need
  // not wait for a task that waits for it.
  static void StopAndDelete(CBaseThread* worker, bool wait = true);

 private:
  void Loop();
  // Runs one task; a task that throws is logged and the worker goes on.
  void RunTask(QueuedTask& task);

  std::thread thread_;
  int id_ = -1;
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<QueuedTask>> queue_;
  bool waiting_ = false;  // the worker sleeps on cv_ (guarded by mutex_)
  std::atomic<bool> delete_on_exit_{false};
  bool manual_ = false;
};

}  // namespace threading
}  // namespace base
