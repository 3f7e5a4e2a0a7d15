// The asynchronous RPC governor's CoAP client for one peer: one session (plain UDP, or DTLS with
// the pair's pre-shared key) and an I/O thread of its own, which is the only thread that calls
// libcoap for this client. Requests are confirmable POSTs that nobody waits for: each carries a
// completion that runs exactly once, on the governor's sending worker, with the final response
// code (class x 100 + detail), 0 when no response came (no acknowledgement after one
// retransmission: 3.6 s; a reset; a failed handshake; the client destroyed or cleared) or 400 when
// the message could not be handed to CoAP.
//
// At most 20 requests are active; the rest wait in FIFO order, and every removal from the active
// table starts the next waiting one. Bodies above 1336 bytes go out in 1024-byte Block1 blocks
// (following a smaller size the server asks for); Block2 answers are fetched and joined. One token
// per request, kept on its follow-ups: a random seed byte (0 to 254) in the top byte of the low 32
// bits of a counter that each request adds 1 to. One confirmable message is in flight per session.
//
// A DTLS session that is not up 2 s after a request began to wait for it is released and a new one
// opened; requests still waiting for it after 3.6 s complete with 0. A DTLS message that goes
// unanswered makes a new session for the requests after it, since a peer that restarted without a
// closing alert answers nothing on the old one. Tasks handed to the I/O thread
// hold no share of the client, so the client is never destroyed on its own thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <coap3/coap.h>

#include "transport/rpcipgovernor/coap_message.h"

namespace rux {
namespace rpcasynccoapgovernor {

struct CoapEndpoint {
  std::string name;  // the peer identity
  std::string ip;
  int port = 0;
  // The key of the governor's client table: the name alone, one client per peer identity.
  std::string key() const { return name; }
};

// (code, userValue, response body); the result is ignored.
using CompletionCallback = std::function<int(uint32_t code, uint32_t user_value, std::string body)>;
// Runs a task on the governor's sending worker ("RPCP"), or in place when that worker has stopped.
using CompletionRunner = std::function<void(std::function<void()>)>;

struct AsyncsRequest {
  uint32_t userValue = 0;
  bool done = false;
  uint8_t raw_code = 0;
  uint32_t code = 0;
  uint16_t response_mid = 0;
  uint8_t response_type = 0;
  // The Block2 block asked for; an answer carrying another (a late one) changes nothing, as an
  // answer whose Block1 is not the block in flight (block) changes nothing.
  coap::Block block2_wanted{0, false, coap::kSzx1024};
  bool block_transfer = false;
  coap::Block block{0, false, coap::kSzx1024};
  uint8_t method = coap::kPost;
  bool block1_mode = false;
  // Uri-Port and Uri-Path of "coap://<ip>:<port>/<path>", shared by the requests of one path.
  std::shared_ptr<const std::vector<coap::Option>> options;
  std::string body;
  uint8_t token[4] = {};
  std::string token_text;
  std::string response;
  CompletionCallback completion;
  // I/O thread: handed to libcoap, and when it last sent or heard something; since when it waits
  // for the session.
  bool sent = false;
  int64_t last_activity = 0;
  int64_t session_wait_since = 0;
  std::atomic<bool> finished{false};

  // Back to before its first send (a new session sends it again from the start).
  void ResetExchange() {
    done = false;
    raw_code = 0;
    code = 0;
    block2_wanted = coap::Block{0, false, coap::kSzx1024};
    block_transfer = false;
    block = coap::Block{0, false, coap::kSzx1024};
    block1_mode = false;
    response.clear();
    sent = false;
  }
};

class AsyncRequestPool {
 public:
  static constexpr size_t kMaxActive = 20;
  static constexpr size_t kWarnWaiting = 5000;

  // 0 when the request became active, 1 when it was queued.
  int AddRequest(const std::shared_ptr<AsyncsRequest>& request);
  std::shared_ptr<AsyncsRequest> FindRequest(const std::string& token_text);
  // Removes the request; the first waiting one, now active, is returned for sending.
  std::shared_ptr<AsyncsRequest> AutoNext(const std::string& token_text);
  bool IsBusy();
  // Empties both tables and gives back what they held, active first, for completion.
  std::vector<std::shared_ptr<AsyncsRequest>> Clear();
  std::vector<std::shared_ptr<AsyncsRequest>> Active();
  size_t active_size();
  size_t waiting_size();

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<AsyncsRequest>> active_;
  std::deque<std::shared_ptr<AsyncsRequest>> waiting_;
};

class AsyncCoapClient : public std::enable_shared_from_this<AsyncCoapClient> {
 public:
  static constexpr size_t kMaxSinglePdu = 1336;
  static constexpr int kSessionWaitMs = 2000;
  static constexpr int kGiveUpMs = 3600;
  // A request whose exchange went quiet after an acknowledgement (a separate response that never
  // came) gives up after this long, so it cannot hold a slot for ever.
  static constexpr int kAnswerWaitMs = 30000;

