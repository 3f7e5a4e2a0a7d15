// The frame of the runtime's IPC pipe and its incremental parser. A frame is 0x91 0x91, the body
// length as 4 bytes in host order (both peers run on one device), then the body: one serialized
// rux.runtime.ipc.Message. One TransMessage lives in each pipe connection and is fed whatever a
// read returned; it never takes bytes beyond the end of the current frame, so the caller takes
// the body out when IsReady() holds, calls Reset() and feeds the rest of its read again.
//
// A body length of 0 or above kMaxBody is a framing error as soon as the header is complete, the
// same as a bad magic: the connection is closed and nothing is allocated for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace rux {

class TransMessage {
 public:
  static constexpr int kHeaderSize = 6;
  static constexpr uint8_t kMagic = 0x91;
  static constexpr uint32_t kMaxBody = 4u << 20;

  // Takes bytes of data into the current frame; *consumed receives how many. False on a framing
  // error (logged); the parser is then left as it is and its connection should be closed.
  bool Fill(const char* data, int len, int* consumed);
  bool IsReady() const { return remaining_ == 0 && !body_.empty(); }
  const std::string& raw_data() const { return body_; }
  void Reset();

  static int GetEncodeSize(int n) { return n + kHeaderSize; }
  // Writes one frame of body into dst; false (logged, nothing written) when size is below
  // GetEncodeSize(body.size()) or the body is empty or longer than kMaxBody.
  static bool Encode(const std::string& body, char* dst, int size);
  // The frame of body as a string; empty when Encode would refuse the body.
  static std::string Encode(const std::string& body);

 private:
  std::string header_;
  std::string body_;
  uint32_t remaining_ = 0;
};

}  // namespace rux
