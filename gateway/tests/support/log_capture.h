// Collects the logger's lines written while it lives.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "components/base/logger.h"

namespace velk {
namespace test {

// Points the logger at a growing memory stream while the object lives, so that text() and
// contains() can search what was logged since construction.
class CapturedLog {
 public:
  CapturedLog() { logger_set_output(logger_instance(), stream_ = open_memstream(&buf_, &len_)); }
  ~CapturedLog() {
    // The logger lets go of the stream before it closes; open_memstream leaves freeing the buffer
    // to its user.
    logger_set_output(logger_instance(), nullptr);
    fclose(stream_);
    free(buf_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() {
    std::lock_guard<std::recursive_mutex> g(logger_instance()->lock);
    // buf_ and len_ are current only after a flush.
    fflush(stream_);
    return std::string(buf_, len_);
  }
  bool contains(const std::string& s) { return text().find(s) != std::string::npos; }

 private:
  FILE* stream_ = nullptr;
  char* buf_ = nullptr;
  size_t len_ = 0;
};

}  // namespace test
}  // namespace velk
