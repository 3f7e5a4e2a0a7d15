/*
 * Collects requests that arrive in blocks and hands long answers out in blocks, with one record
 * per exchange. CombinePackage drops idle records, finds or makes the record, then serves a stored
 * block, refuses, or lets CombineUpload add the payload; once that is complete the caller handles
 * the request and comes back through a Respond method. A record's data string holds first the
 * request and then the answer, and answer_stored tells which. The mutex guards the map and the age
 * list but not a record's contents, so requests of one exchange must not be handled on two threads
 * at once.
 */
#include "transport/rpcipgovernor/coap_slice_processing.h"

#include <algorithm>

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"

namespace rux {
namespace {

constexpr const char* kCoapSliceProcessingTag = "CoapSliceProcessing";
// The gap between the two limits keeps trimming rare: the 11th record sets it off, six go, and six
// more must gather before it runs again.
constexpr size_t kTrimAbove = 10;
constexpr size_t kTrimTo = 5;

const char* ReasonPhrase(uint8_t code) {
  switch (code) {
    case coap::StatusToCode(400): return "Bad Request";
    case coap::StatusToCode(413): return "Request Entity Too Large";
    case coap::StatusToCode(500): return "Internal Server Error";
    default: return "";
  }
}

void InternalError(coap::Message* response, int status) {
  RUX_LOGE(kCoapSliceProcessingTag, "internal error");
  response->code = coap::StatusToCode(status);
  response->payload = ReasonPhrase(response->code);
}

void EchoBlock1(const coap::Block& block, coap::Message* response) {
  response->RemoveOption(coap::kBlock1);
  response->AddBlock(coap::kBlock1, block);
}

}  // namespace

// The token is raw bytes, so it goes in as hex. With the port in the key, two clients on one host
// that choose the same token stay apart.
std::string CoapSliceProcessing::MakeRequestKey(const std::string& uri_path, const std::string& peer_address,
                                                int peer_port, const std::string& token) {
  return uri_path + "-" + peer_address + "-" + std::to_string(peer_port) + "-" + ToHexString(token);
}

size_t CoapSliceProcessing::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return records_.size();
}

std::shared_ptr<RequestMessage> CoapSliceProcessing::Find(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second;
}

// True when the record already existed, false when it was made here. Either way it ends up at the
// back of the age list.
bool CoapSliceProcessing::FindOrCreateRequest(const std::string& key, int64_t now_ms,
                                              std::shared_ptr<RequestMessage>* out) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = records_.find(key);
  if (it != records_.end()) {
    auto& record = it->second;
    record->last_active_ms = now_ms;
    // Splicing moves the list node without copying it, so the iterator kept in the record stays
    // valid.
    age_.splice(age_.end(), age_, record->age);
    *out = record;
    return true;
  }
  // Room is made before the insert: with a limit of 64 and 64 records held, one goes and the new
  // one makes 64 again. The empty check keeps front() off an empty list when the limit is 0.
  while (!records_.empty() && records_.size() >= limits_.max_records) {
    RUX_LOGW(kCoapSliceProcessingTag, "exchange table full (%zu), dropping the longest idle", records_.size());
    RemoveLocked(age_.front());
  }
  auto record = std::make_shared<RequestMessage>();
  record->key = key;
  record->last_active_ms = now_ms;
  record->age = age_.insert(age_.end(), key);
  records_[key] = record;
  *out = record;
  return false;
}

// The caller holds the mutex, which is not recursive. A record someone still holds by shared_ptr
// lives on but can no longer be found.
void CoapSliceProcessing::RemoveLocked(const std::string& key) {
  auto it = records_.find(key);
  if (it == records_.end()) return;
  // The key may be a reference to the string inside this list node, as when front() is passed, so
  // it must not be read after this erase; the map entry goes by iterator.
  age_.erase(it->second->age);
  records_.erase(it);
}

void CoapSliceProcessing::RemoveRequest(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  RemoveLocked(key);
}

