/*
 * Builds the gateway's outgoing hub messages as JSON and hands their text to the cloud task, which
 * is held weakly, so sending does nothing once it is gone. A request first registers its callback
 * with the receiver under the message id; the reply comes back through that callback to a handle
 * function, which unpacks it for the caller. The resp functions go the other way, passing device
 * answers to the receiver's pending requests. The free functions at the end prepare install codes
 * and device addresses for these messages.
 */
#include "cloud/zeb/sender/sender.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "cloud/zeb/icloud_task.h"
#include "cloud/zeb/local/ilocal_modules.h"
#include "cloud/zeb/msg_id.h"
#include "cloud/zeb/receiver/json_number.h"
#include "components/base/json_text.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Bind addresses of local programs, placed in "_to" by the two report functions below.
constexpr int kIndicatorAddress = 1;
constexpr int kBridgeAddress = 32;

std::string Lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gives -1 for a character that is not a hex digit, and the caller decides what that means.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Sender::send(const json& msg, bool local) {
  std::shared_ptr<iCloudTask> task = cloudTask_.lock();
  if (!task) return;
  task->send(Serialise(msg), local);
}

void Sender::sendRequest(const json& msg, ResponseCallback callback, int timeout, bool local) {
  std::shared_ptr<iCloudTask> task = cloudTask_.lock();
  if (!task) return;
  // A message without an integer id registers its callback under 0.
  int id = 0;
  auto it = msg.is_object() ? msg.find("id") : msg.end();
  if (msg.is_object() && it != msg.end() && it->is_number_integer()) id = it->get<int>();
  if (std::shared_ptr<IReceiver> receiver = task->receiver()) {
    receiver->addResponseCallback(id, std::move(callback), timeout);
    auto to = msg.is_object() ? msg.find("_to") : msg.end();
    // Names the addressed program as the one expected to reply. The receiver then also accepts a
    // message from it that carries a method, where it would otherwise take that for a new request.
    if (msg.is_object() && to != msg.end() && to->is_number_integer()) receiver->expectReplyFrom(id, to->get<int>());
  }
  task->send(Serialise(msg), local);
}

int Sender::nextId() {
  // Without the task an id is still produced, from std::rand() instead of NextMessageId.
  if (cloudTask_.expired()) return FollowingMessageId(std::rand());
  return NextMessageId();
}

// Success for id 7 gives {"id":7,"code":0,"result":["ok"]}, and `message` is not used. Another
// code gives an "error" object with the code and a text. The answer goes out with local false even
// to a local program, which is then reached by its "_to".
void Sender::sendResponse(int from, int id, int code, const char* message) {
  json msg = {{"id", id}};
  if (IsLocalAddress(from)) msg["_to"] = from;
  if (code == 0) {
    msg["code"] = 0;
    msg["result"] = json::array({"ok"});
  } else {
    msg["error"] = {{"code", code}, {"message", message != nullptr ? message : ErrorCodeToString(code)}};
  }
  send(msg, false);
}

// Judges a reply in a fixed order: first the transport code, then an "error" object, then "result"
// as an object, a string or an array. An "error" object settles the matter alone, so one with code
// 0 is a success even without a result. Missing or mistyped fields throw and end in the catch as
// "unknown err.".
bool Sender::handleGeneralRsp(int code, const json& reply, std::string& errorText) {
  if (code != 0) {
    errorText = code == kTimeout ? "waitfor response timeout." : "unknown err.";
    return false;
  }
  try {
    if (!reply.is_object()) {
      errorText = "unknown err.";
      return false;
    }
    auto error = reply.find("error");
    if (error != reply.end() && error->is_object()) {
      if (JsonToInt(error->at("code")) != 0) {
        errorText = error->at("message").get<std::string>();
        return false;
      }
      return true;
    }
    auto result = reply.find("result");
    if (result == reply.end()) {
      errorText = "unknown err.";
      return false;
    }
    if (result->is_object()) {
      auto rc = result->find("code");
      if (rc == result->end()) return false;
      if (JsonToInt(*rc) != 0) {
        errorText = result->at("message").get<std::string>();
        return false;
      }
      return true;
    }
    if (result->is_string()) {
      const std::string text = Lower(result->get<std::string>());
      if (text == "ok") return true;
      // The text is passed on in lower case: "Device Offline" is reported as "device offline".
      errorText = text;
      return false;
    }
    if (result->is_array()) {
      // One "ok" in any letter case is enough: ["fail","OK"] succeeds on its second element. An
      // element that is not a string throws if it is reached first, so [0,"ok"] fails while
      // ["ok",0] succeeds.
      for (const json& element : *result) {
        if (Lower(element.get<std::string>()) == "ok") return true;
      }
      return false;
    }
    return false;
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
    errorText = "unknown err.";
    return false;
  }
}

