/*
 * Translates the app connection protocol's messages between bytes and plain structs, in protobuf
 * or JSON form as the caller's flag says. Each decoder first resets its output, then either copies
 * the protobuf fields or runs ParseObject and the typed getters, which write the failure reason.
 * The JSON encoders end in one compact dump. The last functions keep protocol state and derived
 * values: the challenge answer, the compare number, and the time stamps by which a sender marks
 * messages and a receiver spots repeats. A decoder may fail after filling some fields, so its
 * output counts only when it returns true.
 */
#include "appmanager/app_conn_codec.h"

#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ConnectionProto.pb.h"

namespace rux {
namespace {

using nlohmann::json;

// Always returns false, so a caller can set the reason and fail in one return statement; a null
// reason is allowed.
bool Fail(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return false;
}

// A JSON object, or false with a reason that names a byte offset, never content.
bool ParseObject(const uint8_t* data, size_t length, json* out, std::string* reason) {
  // Stops empty input before the parser sees it, which also means that an empty request text fails
  // in DecodeConnectRequest.
  if (data == nullptr || length == 0) return Fail(reason, "empty");
  try {
    *out = json::parse(data, data + length);
  } catch (const json::parse_error& e) {
    // The library's text quotes the bytes it read last; the position alone is logged instead.
    if (reason) *reason = "JSON parse error at byte " + std::to_string(e.byte);
    return false;
  } catch (const json::exception& e) {
    if (reason) *reason = e.what();
    return false;
  }
  // Needed because a bare number, string or array is valid JSON too, and the getters look members
  // up by key.
  if (!out->is_object()) return Fail(reason, "not a JSON object");
  return true;
}

// Reads an optional member; a member of the wrong type or a number out of range fails.
bool GetString(const json& obj, const char* key, std::string* out, bool* present, std::string* reason) {
  auto it = obj.find(key);
  if (present) *present = it != obj.end();
  // A missing member is a success that leaves *out as it was, so the default set by the decoder's
  // reset stands. Callers that must tell missing from empty pass a present flag.
  if (it == obj.end()) return true;
  if (!it->is_string()) {
    if (reason) *reason = std::string("\"") + key + "\" is not a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool GetInt64(const json& obj, const char* key, int64_t* out, bool* present, std::string* reason) {
  auto it = obj.find(key);
  if (present) *present = it != obj.end();
  if (it == obj.end()) return true;
  // This test has to come before is_number_integer, which the library answers with true for
  // unsigned values as well. Without it a number above the int64 maximum would wrap to a negative
  // one. A fraction such as 1.0 is neither and ends in the type error below.
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      if (reason) *reason = std::string("\"") + key + "\" out of range";
      return false;
    }
    *out = static_cast<int64_t>(v);
    return true;
  }
  if (it->is_number_integer()) {
    *out = it->get<int64_t>();
    return true;
  }
  if (reason) *reason = std::string("\"") + key + "\" is not an integer";
  return false;
}

bool GetInt32(const json& obj, const char* key, int32_t* out, bool* present, std::string* reason) {
  int64_t v = 0;
  if (!GetInt64(obj, key, &v, present, reason)) return false;
  // The range is checked on the 64-bit value before narrowing: 2147483648 fails here instead of
  // becoming -2147483648. An absent member leaves v at 0 and passes.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    if (reason) *reason = std::string("\"") + key + "\" out of range";
    return false;
  }
  // With a present flag, an absent member leaves *out alone; without one it writes 0, which equals
  // the default that the decoders have just set.
  if (present == nullptr || *present) *out = static_cast<int32_t>(v);
  return true;
}

// An indent of -1 gives a single line without spaces. The strict handler throws on text that is
// not valid UTF-8, so strings handed to the JSON encoders must be UTF-8.
std::string DumpCompact(const json& obj) { return obj.dump(-1, ' ', false, json::error_handler_t::strict); }

}  // namespace

bool DecodeConnectionMsg(const uint8_t* data, size_t length, bool protobuf, ConnMsg* out, std::string* reason) {
  *out = ConnMsg();
  if (protobuf) {
    ConnectionProto::ConnectionMsg msg;
    if (!msg.ParseFromArray(data, static_cast<int>(length))) return Fail(reason, "parse fromArray failed!");
    out->name = msg.msg();
    out->payload = msg.payload();
    out->ver = msg.ver();
    out->ts = msg.ts();
    return true;
  }
  json obj;
  if (!ParseObject(data, length, &obj, reason)) return false;
  bool has_msg = false;
  if (!GetString(obj, "msg", &out->name, &has_msg, reason)) return false;
  // Without a name the rest of the envelope is not read: it stays empty, version and stamp 0.
  if (!has_msg) return true;
  return GetString(obj, "payload", &out->payload, nullptr, reason) &&
         GetInt32(obj, "ver", &out->ver, nullptr, reason) && GetInt64(obj, "ts", &out->ts, nullptr, reason);
}

