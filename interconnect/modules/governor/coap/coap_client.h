// The CoAP governor's client towards one peer governor's server. A client owns a libcoap context,
// one plain UDP session to the peer and the task thread "coapgov cli", the only thread that calls
// libcoap for it. Callers block in SyncRequest while their request runs on that thread; requests
// run one after another, so one confirmable message is in flight per session.
//
// Requests are confirmable. POST and PUT bodies above 1024 bytes go out as Block1 blocks (a server
// may ask for a smaller block size where the blocks sent so far align with it); block-wise answers
// (Block2) are fetched block by block and joined. Every exchange has its own bounded wait: the
// first answer must come within the caller's wait, and each block exchange after it restarts the
// wait, so a peer that acknowledges and never answers releases the caller within the bound.
//
// Tokens are 4 bytes: a seed byte (0 to 254, from getrandom) in the top byte of a counter that
// each request increments. A request that ends without its exchange completed leaves the session
// behind: its messages are cancelled (libcoap would keep retransmitting them, and the peer would
// get a write its caller gave up on) and a fresh session replaces it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/base_thread.h"
#include "transport/rpcipgovernor/coap_message.h"

struct coap_context_t;
struct coap_session_t;
struct coap_pdu_t;

namespace rux {
namespace coapgov {

// Results of SyncRequest.
enum RequestResult : int {
  kRequestDone = 0,       // a class 2 response completed the exchange
  kRequestBadUri = -1,    // the URI could not be parsed, or the client has no session
  kRequestNotBuilt = 20,  // the request message could not be built
  kRequestFailed = 50,    // the wait ran out, libcoap failed, the client was destroyed, or an error class
  kRequestQuit = 60,      // a NACK for this request's token or a closed session ended it
};

// Methods of SyncRequest.
enum RequestMethod : int { kGet = 1, kPost = 2, kPut = 3 };

constexpr int kRequestWaitMs = 2000;
// Above this the body goes out in Block1 blocks of this size.
constexpr size_t kMaxSinglePayload = 1024;
// A block-wise answer longer than this is given up (result 50): a peer cannot grow memory at will.
constexpr size_t kMaxResponseData = 64 * 1024;

// The peer's address and the client table's key: "<app id>-<ip>-<port>".
struct CoapEndpoint {
  CoapEndpoint(int app, std::string address, std::string port_text);
  std::string ip;
  std::string port;
  int appId = 0;
  std::string key;
};

class CoapClient;

// One request, shared between its caller, the task thread and the libcoap handlers.
struct RequestContext {
  bool ready = false;
  bool quit = false;
  bool overflow = false;  // the answer grew above kMaxResponseData
  uint8_t responseCode = 0;
  int responseCodeNumber = 0;  // class × 100 | detail; logged only
  uint16_t responseMid = 0;
  // The Block2 block asked for; an answer naming another block than block2Wanted, or than the
  // upload's block in flight (block), changes nothing: it is a late one.
  coap::Block block2Wanted{0, false, coap::kSzx1024};
  uint8_t responseType = 0;
  int waitMs = 0;
  bool fetchingBlock2 = false;
  bool waitReset = false;  // a block exchange has restarted the wait
  coap::Block block{0, false, coap::kSzx1024};
  int method = kGet;
  bool blockMode = false;
  std::vector<coap::Option> options;  // the request's Uri-Port, Uri-Path and Uri-Query
  const uint8_t* payload = nullptr;   // the caller's bytes, alive until the result
  size_t length = 0;
  uint8_t token[4] = {};
  std::string responseData;
  CoapClient* client = nullptr;
};

class CoapClient {
 public:
  // token_seed 0..254 fixes the seed byte (tests); any other value draws it from getrandom.
  explicit CoapClient(std::shared_ptr<CoapEndpoint> endpoint, int token_seed = -1);
  virtual ~CoapClient();
  CoapClient(const CoapClient&) = delete;
  CoapClient& operator=(const CoapClient&) = delete;

  // Runs the request on the task thread and returns its result once it has finished. The payload
  // is not copied.
  int SyncRequest(const std::string& uri, int wait_ms, int method, const uint8_t* payload, size_t length,
                  const std::shared_ptr<RequestContext>& context);
  // Stops the task thread (queued requests still run first), then releases session and context.
  void Destory();

  const CoapEndpoint& endpoint() const { return *endpoint_; }
  bool HasSession() const { return session_ != nullptr; }
  uint32_t token_seed() const { return seed_; }

  // Splits a "coap://host:port/path?query" URI: host and port, and the options of the request
  // (Uri-Port unless 5683, one Uri-Path per segment, one Uri-Query per "&" part). False with a
  // debug line for a URI that does not parse or a scheme this client does not speak.
  static bool CmdlineUri(const std::string& uri, std::string* host, int* port, std::vector<coap::Option>* options);

 private:
  void Init();
  bool MakeSession();
  void ReleaseSession();
  void GenerateToken(uint8_t token[4]);
  int RunTask(const std::string& uri, int wait_ms, int method, const uint8_t* payload, size_t length,
              const std::shared_ptr<RequestContext>& context);
  int DoCoapSend(const std::string& uri, int method, const uint8_t* payload, size_t length, RequestContext* record);
  int RunRequest(int wait_ms, RequestContext* record);
  coap_pdu_t* NewPdu(const RequestContext& record, const std::vector<coap::Option>& options, const uint8_t* data,
                     size_t length);
  void HandleRequestMessage(coap_session_t* session, const coap::Message& received, RequestContext* record);
  void SendNextBlock2(coap_session_t* session, const coap::Block& block2, RequestContext* record);
  void SendNextBlock1(coap_session_t* session, const coap::Message& received, RequestContext* record);

  // libcoap's response, NACK and event handlers (coap_client.cpp).
  friend struct ClientHandlers;

  coap_session_t* session_ = nullptr;  // task thread only, once Init has run
  coap_context_t* context_ = nullptr;
  std::atomic<bool> clientQuit_{false};
  uint64_t tokenCounter_ = 0;
  uint32_t seed_ = 0;
  base::threading::CBaseThread taskThread_;
  std::shared_ptr<CoapEndpoint> endpoint_;
  std::mutex lifeLock_;  // posting against Destory
  bool stopping_ = false;
};

}  // namespace coapgov
}  // namespace rux