void CoapSliceProcessing::Expire(int64_t now_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  // The age list runs from the longest idle, so the expired records are at its front.
  while (!age_.empty()) {
    // Records and age entries are added and removed together under the lock, so the lookup cannot
    // miss and is not checked.
    auto it = records_.find(age_.front());
    if (now_ms - it->second->last_active_ms <= limits_.idle_ms) break;
    RUX_LOGI(kCoapSliceProcessingTag, "exchange idle for %lld ms, dropped",
             static_cast<long long>(now_ms - it->second->last_active_ms));
    RemoveLocked(it->first);
  }
}

void CoapSliceProcessing::TrimRequests() {
  // size() takes the mutex itself, so it has to run before the guard below or the thread would
  // lock itself out.
  if (size() <= kTrimAbove) return;
  std::lock_guard<std::mutex> guard(lock_);
  while (age_.size() > kTrimTo) RemoveLocked(age_.front());
}

int CoapSliceProcessing::CombinePackage(const coap::Message& request, coap::Message* response,
                                        const std::string& uri_path, const std::string& peer_address,
                                        int peer_port, std::shared_ptr<RequestMessage>* record_out,
                                        int64_t now_ms) {
  // Expiry comes before the lookup, which would otherwise refresh a record that is past its idle
  // limit and join new data to a stale upload.
  Expire(now_ms);
  std::string key = MakeRequestKey(uri_path, peer_address, peer_port, request.token);
  std::shared_ptr<RequestMessage> record;
  FindOrCreateRequest(key, now_ms, &record);
  coap::Block block2;
  bool has_block2 = request.GetBlock(coap::kBlock2, &block2);
  if (has_block2 && record->answer_stored) {
    RUX_LOGD(kCoapSliceProcessingTag, "no need to combine, it should respond immediately");
    // A result of 1 means the last block or an error went into the response, so nothing is left to
    // fetch and the record goes.
    if (BlockedResponse(&request, response, record->answer_status, record->data) == 1) RemoveRequest(key);
    return COMBINNATION_BLOCK_SENT;
  }
  // Block 0 is let through: a client may name its preferred answer block size in the request
  // itself, before any answer exists.
  if (has_block2 && block2.num > 0) {
    // A later block of an answer this exchange does not hold (never made, or already sent in full).
    RUX_LOGW(kCoapSliceProcessingTag, "block %u of an answer that is not stored", block2.num);
    InternalError(response, 400);
    // The lookup above may have made this record just now; it must not stay behind for a refused
    // request.
    RemoveRequest(key);
    return COMBINNATION_RESPONDED;
  }
  int status = 204;
  if (CombineUpload(request, response, record.get(), &status) == 0) {
    *record_out = record;
    return COMBINNATION_COMPLETE_PACKAGE;
  }
  response->code = coap::StatusToCode(status);
  RUX_LOGD(kCoapSliceProcessingTag, "ret = %d, responseCode = %d", 1, status);
  // Refused uploads and requests that carried nothing leave no record behind.
  if (status != 231) RemoveRequest(key);
  return COMBINNATION_RESPONDED;
}

