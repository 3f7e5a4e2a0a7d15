/*
 * Cuts blocks of data into fragments for the other side and joins incoming fragments back into
 * blocks. On the sending side, SendBlock hands a block to a channel, which sends numbered
 * fragments while its window has room, matches each result to its block by number and calls the
 * block's completion when it ends. On the receiving side, HandleFrag checks each fragment, files
 * it under its peer and block id, and passes the joined block to the callback of the receiving id.
 * The public entry points post to the work thread, where the tables are used without locks; Clear
 * is the exception and runs on its caller's thread.
 */
#include "package_slice.h"

#include <cinttypes>

#include "base/log/rux_log.h"
#include "ipc_param.pb.h"
#include "rux_message_handler.h"

namespace rux {

namespace {
const char* const kPackageSliceTag = "RUXPackageSlice";

void PutBe16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
// The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
// sign-extended and overwrite the higher bytes. The bytes 01 02 give 258.
uint32_t GetBe(const std::string& in, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(in[pos + i]);
  return v;
}
}  // namespace

// Layout: version at byte 0, header length at 1, payload length at 2, offset at 4, block id at 8,
// total length at 12, then the payload. The caller must set h.payload_len equal to len, as it is
// not checked here.
std::string EncodeFragment(const FragHeader& h, const char* payload, size_t len) {
  std::string out;
  out.reserve(kFragHeaderSize + len);
  out.push_back(static_cast<char>(h.version));
  out.push_back(static_cast<char>(h.header_len));
  PutBe16(out, h.payload_len);
  PutBe32(out, h.offset);
  PutBe32(out, h.block_id);
  PutBe32(out, h.total_len);
  out.append(payload, len);
  return out;
}

// Fails only when the bytes are too few for a header. The values themselves are unchecked, and
// HandleFrag must test them before using any.
bool DecodeFragHeader(const std::string& fragment, FragHeader* h) {
  if (fragment.size() < kFragHeaderSize) return false;
  h->version = static_cast<uint8_t>(fragment[0]);
  h->header_len = static_cast<uint8_t>(fragment[1]);
  h->payload_len = static_cast<uint16_t>(GetBe(fragment, 2, 2));
  h->offset = GetBe(fragment, 4, 4);
  h->block_id = GetBe(fragment, 8, 4);
  h->total_len = GetBe(fragment, 12, 4);
  return true;
}

RUXPackageSliceBase::RUXPackageSliceBase(RUXMessageHandler* message_handler, base::threading::TaskThread* worker,
                                         const std::string& self_id, bool is_client)
    : message_handler_(message_handler), worker_(worker), self_id_(self_id), is_client_(is_client) {}

// ---------------------------------------------------------------------------------------------
// Sender

RUXSendPackageSlice::~RUXSendPackageSlice() { Clear(); }

// On the client, blocks for different services share one channel, and with it one window, one
// number sequence and one fate in FailAll. On the server, each pair of service and client has its
// own, such as "s1-c1".
std::string RUXSendPackageSlice::ChannelName(const std::string& client_id, const std::string& service_id) const {
  return is_client_ ? client_id : service_id + "-" + client_id;
}

// Creates the channel on first use, and it keeps the time-out in force at that moment. It must be
// held by a shared_ptr, since its tasks are made from shared_from_this.
std::shared_ptr<RUXSendPackageChannel> RUXSendPackageSlice::GetSendPackageChannel(const std::string& name) {
  auto& channel = channels_[name];
  if (!channel) {
    RUX_LOGI(kPackageSliceTag, "%s key=%s", "GetSendPackageChannel", name.c_str());
    channel = std::make_shared<RUXSendPackageChannel>(this);
    channel->frag_timeout_ms_ = frag_timeout_ms_;
  }
  return channel;
}

int RUXSendPackageSlice::Send(const std::string& payload) {
  if (sender_) return sender_(self_id_, payload);
  if (message_handler_ == nullptr) return kBlockSendFailed;
  return is_client_ ? message_handler_->ClientSendBlock(self_id_, payload)
                    : message_handler_->ServerSendBlock(self_id_, payload);
}

void RUXSendPackageSlice::SendBlock(const std::string& data, const std::string& client_id,
                                    const std::string& service_id, BlockCompletion completion) {
  // The task holds a plain this, so the slice must outlive the tasks it has queued. A refusal is
  // reported through the completion, on the work thread.
  worker_->PostTask([this, data, client_id, service_id, completion]() mutable {
    uint64_t waiting = data.size();
    for (const auto& entry : channels_) waiting += entry.second->pending_bytes();
    // Counts this block plus the blocks in all channels that are not yet fully cut. A sum exactly
    // at the limit is still accepted.
    if (waiting > kMaxPendingBytes) {
      RUX_LOGE(kPackageSliceTag, "block of %zu bytes refused: %" PRIu64 " bytes would wait", data.size(), waiting);
      if (completion) completion(kBlockTooMuchPending);
      return;
    }
    auto block = std::make_shared<BlockPackage>();
    block->total_len = static_cast<uint32_t>(data.size());
    block->data = std::move(data);
    block->client_id = client_id;
    block->service_id = service_id;
    block->completion = completion;
    GetSendPackageChannel(ChannelName(client_id, service_id))->AddBlock(block);
  });
}

// The ids come in the opposite order to SendBlock, but must lead to the same channel name, or the
// number would be looked up in the wrong channel.
void RUXSendPackageSlice::OnFragResultReceived(const std::string& service_id, const std::string& client_id,
                                               int32_t sn, RUXSendBlockResult result) {
  worker_->PostTask([this, service_id, client_id, sn, result] {
    GetSendPackageChannel(ChannelName(client_id, service_id))->OnFragResult(sn, result);
  });
}

void RUXSendPackageSlice::Clear() {
  for (auto& entry : channels_) entry.second->Drop();
  channels_.clear();
}

void RUXSendPackageChannel::AddBlock(const std::shared_ptr<BlockPackage>& block) {
  block->block_id = next_block_id_++;
  send_queue_.push_back(block);
  // The queue holds the block until its last fragment is sent; this map holds it until its outcome
  // is known.
  recv_block_result_map_[block->block_id] = block;
  pending_bytes_ += block->total_len;
  std::weak_ptr<RUXSendPackageChannel> self = shared_from_this();
  // Tasks keep only a weak pointer, so one that runs after Clear has released the channel does
  // nothing.
  owner_->worker_->PostTask([self] {
    if (auto channel = self.lock()) channel->SendFrag();
  });
}

// Fragment numbers repeat between channels that share the work thread, so the address is added to
// keep one channel from cancelling another's time-out.
std::string RUXSendPackageChannel::TimeoutTag(int32_t sn) const {
  char prefix[32];
  snprintf(prefix, sizeof(prefix), "%p", static_cast<const void*>(this));
  return std::string(prefix) + "-sendfrag-" + std::to_string(sn);
}

void RUXSendPackageChannel::SendFrag() {
  while (sn_map_.size() < window_ && !send_queue_.empty()) {
    std::shared_ptr<BlockPackage> block = send_queue_.front();
    // With room for 1000 payload bytes, a block of 2500 goes out as 1000, 1000 and 500 at offsets
    // 0, 1000 and 2000. An empty block still sends one fragment without payload. frag_size_ must
    // exceed the header size, and the difference must fit the 16-bit length field.
    const uint32_t len = std::min<uint32_t>(block->total_len - block->send_offset, frag_size_ - kFragHeaderSize);
    FragHeader h;
    h.payload_len = static_cast<uint16_t>(len);
    h.offset = block->send_offset;
    h.block_id = block->block_id;
    h.total_len = block->total_len;
    RUXServiceProto::RUXBlock rux_block;
    rux_block.set_clientid(block->client_id);
    rux_block.set_serviceid(block->service_id);
    const int32_t sn = next_sn_++;
    rux_block.set_sn(sn);
    rux_block.set_data(EncodeFragment(h, block->data.data() + block->send_offset, len));
    IPCParam::Block param;
    *param.mutable_ruxblock() = std::move(rux_block);
    if (owner_->Send(param.SerializeAsString()) < 0) {
      // The block fails for good, once: its fragments already out are forgotten, so a late result
      // cannot complete it a second time. The blocks behind it are tried in turn.
      RUX_LOGE(kPackageSliceTag, "MessageHandle send frag failed!");
      Finish(block, kBlockSendFailed);
      continue;
    }
    // Recorded only after a successful send, so a failed fragment takes no place in the window. A
    // result cannot overtake this step, because results are handled by a later task on this same
    // thread.
    sn_map_[sn] = block->block_id;
    TimeOldest();
    ++block->sent_frags;
    block->send_offset += len;
    if (block->send_offset >= block->total_len) {
      send_queue_.pop_front();
      pending_bytes_ -= block->total_len;
    }
  }
}

// A fragment's result may come late for no fault: the runtime hands a channel's fragments to the
// link one after another, so with a full window the last waits for the 199 before it, longer
// than the time-out on a slow link. The time-out therefore runs for the oldest fragment waiting
// only, from when it became the oldest: it fires when no result has come for that long.
void RUXSendPackageChannel::TimeOldest() {
  // With 5, 6 and 7 waiting and 5 timed, a result for 6 leaves the timer running, while one for 5
  // starts a full new period for 7.
  if (sn_map_.empty() || timed_sn_ == sn_map_.begin()->first) return;
  if (timed_sn_ >= 0) owner_->worker_->RemoveTask(TimeoutTag(timed_sn_));
  const int32_t sn = sn_map_.begin()->first;
  timed_sn_ = sn;
  std::weak_ptr<RUXSendPackageChannel> self = shared_from_this();
  owner_->worker_->PostTask(
      [self, sn] {
        if (auto channel = self.lock()) channel->OnFragTimeout(sn);
      },
      frag_timeout_ms_, 0, TimeoutTag(sn));
}

// Takes the block out of every table, cancels the time-out of its fragment timed and calls its
// completion once.
void RUXSendPackageChannel::Finish(const std::shared_ptr<BlockPackage>& block, RUXSendBlockResult result) {
  // pending_bytes_ is reduced only if the block is still queued; SendFrag has already subtracted
  // one that was fully cut. The caller must pass its own shared_ptr, not a reference to a table
  // entry erased here.
  if (!send_queue_.empty() && send_queue_.front() == block) {
    send_queue_.pop_front();
    pending_bytes_ -= block->total_len;
  } else {
    for (auto it = send_queue_.begin(); it != send_queue_.end(); ++it) {
      if (*it == block) {
        pending_bytes_ -= block->total_len;
        send_queue_.erase(it);
        break;
      }
    }
  }
  recv_block_result_map_.erase(block->block_id);
  for (auto it = sn_map_.begin(); it != sn_map_.end();) {
    if (it->second == block->block_id) {
      if (it->first == timed_sn_) {
        owner_->worker_->RemoveTask(TimeoutTag(timed_sn_));
        timed_sn_ = -1;
      }
      it = sn_map_.erase(it);
    } else {
      ++it;
    }
  }
  TimeOldest();
  // Taken out and called last, when the tables are consistent again, so a second Finish for the
  // same block finds nothing to call.
  BlockCompletion completion = std::move(block->completion);
  block->completion = nullptr;
  if (completion) completion(result);
}

// Equal counts alone are not enough: a block of three fragments with two sent and two answered
// must still wait for its third.
void RUXSendPackageChannel::MaybeComplete(const std::shared_ptr<BlockPackage>& block) {
  const bool cut = block->send_offset >= block->total_len && (send_queue_.empty() || send_queue_.front() != block);
  if (cut && block->acked_frags == block->sent_frags) Finish(block, block->last_result);
}

void RUXSendPackageChannel::OnFragResult(int32_t sn, RUXSendBlockResult result) {
  std::weak_ptr<RUXSendPackageChannel> self = shared_from_this();
  // Posted before the lookups so that the window is refilled on every path out of this method,
  // early returns included.
  owner_->worker_->PostTask([self] {
    if (auto channel = self.lock()) channel->SendFrag();
  });
  auto sn_it = sn_map_.find(sn);
  if (sn_it == sn_map_.end()) {
    RUX_LOGE(kPackageSliceTag, "error: sn_map have not sn:%d", sn);
    return;
  }
  const uint32_t block_id = sn_it->second;
  sn_map_.erase(sn_it);
  if (sn == timed_sn_) {
    owner_->worker_->RemoveTask(TimeoutTag(sn));
    timed_sn_ = -1;
  }
  TimeOldest();
  auto block_it = recv_block_result_map_.find(block_id);
  if (block_it == recv_block_result_map_.end()) {
    RUX_LOGE(kPackageSliceTag, "error: recv_block_result_map have not block_id:%d", static_cast<int>(block_id));
    return;
  }
  // Ends every block of the channel, not just the one this fragment belongs to.
  if (result == kBlockNotConnected) {
    RUX_LOGE(kPackageSliceTag, "error: receive frag result = %d", result);
    FailAll(kBlockNotConnected);
    return;
  }
  std::shared_ptr<BlockPackage> block = block_it->second;
  ++block->acked_frags;
  block->last_result = result;
  MaybeComplete(block);
}

void RUXSendPackageChannel::OnFragTimeout(int32_t sn) {
  auto sn_it = sn_map_.find(sn);
  if (sn == timed_sn_) timed_sn_ = -1;  // its task has run
  if (sn_it == sn_map_.end()) return;  // its block has already ended
  RUX_LOGE(kPackageSliceTag, "-------------------send frag %d time out!", sn);
  auto block_it = recv_block_result_map_.find(sn_it->second);
  if (block_it == recv_block_result_map_.end()) {
    sn_map_.erase(sn_it);
    TimeOldest();
    return;
  }
  std::shared_ptr<BlockPackage> block = block_it->second;
  // Ends only this block. Its other fragments are forgotten too, and the timer moves on to the
  // oldest one left.
  Finish(block, kBlockTimedOut);
  // The window has room again.
  SendFrag();
}

void RUXSendPackageChannel::FailAll(RUXSendBlockResult code) {
  // Every waiting block hears the code exactly once, in ascending block id, then those still queued.
  std::map<uint32_t, std::shared_ptr<BlockPackage>> waiting;
  // The tables are emptied before any completion runs. Fragment numbers and block ids are not
  // reset, so late results cannot match blocks added afterwards.
  waiting.swap(recv_block_result_map_);
  std::list<std::shared_ptr<BlockPackage>> queued;
  queued.swap(send_queue_);
  if (timed_sn_ >= 0) owner_->worker_->RemoveTask(TimeoutTag(timed_sn_));
  timed_sn_ = -1;
  sn_map_.clear();
  pending_bytes_ = 0;
  std::list<BlockCompletion> calls;
  for (auto& entry : waiting) {
    if (entry.second->completion) calls.push_back(std::move(entry.second->completion));
    entry.second->completion = nullptr;
  }
  // AddBlock enters a block in both tables, so one found here has normally lost its completion in
  // the loop above and is not called twice.
  for (auto& block : queued) {
    if (block->completion) calls.push_back(std::move(block->completion));
    block->completion = nullptr;
  }
  for (auto& call : calls) call(code);
}

// Unlike FailAll, this ends the blocks without calling their completions.
void RUXSendPackageChannel::Drop() {
  if (timed_sn_ >= 0) owner_->worker_->RemoveTask(TimeoutTag(timed_sn_));
  timed_sn_ = -1;
  sn_map_.clear();
  send_queue_.clear();
  recv_block_result_map_.clear();
  pending_bytes_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Receiver

void RUXRecvPackageSlice::SetRecvBlockCallback(const std::string& own_id, RecvBlockCallback callback) {
  worker_->PostTask([this, own_id, callback] { recv_block_callbacks_[own_id] = callback; });
}

void RUXRecvPackageSlice::OnRecvFrag(const std::string& fragment, const std::string& client_id,
                                     const std::string& service_id) {
  worker_->PostTask([this, fragment, client_id, service_id] { HandleFrag(fragment, client_id, service_id); });
}

// The block id is all digits, so the last hyphen marks where it starts and two different keys
// cannot give the same tag.
std::string RUXRecvPackageSlice::TimeoutTag(const Key& key) {
  return "RecvFrag-" + key.first + "-" + std::to_string(key.second);
}

// Does nothing for an unknown key, which HandleFrag relies on when a faulty header names a block
// that was never started.
void RUXRecvPackageSlice::Discard(const Key& key) {
  auto it = packages_.find(key);
  if (it == packages_.end()) return;
  worker_->RemoveTask(TimeoutTag(key));
  auto use = peer_use_.find(key.first);
  if (use != peer_use_.end()) {
    use->second.blocks -= 1;
    // Must mirror what HandleFrag charged: three fragments of 100 bytes give back 300 plus three
    // times kFragOverhead.
    use->second.bytes -= it->second->received_len + kFragOverhead * it->second->frags.size();
    if (use->second.blocks == 0) peer_use_.erase(use);
  }
  packages_.erase(it);
}

void RUXRecvPackageSlice::HandleFrag(const std::string& fragment, const std::string& client_id,
                                     const std::string& service_id) {
  FragHeader h;
  if (!DecodeFragHeader(fragment, &h)) {
    RUX_LOGE(kPackageSliceTag, "fragment of %zu bytes is shorter than its header, dropped", fragment.size());
    return;
  }
  // Block ids are chosen by the sender, so a block is known only by its peer and id together;
  // which argument is the peer depends on the side.
  const std::string& own_id = is_client_ ? client_id : service_id;
  const std::string& peer_id = is_client_ ? service_id : client_id;
  const Key key(peer_id, h.block_id);
  auto existing = packages_.find(key);
  std::shared_ptr<BlockPackage> block = existing == packages_.end() ? nullptr : existing->second;

  // A header that lies about itself discards the block it names: nothing it brought can be trusted.
  const char* fault = nullptr;
  // A header longer than kFragHeaderSize is accepted and its extra bytes are skipped. The sums use
  // 64 bits because an offset of 4294967295 plus a payload of 2 would wrap to 1 in 32 bits and
  // pass as in range.
  if (h.version != kFragVersion) {
    fault = "version";
  } else if (h.header_len < kFragHeaderSize) {
    fault = "header length";
  } else if (fragment.size() < uint64_t{h.header_len} + h.payload_len) {
    fault = "length";
  } else if (h.total_len > kMaxPendingBytes) {
    fault = "total length";
  } else if (uint64_t{h.offset} + h.payload_len > h.total_len) {
    fault = "offset";
  } else if (h.payload_len == 0 && h.total_len != 0) {
    fault = "empty payload";
  } else if (block && block->total_len != h.total_len) {
    fault = "total length change";
  }
  if (fault != nullptr) {
    RUX_LOGE(kPackageSliceTag, "received an unavailable package! (%s) peer:%s block:%u", fault, peer_id.c_str(),
             h.block_id);
    Discard(key);
    return;
  }

  if (block) {
    // Stopped here and started anew at the end, so the time-out measures the gap since the last
    // accepted fragment, not the age of the block.
    worker_->RemoveTask(TimeoutTag(key));
  } else {
    PeerUse& use = peer_use_[peer_id];
    if (use.blocks >= kMaxPartialBlocksPerPeer) {
      RUX_LOGE(kPackageSliceTag, "peer %s holds %zu partial blocks, block %u dropped", peer_id.c_str(), use.blocks,
               h.block_id);
      return;
    }
    block = std::make_shared<BlockPackage>();
    block->block_id = h.block_id;
    block->total_len = h.total_len;
    block->client_id = client_id;
    block->service_id = service_id;
    packages_[key] = block;
    ++use.blocks;
  }

  // Finds the first held fragment at or after this offset. One with the same offset and length
  // counts as a repeat: the copy already held stays and nothing more is charged.
  auto held = block->frags.lower_bound(h.offset);
  const bool duplicate = held != block->frags.end() && held->first == h.offset && held->second.size() == h.payload_len;
  if (!duplicate) {
    // Payloads may not overlap: then a joined length equal to the total means every byte is there.
    const bool overlaps_next = held != block->frags.end() && held->first < uint64_t{h.offset} + h.payload_len;
    bool overlaps_prev = false;
    // With bytes 0 to 99 and 200 to 299 held, 100 bytes at offset 150 run into the next fragment,
    // and a fragment at offset 50 starts inside the previous one.
    if (held != block->frags.begin()) {
      auto prev = std::prev(held);
      overlaps_prev = uint64_t{prev->first} + prev->second.size() > h.offset;
    }
    const bool same_offset = held != block->frags.end() && held->first == h.offset;
    if (overlaps_next || overlaps_prev || same_offset) {
      RUX_LOGE(kPackageSliceTag, "received an unavailable package! (overlap) peer:%s block:%u", peer_id.c_str(),
               h.block_id);
      Discard(key);
      return;
    }
    PeerUse& use = peer_use_[peer_id];
    // The fixed overhead makes many tiny fragments count for more than their payload, so they too
    // reach the limit.
    const uint64_t cost = h.payload_len + kFragOverhead;
    if (use.bytes + cost > kMaxPartialBytesPerPeer) {
      RUX_LOGE(kPackageSliceTag, "peer %s holds too many partial bytes, block %u discarded", peer_id.c_str(),
               h.block_id);
      Discard(key);
      return;
    }
    use.bytes += cost;
    block->frags.emplace_hint(held, h.offset, fragment.substr(h.header_len, h.payload_len));
    block->received_len += h.payload_len;
  }

  if (block->received_len == block->total_len) {
    std::string joined;
    joined.reserve(block->total_len);
    // The map is ordered by offset, so fragments that arrived as 200, 0, 100 are still joined as
    // 0, 100, 200.
    for (const auto& part : block->frags) joined += part.second;
    // Frees the peer's quota and cancels any timer before the callback runs; the joined copy no
    // longer depends on the table.
    Discard(key);
    auto cb = recv_block_callbacks_.find(own_id);
    if (cb == recv_block_callbacks_.end() || !cb->second) {
      RUX_LOGE(kPackageSliceTag, "%s not register recv_block_callback, self_id=%s, is_client=%d", "operator()",
               own_id.c_str(), is_client_ ? 1 : 0);
      return;
    }
    cb->second(peer_id, joined);
    return;
  }
  worker_->PostTask(
      [this, key] {
        RUX_LOGE(kPackageSliceTag, "-------------------recv frag time out!");
        Discard(key);
      },
      recv_timeout_ms_, 0, TimeoutTag(key));
}

}  // namespace rux
