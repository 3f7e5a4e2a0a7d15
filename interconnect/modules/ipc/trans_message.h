// The frame of the runtime's IPC pipe and its incremental parser. A frame is 0x91 0x91, the body
// length as 4 bytes in host order (both peers run on one device), then the body: one serialized
// rux.runtime.ipc.Message. One TransMessage lives in each pipe connection and is fed whatever a
// read returned; it never takes bytes beyond the end of the current frame, so the caller takes
// the body out when IsReady() holds, calls Reset() and feeds the rest of its read again.
//
// A body length of 0 or above kMaxBody is a framing error as soon as the header is complete, the
// same as a bad magic: the connection is closed and nothing is allocated for it.
//
// A body's room grows with the bytes that arrive (never beyond its announced length), so a header
// alone holds nothing. Where the parsers of many connections share a FrameBudget, each growth of a
// body that has to wait for more bytes is taken from it first (a body that comes whole in one
// Fill is handed on at once and takes nothing): a parser whose next growth does not fit fails with
// over_budget() set and keeps what it had. Reset() and TakeBody() give the room back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace rux {

// What the partial frames of several parsers may hold together, in bytes. One thread only.
class FrameBudget {
 public:
  explicit FrameBudget(size_t limit) : limit_(limit) {}
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;
  bool Take(size_t n) {
    if (n > limit_ - held_) return false;
    held_ += n;
    return true;
  }
  void Give(size_t n) { held_ -= n < held_ ? n : held_; }
  size_t held() const { return held_; }
  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  size_t held_ = 0;
};

class TransMessage {
 public:
  static constexpr int kHeaderSize = 6;
  static constexpr uint8_t kMagic = 0x91;
  static constexpr uint32_t kMaxBody = 4u << 20;

  TransMessage() = default;
  ~TransMessage() { Reset(); }
  TransMessage(const TransMessage&) = delete;
  TransMessage& operator=(const TransMessage&) = delete;

  // Shares budget from now on; the parser must be empty.
  void SetBudget(std::shared_ptr<FrameBudget> budget) { budget_ = std::move(budget); }
  // Takes bytes of data into the current frame; *consumed receives how many. False on a framing
  // error (logged), or when the budget cannot hold the body's next growth (over_budget(), not
  // logged: the caller says which connection it refuses); the parser is then left as it is and
  // its connection should be closed.
  bool Fill(const char* data, int len, int* consumed);
  bool IsReady() const { return remaining_ == 0 && !body_.empty(); }
  bool over_budget() const { return over_budget_; }
  const std::string& raw_data() const { return body_; }
  // The ready body, moved out; the parser is reset.
  std::string TakeBody();
  void Reset();

  static int GetEncodeSize(int n) { return n + kHeaderSize; }
  // Writes one frame of body into dst; false (logged, nothing written) when size is below
  // GetEncodeSize(body.size()) or the body is empty or longer than kMaxBody.
  static bool Encode(const std::string& body, char* dst, int size);
  // The frame of body as a string; empty when Encode would refuse the body.
  static std::string Encode(const std::string& body);

 private:
  // Makes room for `more` bytes beyond the body's size, at most up to its announced length.
  bool Grow(size_t more);

  std::string header_;
  std::string body_;
  uint32_t remaining_ = 0;
  std::shared_ptr<FrameBudget> budget_;
  size_t charged_ = 0;  // body_'s capacity as taken from budget_
  bool over_budget_ = false;
};

}  // namespace rux
