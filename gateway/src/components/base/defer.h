// Scope guard: runs its function once when the scope is left by any path.
#pragma once

#include <functional>
#include <utility>

namespace velk {
namespace util {

class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace util
}  // namespace velk
