// The runtime's client side of the cloud client (a separate process on TCP 127.0.0.1:54322): one
// request per connection (connect, send the request text, read one reply, close). OtChannel
// carries the exchange and the uid query; NetWorkApiManager builds the certificate and
// device-check requests and reads their replies into plain result records.
//
// Connecting, sending and receiving are each bounded (kDefaultTimeoutMs). A reply is read until
// the peer closes or one whole JSON value has arrived, at most kMaxReply bytes; a reply that is
// empty, cut short, too long or not a JSON object is a failure (kOtBadReply), so a caller never
// mistakes a broken exchange for an answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log/repeated_line.h"

namespace rux {

enum OtStatus : int {
  kOtOk = 0,
  kOtBadReply = -1,      // no usable reply, members of the wrong type, or an error reply
  kOtNoConnection = -6,  // no connection, or the cloud client fell silent
  kOtSendFailed = -7,    // the request could not be sent whole
};

// Fields the reply does not carry keep the values the caller put there.
struct OtUidResult {
  int32_t id = 0;
  int32_t code = 0;
  std::string message;
  int64_t uid = 0;
  bool has_uid = false;  // the reply carried a uid
};

struct OtCertResult {
  int32_t code = 0;
  std::string message;
  std::string cert;  // PEM
};

struct OtCheckDidsResult {
  int32_t code = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> devices;  // (didHash, did) in reply order
};

// Collects the bytes of one reply and says when one whole JSON object or array has arrived
// (braces and brackets counted outside strings). Bytes after that value are ignored.
class OtReplyReader {
 public:
  static constexpr size_t kMaxReply = 64 * 1024;
  enum class State { kNeedMore, kComplete, kTooLong };

  State Feed(const char* data, size_t length);
  State state() const { return state_; }
  // The bytes read so far, up to the end of the value once complete.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  State state_ = State::kNeedMore;
  int depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escape_ = false;
};

// Parses a reply text into an object; false (logged, out null) for anything else.
bool ParseOtReply(const std::string& text, nlohmann::json& out);

// Readers of a reply's members into a result: kOtOk, or kOtBadReply (logged) for members of the
// wrong type or, for the uid, an error reply. exception_name prefixes the certificate reader's
// exception line ("GetNubraSecondClassCert" or "GetSign").
int ReadUidReply(const nlohmann::json& reply, OtUidResult& result);
int ReadCertReply(const nlohmann::json& reply, OtCertResult& result, const char* exception_name);
int ReadCheckDidsReply(const nlohmann::json& reply, OtCheckDidsResult& result);

class IChannelProvider {
 public:
  virtual ~IChannelProvider() = default;
  virtual int PostRequest(const std::string& method, const nlohmann::json& params, nlohmann::json& response) = 0;
};

class OtChannel : public IChannelProvider {
 public:
  static constexpr const char* kHost = "127.0.0.1";
  static constexpr int kPort = 54322;
  static constexpr int kDefaultTimeoutMs = 5000;

  static OtChannel& getInstance();

  // One exchange; response is the reply object (null on failure). An OtStatus.
  int PostRequest(const std::string& method, const nlohmann::json& params, nlohmann::json& response) override;
  // "_sync.get_uid". kOtOk, a PostRequest status, or kOtBadReply for an error reply.
  int GetUid(OtUidResult& result);

  // {"id":<random>,"method":...,"params":...} compact, UTF-8 as it is; empty when it cannot be
  // serialised (text that is not UTF-8).
  static std::string buildOTReq(const std::string& method, const nlohmann::json& params);

  // The bound of each step: connect, send, and the whole reply.
  void SetTimeoutMs(int ms) { timeout_ms_ = ms; }

 private:
  OtChannel() = default;
  int createConn();
  static void closeConn(int fd);
  static void SayConnectErrors(uint64_t n);

  std::atomic<int> timeout_ms_{kDefaultTimeoutMs};
  log::RepeatedLine connect_errors_{60000, nullptr, [](uint64_t n) { SayConnectErrors(n); }};
};

class NetWorkApiManager {
 public:
  static NetWorkApiManager& getInstance();

  // "_sync.rux_lv2_cert". The reply's "code" does not change the status.
  int GetNubraSecondClassCert(OtCertResult& result);
  // "_sync.rux_get_cert" with the Base64 of the PEM signing request.
  int GetNubraThirdClassCert(const std::string& did, const std::string& did_hash, const std::string& csr,
                             uint32_t device_type, OtCertResult& result);
  // "_sync.rux_check_dids".
  int CheckDids(const std::vector<std::string>& did_hashes, OtCheckDidsResult& result);
  int CheckDids(const std::string& did_hash, OtCheckDidsResult& result);

 private:
  NetWorkApiManager() = default;
};

}  // namespace rux