bool DecodePayloadMsg(const uint8_t* data, size_t length, bool protobuf, PayloadMsg* out, std::string* reason) {
  *out = PayloadMsg();
  if (protobuf) {
    ConnectionProto::AppPayloadMsg msg;
    if (!msg.ParseFromArray(data, static_cast<int>(length))) return Fail(reason, "parse fromArray failed!");
    out->payload = msg.payload();
    out->ver = msg.ver();
    out->ts = msg.ts();
    // Set for every message that parses, even if its payload is empty, so in this form the flag
    // does not tell whether the peer filled the field.
    out->hasPayload = true;
    return true;
  }
  json obj;
  if (!ParseObject(data, length, &obj, reason)) return false;
  if (!GetString(obj, "payload", &out->payload, &out->hasPayload, reason)) return false;
  // A message without a payload still decodes successfully, with ver and ts left at 0; the caller
  // has to look at hasPayload.
  if (!out->hasPayload) return true;
  return GetInt32(obj, "ver", &out->ver, nullptr, reason) && GetInt64(obj, "ts", &out->ts, nullptr, reason);
}

bool DecodePairWrite(const uint8_t* data, size_t length, bool protobuf, PairWrite* out, std::string* reason) {
  *out = PairWrite();
  if (protobuf) {
    ConnectionProto::AppPairWrite msg;
    if (!msg.ParseFromArray(data, static_cast<int>(length))) return Fail(reason, "parse fromArray failed!");
    out->pa = msg.pa();
    out->na = msg.na();
    out->idHash = msg.idhash();
    return true;
  }
  json obj;
  if (!ParseObject(data, length, &obj, reason)) return false;
  // The JSON form reads no id hash, so idHash stays empty for such peers.
  return GetString(obj, "Pa", &out->pa, nullptr, reason) && GetString(obj, "Na", &out->na, nullptr, reason);
}

bool DecodeAuthWrite(const uint8_t* data, size_t length, bool protobuf, AuthWrite* out, std::string* reason) {
  *out = AuthWrite();
  if (protobuf) {
    ConnectionProto::AppAuthWrite msg;
    if (!msg.ParseFromArray(data, static_cast<int>(length))) return Fail(reason, "parse fromArray failed!");
    out->data = msg.data();
    out->idHash = msg.idhash();
    out->hasData = true;
    return true;
  }
  json obj;
  if (!ParseObject(data, length, &obj, reason)) return false;
  return GetString(obj, "data", &out->data, &out->hasData, reason);
}

bool DecodeDeviceInfo(const uint8_t* data, size_t length, DeviceInfoMsg* out, std::string* reason) {
  *out = DeviceInfoMsg();
  json obj;
  if (!ParseObject(data, length, &obj, reason)) return false;
  bool has_name = false;
  if (!GetString(obj, "name", &out->name, &has_name, reason)) return false;
  // The one member whose absence makes this decoder fail; idHash, tes and ver each report their
  // absence through a has flag instead.
  if (!has_name) return Fail(reason, "no \"name\"");
  if (!GetString(obj, "idHash", &out->idHash, &out->hasIdHash, reason)) return false;
  auto tes = obj.find("tes");
  out->hasTes = tes != obj.end();
  if (out->hasTes) {
    if (!tes->is_boolean()) return Fail(reason, "\"tes\" is not a boolean");
    out->tes = tes->get<bool>();
  }
  return GetInt32(obj, "ver", &out->ver, &out->hasVer, reason);
}

bool DecodeConnectRequest(const std::string& text, ConnectRequestMsg* out, std::string* reason) {
  *out = ConnectRequestMsg();
  json obj;
  if (!ParseObject(reinterpret_cast<const uint8_t*>(text.data()), text.size(), &obj, reason)) return false;
  if (!GetString(obj, "name", &out->name, nullptr, reason) || !GetString(obj, "idHash", &out->idHash, nullptr, reason) ||
      !GetString(obj, "currSetting", &out->currSetting, nullptr, reason) ||
      !GetString(obj, "targetSetting", &out->targetSetting, nullptr, reason))
    return false;
  auto sec = obj.find("security");
  if (sec != obj.end()) {
    // A negative number is not stored as unsigned and fails here, as does anything above
    // 4294967295. The range is tested on 64 bits, before the narrowing below could cut it.
    if (!sec->is_number_unsigned() || sec->get<uint64_t>() > std::numeric_limits<uint32_t>::max())
      return Fail(reason, "\"security\" is not an unsigned 32-bit number");
    out->rawSecurity = sec->get<uint32_t>();
    // A value of 3 is kept as 3. A value of 7 is accepted too, but gives security 0 with
    // securityOutOfRange set and 7 left in rawSecurity for the caller.
    out->securityOutOfRange = out->rawSecurity > 3;
    out->security = out->securityOutOfRange ? 0 : out->rawSecurity;
  }
  return true;
}

