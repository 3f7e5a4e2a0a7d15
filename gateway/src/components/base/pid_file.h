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

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace util
}  // namespace velk
