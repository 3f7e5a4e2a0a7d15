// The messages of the app connection protocol as the advertising side reads and writes them: the
// connection message and the payload message (attributes 9 and 11), the pairing request and answer
// (8), the authentication challenge and answer (13), the device information (12) and the JSON
// request object that a connection request carries. Each message has two forms, chosen by the
// peer's protocol version: the ConnectionProto messages for peers of 1.4 or later, a compact JSON
// object for older ones; the device information and the request object are JSON for everyone.
//
// Decoders are total functions over (bytes, length): a bad input gives false and a short reason
// for the caller's log line, never an exception. The reason never quotes the input, so a secret a
// peer sent cannot reach a log through it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace rux {

// Envelope version: 1.6 as major << 8 | minor.
constexpr int32_t kAppProtocolVersion = 0x106;

struct ConnMsg {
  std::string name;
  std::string payload;
  int32_t ver = 0;
  int64_t ts = 0;
};

struct PayloadMsg {
  std::string payload;  // the Base64 text as received
  int32_t ver = 0;
  int64_t ts = 0;
  bool hasPayload = false;  // JSON: whether "payload" was present
};

struct PairWrite {
  std::string pa;      // Base64 texts as received
  std::string na;
  std::string idHash;  // the short id hash the peer expects; empty when not given
};

struct AuthWrite {
  std::string data;    // Base64 text
  std::string idHash;  // empty when not given
  bool hasData = false;
};

struct DeviceInfoMsg {
  std::string name;
  std::string idHash;
  bool hasIdHash = false;
  bool tes = false;
  bool hasTes = false;
  int32_t ver = 0;
  bool hasVer = false;
};

struct ConnectRequestMsg {
  std::string name;
  std::string idHash;
  std::string currSetting;    // the text of "currSetting" as sent
  std::string targetSetting;
  uint32_t security = 0;      // already mapped: above 3 counts as 0
  bool securityOutOfRange = false;
  uint32_t rawSecurity = 0;
};

bool DecodeConnectionMsg(const uint8_t* data, size_t length, bool protobuf, ConnMsg* out, std::string* reason);
bool DecodePayloadMsg(const uint8_t* data, size_t length, bool protobuf, PayloadMsg* out, std::string* reason);
bool DecodePairWrite(const uint8_t* data, size_t length, bool protobuf, PairWrite* out, std::string* reason);
bool DecodeAuthWrite(const uint8_t* data, size_t length, bool protobuf, AuthWrite* out, std::string* reason);
// "name" is required.
bool DecodeDeviceInfo(const uint8_t* data, size_t length, DeviceInfoMsg* out, std::string* reason);
// Every key is optional; a value of the wrong type fails.
bool DecodeConnectRequest(const std::string& text, ConnectRequestMsg* out, std::string* reason);

// Encoders; the JSON forms are compact with the keys in byte order. An empty payload is left out.
std::string EncodeConnectionMsg(const std::string& name, const std::string& payload, int64_t ts, bool protobuf);
// The reduced form a requester other than the client's peer gets: {"msg": name} only.
std::string EncodeReducedConnMsg(const std::string& name, const std::string& payload);
std::string EncodePayloadMsg(const std::string& base64Payload, int64_t ts, bool protobuf);
std::string EncodePairRead(const std::string& pb, const std::string& nb, const std::string& cb, bool protobuf);
std::string EncodeAuthRead(const std::string& response, bool protobuf);

// The authentication answer of a decrypted challenge: exactly 15 bytes, the first increased by one
// (modulo 256). False for any other size.
constexpr size_t kAuthChallengeSize = 15;
bool MakeAuthAnswer(const std::vector<uint8_t>& plain, std::vector<uint8_t>* answer);

// Six lower-case hex digits of the first three bytes; empty for a value of three bytes or fewer.
std::string CompareNumber(const std::string& verification);

// Receivers compare only the low 32 bits of a time stamp.
inline int32_t LowTs(int64_t ts) { return static_cast<int32_t>(static_cast<uint64_t>(ts) & 0xFFFFFFFFu); }

// The sender's time stamps to one peer: the larger of the clock and the last stamp plus one, so two
// messages within one clock tick never carry the same stamp and the receiver's retransmission rule
// cannot swallow the second. Safe from any thread.
class SendStamp {
 public:
  int64_t Next(int64_t now);

 private:
  std::atomic<int64_t> last_{INT64_MIN};
};

// What a receiver took from one peer lately, by message name and stamp (its low 32 bits): a
// retransmission is one that repeats any of the last kKept, not only the last one, since a link
// that reorders datagrams delivers a delayed original after its resend and after the messages
// that followed it. Starts as if ("", 0) had been taken, as a receiver's first record did.
class RecentStamps {
 public:
  static constexpr size_t kKept = 16;
  RecentStamps() { Repeat("", 0); }
  // True when (name, ts) is among the last kKept taken; otherwise it is taken now.
  bool Repeat(const std::string& name, int32_t ts);

 private:
  std::array<std::pair<std::string, int32_t>, kKept> kept_{};
  size_t count_ = 0;
  size_t next_ = 0;
};

}  // namespace rux