// Returns 0 when the whole request is in the record, 1 when the response only needs the code in
// status. Blocks of 1024, 1024 and 500 bytes have offsets 0, 1024 and 2048, each equal to the
// bytes held so far; the last one, without the more flag, completes 2548 bytes.
int CoapSliceProcessing::CombineUpload(const coap::Message& request, coap::Message* response,
                                       RequestMessage* record, int* status) {
  coap::Block block1;
  if (request.GetBlock(coap::kBlock1, &block1)) {
    uint32_t size1 = 0;
    // A declared total above the limit is refused before any of it is collected. The option may be
    // absent or too low, so the collected size is checked again further down.
    if (request.GetUint(coap::kSize1, &size1) && size1 > limits_.max_upload) {
      RUX_LOGW(kCoapSliceProcessingTag, "upload of %u bytes refused, limit %zu", size1, limits_.max_upload);
      *status = 413;
      response->AddUint(coap::kSize1, static_cast<uint32_t>(limits_.max_upload));
      return 1;
    }
    // A repeat adds no data but still gets its block echoed, so a client that lost the
    // acknowledgement can carry on. has_mid is needed because 0 is a valid message id and also the
    // initial last_mid.
    if (record->has_mid && request.id == record->last_mid) {
      RUX_LOGI(kCoapSliceProcessingTag, "ignore data with the message id(0x%x) as last time!", request.id);
    } else {
      record->has_mid = true;
      record->last_mid = request.id;
      if (!request.payload.empty()) {
        size_t offset = block1.offset();
        // upload_mid starts at -1, which no 16-bit id equals, so the first block 0 of a record
        // always goes on to the next branch.
        if (offset == 0 && request.id == record->upload_mid) {
          // Block 0's original delivered after later blocks (a datagram link reorders): it begins
          // nothing new, where taking it for a new upload would drop the blocks held and fail the
          // next one as missing.
          RUX_LOGE(kCoapSliceProcessingTag, "upload is not sequential - block duplicated");
        } else if (offset == 0) {
          RUX_LOGD(kCoapSliceProcessingTag, "on big packets request");
          // A block 0 with a new id starts over: a half-finished upload or an old answer in the
          // record is discarded.
          record->data.clear();
          record->answer_stored = false;
          record->data += request.payload;
          record->upload_mid = request.id;
        } else if (offset > record->data.size()) {
          // With 1024 bytes held, a block at offset 2048 leaves a hole. The 408 makes
          // CombinePackage drop the record, so the client has to begin again at block 0.
          RUX_LOGE(kCoapSliceProcessingTag, "upload is not sequential - block missing");
          *status = 408;
          return 1;
        } else if (offset < record->data.size()) {
          RUX_LOGE(kCoapSliceProcessingTag, "upload is not sequential - block duplicated");
        } else {
          record->data += request.payload;
        }
        // Checked after the append, so the record can pass the limit by at most one payload before
        // it is refused.
        if (record->data.size() > limits_.max_upload) {
          RUX_LOGW(kCoapSliceProcessingTag, "upload above %zu bytes refused", limits_.max_upload);
          *status = 413;
          response->AddUint(coap::kSize1, static_cast<uint32_t>(limits_.max_upload));
          return 1;
        }
      }
    }
    EchoBlock1(block1, response);
    // 231 is the one status for which CombinePackage keeps the record, since later blocks must
    // find the bytes collected here.
    if (block1.more) {
      *status = 231;
      RUX_LOGD(kCoapSliceProcessingTag, "response block1(num=%u) code = %d", block1.num, *status);
      return 1;
    }
    *status = 204;
    RUX_LOGD(kCoapSliceProcessingTag, "response last block1(num=%u) code = %d", block1.num, *status);
    return 0;
  }
  if (!request.payload.empty()) {
    RUX_LOGD(kCoapSliceProcessingTag, "on small packets request");
    if (request.payload.size() > limits_.max_upload) {
      RUX_LOGW(kCoapSliceProcessingTag, "request of %zu bytes refused", request.payload.size());
      *status = 413;
      return 1;
    }
    if (record->has_mid && request.id == record->last_mid)
      RUX_LOGD(kCoapSliceProcessingTag, "received same request(0x%x)", request.id);
    record->has_mid = true;
    record->last_mid = request.id;
    record->data = request.payload;
    // data now holds a request again; with the flag left set, a Block2 request would be sent these
    // bytes as the answer.
    record->answer_stored = false;
    *status = 204;
    response->code = coap::StatusToCode(204);
    return 0;
  }
  RUX_LOGE(kCoapSliceProcessingTag, "not a block1 and no data");
  record->has_mid = true;
  record->last_mid = request.id;
  *status = 204;
  RUX_LOGE(kCoapSliceProcessingTag, "3. response %d", *status);
  return 1;
}

