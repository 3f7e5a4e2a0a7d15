#include "ipc/trans_message.h"

#include <string.h>

#include <algorithm>

#include "base/log/rux_log.h"

namespace rux {

namespace {
const char kTransMessageTag[] = "trans-msg";
// Room reserved for a body before its bytes arrive: enough for most envelopes, little for a
// header that announces much and sends nothing.
constexpr uint32_t kInitialReserve = 64 * 1024;
}  // namespace

void TransMessage::Reset() {
  header_.clear();
  body_.clear();
  remaining_ = 0;
}

bool TransMessage::Fill(const char* data, int len, int* consumed) {
  *consumed = 0;
  if (len <= 0 || IsReady()) return true;
  size_t left = static_cast<size_t>(len);
  if (header_.size() < kHeaderSize) {
    size_t take = std::min(kHeaderSize - header_.size(), left);
    header_.append(data, take);
    *consumed = static_cast<int>(take);
    if (header_.size() < kHeaderSize) return true;
    if (static_cast<uint8_t>(header_[0]) != kMagic || static_cast<uint8_t>(header_[1]) != kMagic) {
      RUX_LOGE(kTransMessageTag, "HEADER: HEADERE_MAGIC ERROR!");
      return false;
    }
    uint32_t n;
    memcpy(&n, header_.data() + 2, sizeof n);
    if (n == 0 || n > kMaxBody) {
      RUX_LOGE(kTransMessageTag, "HEADER: parse protocol error!");
      return false;
    }
    remaining_ = n;
    body_.reserve(std::min(n, kInitialReserve));
    data += take;
    left -= take;
  }
  if (left == 0) return true;
  size_t take = std::min<size_t>(left, remaining_);
  body_.append(data, take);
  remaining_ -= static_cast<uint32_t>(take);
  *consumed += static_cast<int>(take);
  return true;
}

bool TransMessage::Encode(const std::string& body, char* dst, int size) {
  if (body.empty() || body.size() > kMaxBody) {
    RUX_LOGE(kTransMessageTag, "body length %zu out of range", body.size());
    return false;
  }
  if (size < 0 || static_cast<size_t>(size) < body.size() + kHeaderSize) {
    RUX_LOGE(kTransMessageTag, "buf size too small");
    return false;
  }
  uint32_t n = static_cast<uint32_t>(body.size());
  dst[0] = static_cast<char>(kMagic);
  dst[1] = static_cast<char>(kMagic);
  memcpy(dst + 2, &n, sizeof n);
  memcpy(dst + kHeaderSize, body.data(), body.size());
  return true;
}

std::string TransMessage::Encode(const std::string& body) {
  std::string frame(body.size() + kHeaderSize, '\0');
  if (!Encode(body, &frame[0], static_cast<int>(frame.size()))) return std::string();
  return frame;
}

}  // namespace rux
