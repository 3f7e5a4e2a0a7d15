/*
 * Runs queued tasks on worker threads and posts each completion to the event loop. execute()
 * queues by priority and may start a worker; each worker loops in threadProc, taking a task under
 * lock_, running it unlocked and then deciding whether to stay. The queues, the worker map, the
 * idle count and the stop flag are shared under lock_. initialize() must come before execute(),
 * and cleanup() stops and joins the workers, after which the pool can be initialized again.
 */
#include "components/thread_pool/thread_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "components/base/guarded_call.h"
#include "components/base/logger.h"

namespace velk {
namespace thread_pool {

// A queued job. Outside the anonymous namespace because the pool holds queues of it.
struct PoolTask {
  int id;
  std::function<void()> task;
  std::function<void()> done;
};

namespace {

constexpr int kMinPriority = -2;
constexpr int kMaxPriority = 2;
// From -2 to 2 this is 2 - (-2) + 1 = 5 queues; priority -2 maps to index 0 and 2 to index 4.
constexpr int kLevels = kMaxPriority - kMinPriority + 1;

// Owns a worker's thread object once the worker has left the pool; joins it when destroyed
// (also when the loop drops the posted clean-up without running it).
class Joiner {
 public:
  explicit Joiner(std::unique_ptr<std::thread> t) : t_(std::move(t)) {}
  ~Joiner() {
    if (!t_ || !t_->joinable()) return;
    // The leaving worker may hold the last reference itself, when the loop has already finished
    // with the clean-up or there is no loop. A thread can't join itself, so it detaches.
    if (t_->get_id() == std::this_thread::get_id()) {
      t_->detach();
    } else {
      t_->join();
    }
  }

 private:
  std::unique_ptr<std::thread> t_;
};

}  // namespace

class ThreadPoolImp {
 public:
  explicit ThreadPoolImp(event_cpp::Loop* loop) : loop_(loop) {}
  virtual ~ThreadPoolImp() {
    if (ready_) cleanup();
  }

  bool initialize(int min, int max);
  int execute(std::function<void()> task, std::function<void()> done, int priority);
  int cancel(int id);
  void cleanup();
  int threadNum() {
    std::lock_guard<std::mutex> lk(lock_);
    return static_cast<int>(workers_.size());
  }

 private:
  void startWorker();  // lock held
  void threadProc(int index);
  bool hasTask() const;
  bool takeTask(PoolTask& out);  // lock held

  event_cpp::Loop* loop_;
  std::atomic<bool> ready_{false};
  int min_ = 0;
  int max_ = 0;
  std::mutex lock_;
  std::condition_variable wakeup_;
  std::deque<PoolTask> tasks_[kLevels];
  std::set<int> running_;
  // Workers inside the wait in threadProc; a worker that is running a task or choosing whether to
  // leave is not counted.
  int idle_ = 0;
  std::map<int, std::unique_ptr<std::thread>> workers_;
  int last_worker_ = 0;
  bool stop_ = false;
  int last_task_id_ = 0;
};

bool ThreadPoolImp::initialize(int min, int max) {
  if (ready_) {
    VLOGW("it has ready, cleanup() first");
    return false;
  }
  if (max <= 0 || max < min || min < 0) {
    VLOGW("max_thread_num or min_thread_num invalid, max:%d, min:%d", max, min);
    return false;
  }
  // Held while the workers start, so none can look at the queues or the map before the set-up is
  // complete.
  std::lock_guard<std::mutex> lk(lock_);
  min_ = min;
  max_ = max;
  stop_ = false;
  for (int i = 0; i < min; ++i) startWorker();
  ready_ = true;
  return true;
}

int ThreadPoolImp::execute(std::function<void()> task, std::function<void()> done, int priority) {
  if (!ready_) {
    VLOGW("need initialize() first");
    return -1;
  }
  int id;
  {
    std::lock_guard<std::mutex> lk(lock_);
    id = ++last_task_id_;
    if (priority < kMinPriority) priority = kMinPriority;
    if (priority > kMaxPriority) priority = kMaxPriority;
    tasks_[priority - kMinPriority].push_back(PoolTask{id, std::move(task), std::move(done)});
    // With min 0 the first task gets here with no workers and starts one. With min 1 and max 3, a
    // task queued while the only worker is busy starts a second.
    if (idle_ == 0 && static_cast<int>(workers_.size()) < max_) startWorker();
  }
  wakeup_.notify_one();
  VLOGI("task_id:%d", id);
  return id;
}

int ThreadPoolImp::cancel(int id) {
  std::lock_guard<std::mutex> lk(lock_);
  // A worker takes a task and enters its id here under one lock, so an accepted task is never
  // missed between the queue and this set. A running task is not interrupted, and a finished one
  // gives 1.
  if (running_.count(id)) return 2;
  for (auto& list : tasks_) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->id == id) {
        list.erase(it);
        return 0;
      }
    }
  }
  return 1;
}

