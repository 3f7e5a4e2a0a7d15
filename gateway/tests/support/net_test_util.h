// Helpers of the network and store tests: run a loop until a condition holds, capture log lines.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"

namespace velk {
namespace test {

// Runs `loop` until `done()` holds or `timeoutMs` passed; gives done().
inline bool RunUntil(event_cpp::Loop* loop, const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_ptr<event_cpp::TimerEvent> poll(loop->newTimerEvent());
  poll->initialize(timeval{0, 2000}, false);
  poll->setCallback([&]() {
    if (done() || std::chrono::steady_clock::now() >= deadline) loop->exit(timeval{0, 0});
  });
  poll->enable();
  loop->run(true);
  return done();
}

// Runs `loop` for `ms` milliseconds.
inline void RunFor(event_cpp::Loop* loop, int ms) {
  RunUntil(loop, [] { return false; }, ms);
}

// Captures every log line written while it lives.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) { logger_instance()->out = file_; }
  ~LogCapture() {
    logger_instance()->out = nullptr;
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::string all;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    const std::string all = text();
    size_t c = 0;
    for (size_t p = all.find(s); p != std::string::npos; p = all.find(s, p + 1)) ++c;
    return c;
  }

 private:
  FILE* file_;
};

}  // namespace test
}  // namespace velk
