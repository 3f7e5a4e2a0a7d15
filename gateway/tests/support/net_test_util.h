// Helpers of the network and store tests: run a loop until a condition holds, capture log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "log_capture.h"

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

// Captures every log line written while it lives, and counts occurrences.
class LogCapture : public CapturedLog {
 public:
  size_t count(const std::string& s) {
    const std::string all = text();
    size_t c = 0;
    for (size_t p = all.find(s); p != std::string::npos; p = all.find(s, p + 1)) ++c;
    return c;
  }
};

}  // namespace test
}  // namespace velk
