// Test helpers: the runtime's log lines captured while alive, and waits for what other threads do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/rux_log.h"

struct LogLine {
  int level;
  std::string tag;
  std::string text;
};

class LogSink {
 public:
  // The sink owns what it records, not this object: the log calls a sink outside its lock, so a
  // thread that took this sink just before the destructor replaced it (the IO thread's certificate
  // refresh, say, still running from an earlier test) may still call it afterwards. Its line then
  // lands in the shared record instead of a LogSink whose storage the next test already reuses.
  LogSink() : state_(std::make_shared<State>()) {
    rux::log::SetSink([state = state_](int level, const std::string& tag, const std::string& text) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->lines.push_back({level, tag, text});
      state->cv.notify_all();
    });
  }
  ~LogSink() { rux::log::SetSink(nullptr); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
  }
  // Lines of the level and tag whose text holds part.
  int count(int level, const std::string& tag, const std::string& part) {
    int n = 0;
    for (const auto& l : lines())
      if (l.level == level && l.tag == tag && l.text.find(part) != std::string::npos) ++n;
    return n;
  }
  bool has(int level, const std::string& tag, const std::string& text) {
    for (const auto& l : lines())
      if (l.level == level && l.tag == tag && l.text == text) return true;
    return false;
  }
  // Waits until such a line has been logged (false after a generous limit: the test then fails).
  bool wait(int level, const std::string& tag, const std::string& part, int times = 1) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::seconds(20), [&] {
      int n = 0;
      for (const auto& l : state_->lines)
        if (l.level == level && l.tag == tag && l.text.find(part) != std::string::npos) ++n;
      return n >= times;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LogLine> lines;
  };
  std::shared_ptr<State> state_;
};

// Waits until pred holds, woken by Notify (false after a generous limit).
class Waiter {
 public:
  void Notify(const std::function<void()>& change = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (change) change();
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), pred);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Lines that other threads report, one per event, with a wait for the n-th: the base of the
// tests' recording listeners.
class LineRecorder {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Waits for the n-th line (1-based) and gives it; empty when it did not come.
  std::string Wait(size_t n, int timeout_ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return lines_.size() >= n; });
    return lines_.size() >= n ? lines_[n - 1] : std::string();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};