void Sender::requestInstallCode(const std::string& mac, ReqInstallCodeRspCallback callback) {
  const std::string colonMac = MacWithColons(mac);
  if (cloudTask_.expired()) return;
  const json msg = {
      {"id", nextId()}, {"method", "_sync.zigbee3_get_install_code"}, {"params", {{"mac", colonMac}}}};
  // The reply may come seconds later, so the sender is held weakly. If it is gone by then, the
  // caller's callback is not run.
  std::weak_ptr<Sender> weak = shared_from_this();
  sendRequest(
      msg,
      [weak, callback](int code, const json& reply) {
        if (auto self = weak.lock()) self->handleReqInstallCodeRsp(code, reply, callback);
      },
      kRequestTimeout, false);
}

// The caller has two codes to check. A nonzero `code` means no usable reply, such as a timeout;
// code 0 with a nonzero `cloudCode` means the cloud answered with an error, and the install code
// and mac are then empty.
void Sender::handleReqInstallCodeRsp(int code, const json& reply, const ReqInstallCodeRspCallback& callback) {
  if (!callback) return;
  if (code != 0) {
    callback(code, "", "", 0, "");
    return;
  }
  try {
    if (!reply.is_object()) return;
    auto result = reply.find("result");
    if (result != reply.end()) {
      if (!result->is_object()) return;
      std::string installCode;
      std::string outMac;
      auto ic = result->find("install_code");
      // The check value is added here, so the caller receives the code in its complete form. A
      // result without "install_code" leaves the text empty.
      if (ic != result->end()) installCode = AppendInstallCodeCrc(ic->get<std::string>());
      auto m = result->find("mac");
      if (m != result->end()) {
        outMac = m->get<std::string>();
        // Undoes MacWithColons, as the callback expects the plain form: "01:23:45" becomes
        // "012345".
        outMac.erase(std::remove(outMac.begin(), outMac.end(), ':'), outMac.end());
      }
      callback(0, installCode, outMac, 0, "");
      return;
    }
    auto error = reply.find("error");
    if (error == reply.end()) return;
    const int cloudCode = JsonToInt(error->at("code"));
    const std::string message = error->at("message").get<std::string>();
    VLOGW("get install code falied, errcode: %d, message: %s", cloudCode, message.c_str());
    callback(0, "", "", cloudCode, message);
  } catch (const std::exception& e) {
    VLOGW("Exception :%s", e.what());
  }
}

// Null once the task is gone; the resp functions below then drop the device's answer.
std::shared_ptr<IReceiver> Sender::receiver() const {
  std::shared_ptr<iCloudTask> task = cloudTask_.lock();
  return task ? task->receiver() : nullptr;
}

void Sender::respGetProperties(int reqId, const std::string& did, int siid, int piid, int code, const json& value) {
  if (auto r = receiver()) r->respGetProperties(reqId, did, siid, piid, code, value);
}

void Sender::respSetProperties(int reqId, const std::string& did, int siid, int piid, int code) {
  if (auto r = receiver()) r->respSetProperties(reqId, did, siid, piid, code);
}

void Sender::respDoAction(int reqId, const std::string& did, int siid, int aiid, int code, const json& out) {
  if (auto r = receiver()) r->respDoAction(reqId, did, siid, aiid, code, out);
}

void Sender::respSetZ12Properties(int reqId, const std::string& did, const std::string& prop, int code) {
  if (auto r = receiver()) r->respSetZ12Properties(reqId, did, prop, code);
}

