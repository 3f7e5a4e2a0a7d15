#include "ipc/trans_message.h"

#include <string.h>

#include <algorithm>

#include "base/log/rux_log.h"

namespace rux {

namespace {
const char kTransMessageTag[] = "trans-msg";
}  // namespace

void TransMessage::Reset() {
  header_.clear();
  // Give the room back too: a connection that once sent a large frame keeps nothing of it.
  std::string().swap(body_);
  remaining_ = 0;
  if (budget_) budget_->Give(charged_);
  charged_ = 0;
  over_budget_ = false;
}

std::string TransMessage::TakeBody() {
  std::string body;
  body.swap(body_);
  Reset();
  return body;
}

bool TransMessage::Grow(size_t more) {
  size_t need = body_.size() + more;
  if (need <= body_.capacity()) return true;
  // Doubling keeps the copies few; the announced length caps it, so room never exceeds the frame.
  size_t want = std::max(need, std::min<size_t>(body_.capacity() * 2, body_.size() + remaining_));
  // A body that arrives whole in one read is handed on at once: it never waits, so it takes
  // nothing from the budget (a connection is served even while others hold all of it).
  bool whole = body_.empty() && more == remaining_;
  if (budget_ && !whole) {
    size_t extra = want > charged_ ? want - charged_ : 0;
    if (!budget_->Take(extra)) {
      over_budget_ = true;
      return false;
    }
    charged_ += extra;
  }
  // A fresh string takes the room asked for exactly (reserve on a grown one may double it).
  std::string next;
  next.reserve(want);
  next.append(body_);
  body_.swap(next);
  if (budget_ && !whole && body_.capacity() > charged_) {
    // Whatever the allocator gave beyond the charge is held too.
    size_t slack = body_.capacity() - charged_;
    if (budget_->Take(slack)) charged_ += slack;
  }
  return true;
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
    data += take;
    left -= take;
  }
  if (left == 0) return true;
  size_t take = std::min<size_t>(left, remaining_);
  if (!Grow(take)) return false;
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
