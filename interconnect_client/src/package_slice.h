// Block transfer. A block of any size travels to or from a connected service as fragments of at
// most 8192 bytes, each a 16-byte header (big-endian) and a payload, carried in RUXBlock messages.
// The sender cuts blocks, keeps at most 200 fragments per channel waiting for the runtime's
// result, gives each 10 s for it and reports exactly one outcome per block. The receiver joins
// the fragments of each block by offset and hands over only a block joined to its exact length.
// Blocks come from another device: every header field is checked, totals are capped, and the
// partial blocks and bytes one peer may hold are bounded. All state lives on the client's work
// thread; every entry point only posts a task there.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "ipc/rux_api_types.h"
#include "task_thread.h"

namespace rux {

class RUXMessageHandler;

// Outcomes of a block besides the runtime's own result codes.
enum SendBlockResult : RUXSendBlockResult {
  kBlockSendFailed = -2,      // a fragment could not be handed to the runtime
  kBlockTimedOut = -3,        // a fragment got no result in time
  kBlockApiTooOld = -4,       // the runtime does not carry blocks
  kBlockTooMuchPending = -5,  // admission would pass the limit of waiting bytes
  kBlockNotConnected = -15,   // the runtime reported the channel's service not connected
};

constexpr uint32_t kFragSize = 8192;
constexpr uint32_t kFragHeaderSize = 16;
constexpr uint32_t kFragPayloadMax = kFragSize - kFragHeaderSize;
constexpr uint8_t kFragVersion = 1;
constexpr uint64_t kMaxPendingBytes = 104857600;  // also the largest block accepted
constexpr uint32_t kSendWindow = 200;
constexpr uint32_t kFragTimeoutMs = 10000;
constexpr uint32_t kRecvTimeoutMs = 10000;
constexpr size_t kMaxPartialBlocksPerPeer = 32;
// What a stored payload costs beyond its bytes, counted against a peer's budget.
constexpr uint64_t kFragOverhead = 64;
constexpr uint64_t kMaxPartialBytesPerPeer = kMaxPendingBytes + uint64_t{kSendWindow} * kFragSize;

struct FragHeader {
  uint8_t version = kFragVersion;
  uint8_t header_len = kFragHeaderSize;
  uint16_t payload_len = 0;
  uint32_t offset = 0;
  uint32_t block_id = 0;
  uint32_t total_len = 0;
};

// Header plus payload, as one fragment's bytes.
std::string EncodeFragment(const FragHeader& header, const char* payload, size_t len);
// False when fewer than 16 bytes are given.
bool DecodeFragHeader(const std::string& fragment, FragHeader* header);

using BlockCompletion = std::function<void(RUXSendBlockResult)>;
using RecvBlockCallback = std::function<void(const std::string& peer_id, const std::string& block)>;
// Hands one serialized IPCParam.Block to the runtime: 0, or negative on failure.
using FragmentSender = std::function<int(const std::string& client_id, const std::string& payload)>;

struct BlockPackage {
  uint32_t block_id = 0;
  uint32_t total_len = 0;
  std::string data;
  uint32_t send_offset = 0;
  uint16_t sent_frags = 0;
  uint16_t acked_frags = 0;
  int32_t last_result = 0;
  uint32_t received_len = 0;
  std::map<uint32_t, std::string> frags;
  std::string client_id;
  std::string service_id;
  BlockCompletion completion;
};

class RUXPackageSliceBase {
 public:
  RUXPackageSliceBase(RUXMessageHandler* message_handler, base::threading::TaskThread* worker,
                      const std::string& self_id, bool is_client);
  virtual ~RUXPackageSliceBase() = default;

