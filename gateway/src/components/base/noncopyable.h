/*
 * Derived classes lose their implicit copy and move operations.
 */
#pragma once

namespace velk {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace velk