  // token_seed 0..254 fixes the seed byte (tests); any other value draws it from getrandom.
  AsyncCoapClient(std::shared_ptr<CoapEndpoint> endpoint, CompletionRunner runner, int token_seed = -1);
  virtual ~AsyncCoapClient();
  AsyncCoapClient(const AsyncCoapClient&) = delete;
  AsyncCoapClient& operator=(const AsyncCoapClient&) = delete;

  int EnableDtls(bool enable, const std::string& identity, const std::string& key);
  // Context, session and I/O thread. Without a session the client stays dead: every request fails.
  void Init();
  // 0 when the request was handed on or queued (its completion follows), -1 when the client has no
  // session (the completion is then not called).
  int AsyncRequest(const std::string& path, uint32_t user_value, const uint8_t* data, uint32_t length,
                   CompletionCallback completion, int unused = 0);
  // Completes every pending and waiting request with 0, stops the I/O thread, frees libcoap's
  // objects. Idempotent; never called on the I/O thread. A request dropped without its completion
  // would keep what its caller holds in that completion, and leave the caller unanswered for ever.
  void Destory();
  // Clears the pool: every pending and waiting request completes with 0.
  void Clear();

  const CoapEndpoint& endpoint() const { return *endpoint_; }
  bool dtls() const { return dtls_; }
  uint32_t token_seed() const { return seed_; }
  AsyncRequestPool& pool() { return pool_; }

 private:
  coap_session_t* CreateSession();
  void ReleaseSession();
  void StartThread();
  void ClientLoop();
  void Post(std::function<void()> task);
  void RunTasks();
  void NextToken(AsyncsRequest* request);
  void DoRequest(const std::shared_ptr<AsyncsRequest>& request);
  void SendNow(const std::shared_ptr<AsyncsRequest>& request);
  coap_pdu_t* CoapNewRequest(const AsyncsRequest& request, bool with_body, const coap::Option* extra);
  void CheckSession();
  int WaitLeftMs();
  void ExpireQuietRequests(int64_t now);
  void Complete(const std::shared_ptr<AsyncsRequest>& request, int code_override);
  void OnRequestComplete(const std::shared_ptr<AsyncsRequest>& request);
  void AutoNextRequest(const std::string& token_text);
  int MessageHandler(coap_session_t* session, const coap::Message& received,
                     const std::shared_ptr<AsyncsRequest>& request);

  static coap_response_t requestHandle(coap_session_t* session, const coap_pdu_t* sent, const coap_pdu_t* received,
                                       const coap_mid_t mid);
  static void OnNakMessage(coap_session_t* session, const coap_pdu_t* sent, const coap_nack_reason_t reason,
                           const coap_mid_t mid);
  static int OnEventMessage(coap_session_t* session, const coap_event_t event);

  std::shared_ptr<CoapEndpoint> endpoint_;
  // The options of the last path asked for (client lock).
  std::shared_ptr<const std::vector<coap::Option>> options_;
  std::string options_path_;
  CompletionRunner runner_;
  coap_session_t* session_ = nullptr;
  coap_context_t* context_ = nullptr;
  uint64_t token_counter_ = 0;
  uint32_t seed_ = 0;
  std::thread mMainThread;
  std::atomic<bool> quit_{false};
  bool dtls_ = false;
  std::string psk_key_;
  std::string psk_identity_;
  std::mutex client_lock_;
  bool dead_ = true;  // no session was made at Init, or destroyed
  std::mutex task_lock_;
  std::deque<std::function<void()>> tasks_;
  int wake_fd_ = -1;
  AsyncRequestPool pool_;
  // I/O thread only.
  std::vector<std::shared_ptr<AsyncsRequest>> session_waiters_;
  bool session_reopened_ = false;
  bool session_failed_ = false;
  // A DTLS session whose message went unanswered: the peer may have lost it (a restart) without a
  // closing alert, and a session it does not know never answers again.
  bool session_suspect_ = false;
};

}  // namespace rpcasynccoapgovernor
}  // namespace rux