 protected:
  RUXMessageHandler* message_handler_;
  base::threading::TaskThread* worker_;
  std::string self_id_;
  bool is_client_;
};

class RUXSendPackageSlice;

class RUXSendPackageChannel : public std::enable_shared_from_this<RUXSendPackageChannel> {
 public:
  explicit RUXSendPackageChannel(RUXSendPackageSlice* owner) : owner_(owner) {}
  void AddBlock(const std::shared_ptr<BlockPackage>& block);
  void SendFrag();
  void OnFragResult(int32_t sn, RUXSendBlockResult result);
  void OnFragTimeout(int32_t sn);
  void FailAll(RUXSendBlockResult code);
  // Drops everything without completions (the sender is being cleared).
  void Drop();
  uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  friend class RUXSendPackageSlice;
  std::string TimeoutTag(int32_t sn) const;
  void Finish(const std::shared_ptr<BlockPackage>& block, RUXSendBlockResult result);
  void MaybeComplete(const std::shared_ptr<BlockPackage>& block);
  // Arms the result time-out of the oldest fragment still waiting, when it has none.
  void TimeOldest();

  RUXSendPackageSlice* owner_;
  std::list<std::shared_ptr<BlockPackage>> send_queue_;
  std::map<int32_t, uint32_t> sn_map_;
  // The runtime carries a channel's fragments in turn, so only the oldest one waiting is timed:
  // -1 when none is.
  int32_t timed_sn_ = -1;
  std::map<uint32_t, std::shared_ptr<BlockPackage>> recv_block_result_map_;
  std::atomic<uint32_t> next_block_id_{0};
  int32_t next_sn_ = 0;
  uint64_t pending_bytes_ = 0;
  uint32_t frag_size_ = kFragSize;
  uint32_t window_ = kSendWindow;
  uint32_t frag_timeout_ms_ = kFragTimeoutMs;
};

class RUXSendPackageSlice : public RUXPackageSliceBase {
 public:
  using RUXPackageSliceBase::RUXPackageSliceBase;
  ~RUXSendPackageSlice() override;

  void SendBlock(const std::string& data, const std::string& client_id, const std::string& service_id,
                 BlockCompletion completion);
  void OnFragResultReceived(const std::string& service_id, const std::string& client_id, int32_t sn,
                            RUXSendBlockResult result);
  void Clear();

  // For tests and benchmarks: where fragments go (the request builder by default) and the time a
  // fragment may wait for its result.
  void SetSender(FragmentSender sender) { sender_ = std::move(sender); }
  void SetFragTimeoutMs(uint32_t ms) { frag_timeout_ms_ = ms; }

 private:
  friend class RUXSendPackageChannel;
  std::string ChannelName(const std::string& client_id, const std::string& service_id) const;
  std::shared_ptr<RUXSendPackageChannel> GetSendPackageChannel(const std::string& name);
  int Send(const std::string& payload);

  std::map<std::string, std::shared_ptr<RUXSendPackageChannel>> channels_;
  FragmentSender sender_;
  uint32_t frag_timeout_ms_ = kFragTimeoutMs;
};

class RUXRecvPackageSlice : public RUXPackageSliceBase {
 public:
  using RUXPackageSliceBase::RUXPackageSliceBase;

  void SetRecvBlockCallback(const std::string& own_id, RecvBlockCallback callback);
  void OnRecvFrag(const std::string& fragment, const std::string& client_id, const std::string& service_id);

  void SetRecvTimeoutMs(uint32_t ms) { recv_timeout_ms_ = ms; }

 private:
  using Key = std::pair<std::string, uint32_t>;
  struct PeerUse {
    size_t blocks = 0;
    uint64_t bytes = 0;
  };
  void HandleFrag(const std::string& fragment, const std::string& client_id, const std::string& service_id);
  void Discard(const Key& key);
  static std::string TimeoutTag(const Key& key);

  std::map<Key, std::shared_ptr<BlockPackage>> packages_;
  std::map<std::string, PeerUse> peer_use_;
  std::map<std::string, RecvBlockCallback> recv_block_callbacks_;
  uint32_t recv_timeout_ms_ = kRecvTimeoutMs;
};

}  // namespace rux