void ThreadPoolImp::cleanup() {
  if (!ready_) return;
  std::map<int, std::unique_ptr<std::thread>> workers;
  std::deque<PoolTask> dropped[kLevels];
  {
    std::lock_guard<std::mutex> lk(lock_);
    for (int i = 0; i < kLevels; ++i) dropped[i].swap(tasks_[i]);
    stop_ = true;
    // Workers still busy find an empty map afterwards, so none takes the shrinking exit; they go
    // on to the wait and leave by stop_.
    workers.swap(workers_);
  }
  wakeup_.notify_all();
  for (auto& w : workers) {
    // Joined without lock_, which the workers need in order to see stop_. A task must not call
    // cleanup(), as its worker would be joining itself.
    if (w.second->joinable()) w.second->join();
  }
  ready_ = false;
}

void ThreadPoolImp::startWorker() {
  int index = ++last_worker_;
  workers_[index].reset(new std::thread(&ThreadPoolImp::threadProc, this, index));
}

bool ThreadPoolImp::hasTask() const {
  for (const auto& list : tasks_) {
    if (!list.empty()) return true;
  }
  return false;
}

bool ThreadPoolImp::takeTask(PoolTask& out) {
  // Index 0 is searched first and each queue is first in, first out, so a lower level waits while
  // a higher one holds anything.
  for (auto& list : tasks_) {
    if (!list.empty()) {
      out = std::move(list.front());
      list.pop_front();
      return true;
    }
  }
  return false;
}

void ThreadPoolImp::threadProc(int index) {
  VLOGI("thread %d start", index);
  for (;;) {
    PoolTask t;
    {
      std::unique_lock<std::mutex> lk(lock_);
      // This worker is not counted in idle_ yet, so above 0 means another one is waiting. With min
      // 1 and two workers, the one that finishes while the other waits sees 2 > 1 and leaves. With
      // min 0 the last worker stays, since idle_ is then 0.
      if (idle_ > 0 && static_cast<int>(workers_.size()) > min_) {
        VLOGD("thread %d will exit, no more work.", index);
        auto it = workers_.find(index);
        if (it != workers_.end()) {
          // The thread object is moved out before the erase, because destroying a joinable
          // std::thread ends the process.
          auto joiner = std::make_shared<Joiner>(std::move(it->second));
          workers_.erase(it);
          if (loop_) {
            loop_->runInLoop([joiner] {});
          }
        }
        break;
      }
      ++idle_;
      wakeup_.wait(lk, [this] { return stop_ || hasTask(); });
      --idle_;
      if (stop_) {
        VLOGD("thread %d will exit, stop flag.", index);
        break;
      }
      if (!takeTask(t)) continue;
      running_.insert(t.id);
    }
    VLOGD("thread %d pick task %d", index, t.id);
    if (t.task) util::guardedCall(t.task);  // an escaping exception would end the process
    // Posted before the id leaves running_, so a cancel() made from the callback can still return
    // 2.
    if (loop_) loop_->runInLoop(t.done);
    VLOGD("thread %d finish task %d", index, t.id);
    std::lock_guard<std::mutex> lk(lock_);
    running_.erase(t.id);
  }
  VLOGI("thread %d exit", index);
}

ThreadPool::ThreadPool(event_cpp::Loop* loop) : imp_(new ThreadPoolImp(loop)) {}
// Defined here, where ThreadPoolImp is complete, as the unique_ptr needs to delete it.
ThreadPool::~ThreadPool() = default;
bool ThreadPool::initialize(int min, int max) { return imp_->initialize(min, max); }
int ThreadPool::execute(std::function<void()> task, std::function<void()> done, int priority) {
  return imp_->execute(std::move(task), std::move(done), priority);
}
int ThreadPool::execute(std::function<void()> task, int priority) {
  return imp_->execute(std::move(task), nullptr, priority);
}
int ThreadPool::cancel(int id) { return imp_->cancel(id); }
void ThreadPool::cleanup() { imp_->cleanup(); }
int ThreadPool::getThreadNum() { return imp_->threadNum(); }

}  // namespace thread_pool
}  // namespace velk