void Sender::requestTemplateId(const std::string& model, ReqTemplateIdRspCallback callback) {
  // The local modules supply the model's pid for the request, so without them nothing is sent and
  // no callback is registered.
  std::shared_ptr<iLocalModules> modules = localModules_.lock();
  if (!modules) return;
  const json msg = {{"id", nextId()},
                    {"method", "_sync.query_template_id"},
                    {"params", {{"model", model}, {"pdid", modules->pid(model)}}}};
  std::weak_ptr<Sender> weak = shared_from_this();
  sendRequest(
      msg,
      [weak, callback](int code, const json& reply) {
        if (auto self = weak.lock()) self->handleReqTemplateIdRsp(code, reply, callback);
      },
      kRequestTimeout, false);
}

void Sender::handleReqTemplateIdRsp(int code, const json& reply, const ReqTemplateIdRspCallback& callback) {
  if (!callback) return;
  if (code != 0) {
    // On failure the model and template id are empty and the pdid is -1.
    callback(code, "", -1, "");
    return;
  }
  try {
    if (!reply.is_object()) return;
    auto result = reply.find("result");
    // Once "template_id" is present, "model" and "pdid" are required too: a missing one throws in
    // at() and is logged below.
    if (result == reply.end() || !result->is_object() || !result->contains("template_id")) return;
    const std::string model = result->at("model").get<std::string>();
    const int64_t pdid = JsonToInt64(result->at("pdid"));
    const std::string templateId = result->at("template_id").get<std::string>();
    callback(0, model, pdid, templateId);
  } catch (const std::exception& e) {
    VLOGW("Exception :%s", e.what());
  }
}

void Sender::reportDevJoinFail() {
  // Sent with local true, so it is written to the hub at once instead of waiting in the cloud
  // queue.
  send({{"_to", kIndicatorAddress}, {"id", nextId()}, {"method", "local.status"}, {"params", "dev_join_fail"}},
       true);
}

void Sender::reportGatewayProperty(const std::string& name, const json& value) {
  // The inner braces make an object with one member whose key is the property's name: name "x"
  // with value 1 gives "params":{"x":1}.
  send({{"_to", kBridgeAddress}, {"id", nextId()}, {"method", "local.gateway.property"}, {"params", {{name, value}}}},
       true);
}

// CRC-16/X-25: it starts at 0xFFFF, takes bits lowest first with the reflected polynomial 0x8408,
// and inverts the result. The nine ASCII characters "123456789" give 0x906E, a handy check after a
// change.
uint16_t Crc16X25(const uint8_t* data, size_t length) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : (crc >> 1);
  }
  // ~ works on a promoted int and sets the upper bits, so the cast cuts the result back to 16
  // bits.
  return static_cast<uint16_t>(~crc);
}

// Returns the code followed by its CRC as four lower-case hex digits. The CRC covers the bytes the
// digits stand for, not the text, so letter case does not affect it. Text longer than 32 digits
// (16 bytes) is returned unchanged.
std::string AppendInstallCodeCrc(const std::string& code) {
  if (code.size() > 32) return code;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < code.size(); i += 2) {
    int value = 0;
    // With an odd length the last digit forms a byte alone: "abc" becomes 0xab, 0x0c. A character
    // that is not a hex digit counts as 0.
    for (size_t j = i; j < i + 2 && j < code.size(); ++j) {
      const int digit = HexDigit(code[j]);
      value = value * 16 + (digit < 0 ? 0 : digit);
    }
    bytes.push_back(static_cast<uint8_t>(value));
  }
  const uint16_t crc = Crc16X25(bytes.data(), bytes.size());
  char tail[5];
  // The low byte comes first: a CRC of 0x906E is appended as "6e90". The width of two keeps
  // leading zeros, so the tail has four characters, and the fifth place in the buffer holds the
  // terminator.
  std::snprintf(tail, sizeof(tail), "%02x%02x", crc & 0xFF, crc >> 8);
  return code + tail;
}

std::string MacWithColons(const std::string& mac) {
  // A 64-bit address has 16 hex digits, so one of 15 gets a zero in front before it is split into
  // pairs: "123456789abcdef" becomes "01:23:45:67:89:ab:cd:ef". Other lengths are not padded. The
  // input must have no colons, since they would be counted as digits.
  const std::string padded = mac.size() == 15 ? "0" + mac : mac;
  std::string out;
  for (size_t i = 0; i < padded.size(); ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += padded[i];
  }
  return out;
}

}  // namespace velk