// Cuts the asked block out of the answer. For 2500 bytes, blocks 0 and 1 carry 1024 bytes each
// with the more flag and return 0; block 2 starts at 2048, carries 452 and returns 1.
int CoapSliceProcessing::BlockedResponse(const coap::Message* request, coap::Message* response, int status,
                                         const std::string& data) {
  if (!request) {
    RUX_LOGE(kCoapSliceProcessingTag, "%s, request is null", "BlockedResponse");
    InternalError(response, 400);
    return 1;
  }
  coap::Block block;
  block.szx = coap::kSzx1024;
  coap::Block asked;
  bool has_block2 = request->GetBlock(coap::kBlock2, &asked);
  if (has_block2) {
    block.num = asked.num;
    // A smaller size asked for is kept, because the client's block numbers count in that size; a
    // larger one is cut to 1024.
    block.szx = std::min<uint8_t>(asked.szx, coap::kSzx1024);
    // Block 0 is exempt so that an empty answer still gets a normal response. For 2048 bytes,
    // block 2 starts at 2048 and is refused, the last valid one being 2047 / 1024 = 1.
    if (block.num > 0 && block.offset() >= data.size()) {
      size_t last = data.empty() ? 0 : (data.size() - 1) / block.size();
      RUX_LOGI(kCoapSliceProcessingTag, "Illegal block requested (%u > last = %zu)", block.num, last);
      InternalError(response, 400);
      return 1;
    }
  } else if (data.size() <= coap::kBlockSize) {
    // A short answer nobody asked to have in blocks goes out whole, without block options.
    response->code = coap::StatusToCode(status);
    response->payload = data;
    RUX_LOGD(kCoapSliceProcessingTag, "response code = %d, response data size = %zu", status, data.size());
    return 1;
  } else {
    RUX_LOGD(kCoapSliceProcessingTag,
             "the response data is greater than the max payload value, need slice transmission, set block2 response");
  }
  size_t offset = block.offset();
  block.more = offset + block.size() < data.size();
  response->code = coap::StatusToCode(status);
  response->RemoveOption(coap::kBlock2);
  response->AddBlock(coap::kBlock2, block);
  response->AddUint(coap::kSize2, static_cast<uint32_t>(data.size()));
  response->payload = data.substr(std::min(offset, data.size()), block.size());
  if (response->payload.empty()) RUX_LOGI(kCoapSliceProcessingTag, "response without data");
  if (block.more) {
    RUX_LOGD(kCoapSliceProcessingTag, "response sub block");
    return 0;
  }
  RUX_LOGD(kCoapSliceProcessingTag, "response last block");
  return 1;
}

void CoapSliceProcessing::RespondAndRemove(const coap::Message& request, coap::Message* response, int status,
                                           const std::string& key, const std::string& answer) {
  // The record may have been dropped while the request was handled; the response is then still
  // built from the answer passed in, but later blocks cannot be served.
  auto record = Find(key);
  if (record) {
    record->data = answer;
    record->answer_stored = true;
    record->answer_status = status;
  }
  if (BlockedResponse(&request, response, status, answer) == 1) RemoveRequest(key);
}

void CoapSliceProcessing::RespondAndTrim(const coap::Message& request, coap::Message* response, int status,
                                         const std::shared_ptr<RequestMessage>& record, const std::string& answer) {
  if (record) {
    // FilteringRequests passes this same string as the answer; assigning a string to itself leaves
    // it unchanged.
    record->data = answer;
    record->answer_stored = true;
    record->answer_status = status;
  }
  // Unlike RespondAndRemove, the finished record is kept so a repeat of the request can be
  // answered from it; trimming bounds how many stay.
  if (BlockedResponse(&request, response, status, answer) == 1) TrimRequests();
}

bool CoapSliceProcessing::FilteringRequests(const coap::Message& request, coap::Message* response,
                                            const std::string& uri_path, const std::string& peer_address,
                                            int peer_port, std::shared_ptr<RequestMessage>* record_out,
                                            int64_t now_ms) {
  RUX_LOGD(kCoapSliceProcessingTag, "FilteringRequests");
  Expire(now_ms);
  std::string key = MakeRequestKey(uri_path, peer_address, peer_port, request.token);
  std::shared_ptr<RequestMessage> record;
  // The lookup also registers a new key, so a second request with the same key no longer counts as
  // new, even before the first is answered.
  bool known = FindOrCreateRequest(key, now_ms, &record);
  *record_out = record;
  if (!known) return true;
  RespondAndTrim(request, response, record->answer_stored ? record->answer_status : 205, record, record->data);
  return false;
}

}  // namespace rux