std::string EncodeConnectionMsg(const std::string& name, const std::string& payload, int64_t ts, bool protobuf) {
  if (protobuf) {
    ConnectionProto::ConnectionMsg msg;
    msg.set_ver(kAppProtocolVersion);
    msg.set_ts(ts);
    if (!payload.empty()) msg.set_payload(payload);
    msg.set_msg(name);
    return msg.SerializeAsString();
  }
  json obj = {{"msg", name}, {"ver", kAppProtocolVersion}, {"ts", ts}};
  if (!payload.empty()) obj["payload"] = payload;
  return DumpCompact(obj);
}

// Carries neither ver nor ts, so DecodeConnectionMsg reads both as 0 from it. A payload that is
// not empty is still added.
std::string EncodeReducedConnMsg(const std::string& name, const std::string& payload) {
  // The double braces matter: the library builds an object from a list of pairs that each start
  // with a string, whereas {"msg", name} alone would become an array of two strings.
  json obj = {{"msg", name}};
  if (!payload.empty()) obj["payload"] = payload;
  return DumpCompact(obj);
}

std::string EncodePayloadMsg(const std::string& base64Payload, int64_t ts, bool protobuf) {
  if (protobuf) {
    ConnectionProto::AppPayloadMsg msg;
    msg.set_ver(kAppProtocolVersion);
    msg.set_ts(ts);
    msg.set_payload(base64Payload);
    return msg.SerializeAsString();
  }
  return DumpCompact(json{{"ver", kAppProtocolVersion}, {"ts", ts}, {"payload", base64Payload}});
}

std::string EncodePairRead(const std::string& pb, const std::string& nb, const std::string& cb, bool protobuf) {
  if (protobuf) {
    ConnectionProto::AppPairRead msg;
    msg.set_pb(pb);
    msg.set_nb(nb);
    msg.set_cb(cb);
    return msg.SerializeAsString();
  }
  return DumpCompact(json{{"Pb", pb}, {"Nb", nb}, {"Cb", cb}});
}

std::string EncodeAuthRead(const std::string& response, bool protobuf) {
  if (protobuf) {
    ConnectionProto::AppAuthRead msg;
    msg.set_response(response);
    return msg.SerializeAsString();
  }
  return DumpCompact(json{{"res", response}});
}

bool MakeAuthAnswer(const std::vector<uint8_t>& plain, std::vector<uint8_t>* answer) {
  // Checked before anything is written, so a challenge of the wrong size leaves *answer unchanged.
  // For a first byte of 0xff the answer starts with 0x00, and the other 14 bytes are copied as
  // they are.
  if (plain.size() != kAuthChallengeSize) return false;
  *answer = plain;
  (*answer)[0] = static_cast<uint8_t>((*answer)[0] + 1);
  return true;
}

std::string CompareNumber(const std::string& verification) {
  if (verification.size() <= 3) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // The cast keeps bytes from 0x80 up positive where char is signed; otherwise the shift would
    // give a negative index. Bytes 0a f3 1c 44 give "0af31c".
    const auto b = static_cast<uint8_t>(verification[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// Searches the ring of kept entries and records the pair only if it is new, so a repeat does not
// prolong an entry's stay. There is no lock, so calls on one object must not overlap.
bool RecentStamps::Repeat(const std::string& name, int32_t ts) {
  for (size_t i = 0; i < count_; ++i)
    if (kept_[i].second == ts && kept_[i].first == name) return true;
  // Once the ring is full, next_ points at the oldest entry, which is overwritten. The
  // constructor's ("", 0) takes the first slot, so the sixteenth new message pushes it out.
  kept_[next_] = {name, ts};
  next_ = (next_ + 1) % kKept;
  if (count_ < kKept) ++count_;
  return false;
}

int64_t SendStamp::Next(int64_t now) {
  int64_t last = last_.load();
  int64_t next;
  do {
    // If the last stamp was 1000, a clock of 1000 gives 1001, and a clock set back to 990 then
    // gives 1002. INT64_MIN marks that nothing was sent yet, and the clock is taken as it is. When
    // another thread stores first, the failed exchange reloads last and the stamp is worked out
    // again.
    next = (last == INT64_MIN || now > last) ? now : last + 1;
  } while (!last_.compare_exchange_weak(last, next));
  return next;
}

}  // namespace rux
