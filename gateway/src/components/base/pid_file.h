// The pid file that keeps a second instance from starting: held (open and write-locked) for as
// long as the process lives; the destructor releases and deletes it.
#pragma once

#include <string>

#include "components/base/noncopyable.h"

namespace velk {
namespace util {

class PidFile : public noncopyable {
 public:
  explicit PidFile(const std::string& path) : path_(path) {}
  virtual ~PidFile();

  // Takes the file: false when it cannot be created or another process holds it. A held file's
  // content (the other process's pid) is left untouched.
  bool lock();
  bool held() const { return fd_ >= 0; }
  // After a failed lock(): whether another running process holds the file (rather than the file
  // being impossible to create or lock, such as without permission).
  bool heldByOther() const { return heldByOther_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool heldByOther_ = false;
};

}  // namespace util
}  // namespace velk
