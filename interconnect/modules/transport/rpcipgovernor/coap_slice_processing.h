// The server-side keeper of CoAP exchanges that the runtime's CoAP servers share: it reassembles
// requests that arrive in Block1 blocks (RFC 7959), answers in Block2 blocks of 1024 bytes when an
// answer is longer, and keeps one record per exchange (URI path, peer address and port, token),
// so later blocks are answered from the stored answer.
//
// Whatever a LAN host sends, the memory it holds here stays bounded: an upload above the upload
// limit (by Size1 or by the bytes collected) is refused with 4.13 and its record dropped; at most
// max_records records exist (making one more drops the longest idle); a record idle for longer
// than idle_ms goes at the next request or Expire call; a record is dropped as soon as its answer
// has gone out in full, and a request that carries nothing is answered and leaves no record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "transport/rpcipgovernor/coap_message.h"

namespace rux {

struct RequestMessage {
  std::string key;
  std::string data;            // the reassembled request, then the answer once one is stored
  bool has_mid = false;        // a new record has no message id: its first request is no repeat
  uint16_t last_mid = 0;
  int upload_mid = -1;         // message id of the block 0 that began the upload held in data
  bool answer_stored = false;  // data holds the answer; Block2 requests read it
  int answer_status = 0;
  int64_t last_active_ms = 0;
  std::list<std::string>::iterator age;
};

class CoapSliceProcessing {
 public:
  enum CombineResult {
    COMBINNATION_COMPLETE_PACKAGE = 0,  // the whole request is in the record: handle and answer it
    COMBINNATION_RESPONDED = 1,         // the response is prepared (block acknowledged, refused, empty)
    COMBINNATION_BLOCK_SENT = 2,        // a block of the stored answer was put in the response
  };
  struct Limits {
    size_t max_upload = 64 * 1024;
    size_t max_records = 64;
    int64_t idle_ms = 30000;
  };

  CoapSliceProcessing() = default;
  explicit CoapSliceProcessing(const Limits& limits) : limits_(limits) {}

  static std::string MakeRequestKey(const std::string& uri_path, const std::string& peer_address,
                                    int peer_port, const std::string& token);

  // Takes one request of the exchange; the response's code and block options are set for every
  // result but COMBINNATION_COMPLETE_PACKAGE, for which *record receives the exchange. now_ms is
  // the caller's monotonic clock.
  int CombinePackage(const coap::Message& request, coap::Message* response, const std::string& uri_path,
                     const std::string& peer_address, int peer_port,
                     std::shared_ptr<RequestMessage>* record, int64_t now_ms);
  // For servers that answer repeats from the record: true when the key is new (the caller handles
  // the request and answers with RespondAndTrim); a known key is answered from the stored answer.
  bool FilteringRequests(const coap::Message& request, coap::Message* response, const std::string& uri_path,
                         const std::string& peer_address, int peer_port,
                         std::shared_ptr<RequestMessage>* record, int64_t now_ms);
  // Stores the answer in the record and puts it, or its first block, in the response; the record
  // goes once the whole answer has been sent.
  void RespondAndRemove(const coap::Message& request, coap::Message* response, int status,
                        const std::string& key, const std::string& answer);
  void RespondAndTrim(const coap::Message& request, coap::Message* response, int status,
                      const std::shared_ptr<RequestMessage>& record, const std::string& answer);
  // Above 10 records, drops the oldest down to 5.
  void TrimRequests();
  // Drops records idle for longer than the limit.
  void Expire(int64_t now_ms);

  // Fills the response with the answer or the block the request asks for. 1 when the response
  // carries the whole answer or its last block (or an error), 0 when more blocks follow.
  static int BlockedResponse(const coap::Message* request, coap::Message* response, int status,
                             const std::string& data);

  size_t size();
  std::shared_ptr<RequestMessage> Find(const std::string& key);
  const Limits& limits() const { return limits_; }

 private:
  bool FindOrCreateRequest(const std::string& key, int64_t now_ms, std::shared_ptr<RequestMessage>* out);
  void RemoveRequest(const std::string& key);
  void RemoveLocked(const std::string& key);
  int CombineUpload(const coap::Message& request, coap::Message* response, RequestMessage* record, int* status);

  Limits limits_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<RequestMessage>> records_;
  std::list<std::string> age_;  // least recently active first
};

}  // namespace rux
