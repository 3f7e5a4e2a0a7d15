/*
 * Turns method calls into JSON commands for the Zigbee port and sorts the messages that arrive
 * unasked into handler calls. On the way out, a method picks a device id and a resource, the
 * message gets its number from nextId(), and send() publishes it, with a callback and timeout
 * where an answer is wanted. On the way in, onUpload() splits by command and device id into
 * heartbeats, sub-device reports and coordinator messages. initialize() has to come before
 * start(), because it sets the handler and hooks onUpload() to the port. Parsing errors are caught
 * and logged close to where they occur, so one bad message does not stop the next.
 */
#include "zigbee_msg/zb_msg.h"

#include <climits>
#include <exception>
#include <stdexcept>

#include "components/base/clock.h"
#include "components/base/log_redact.h"
#include "components/base/logger.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Coordinator resources of the commands.
constexpr const char* kResPermitJoin = "8.0.2109";
constexpr const char* kResInstallCodeJoin = "8.0.2081";
constexpr const char* kResInstallCode = "8.0.2085";
constexpr const char* kResRemove = "8.0.2082";
constexpr const char* kResCleanAll = "8.0.2145";
constexpr const char* kResIdentify = "8.0.2096";
constexpr const char* kResDowngrade = "8.0.2144";
constexpr const char* kResChannel = "8.0.2024";
constexpr const char* kResVersion = "8.0.2080";
constexpr const char* kResCoordinatorInfo = "8.0.2166";

constexpr uint16_t kAnswerTimeout = 5;
constexpr uint16_t kQueryTimeout = 3;

// Wall-clock milliseconds for the "time" field. The seconds are widened to 64 bits before the
// multiplication, so a 32-bit time_t cannot overflow; 12 s and 345678 us give 12345.
int64_t NowMs() {
  const struct timeval tv = Clock::get().wallTime();
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Single-line text. The replace handler substitutes invalid UTF-8, where the default handler would
// make dump() throw.
std::string Compact(const json& msg) { return msg.dump(-1, ' ', false, json::error_handler_t::replace); }

Value ValueOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return Value(v.get_ref<const std::string&>());
    case json::value_t::number_integer:
      return Value(v.get<int64_t>());
    // The parser stores non-negative integers as unsigned, so an ordinary 5 comes through here and
    // leaves as a signed 5. 9223372036854775807 is the last value that becomes signed; one more
    // stays unsigned.
    case json::value_t::number_unsigned: {
      // Kept exact: above the signed range the value stays unsigned instead of wrapping.
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(u);
    }
    case json::value_t::number_float:
      return Value(v.get<double>());
    case json::value_t::object:
      return Value(Compact(v));
    // Booleans, arrays and null end up as a default Value, so the resource name still appears in
    // the result but without its content.
    default:
      return Value();
  }
}

// The "value" of the first element of "params", the part every coordinator message carries.
const json& FirstValue(const json& msg) { return msg.at("params").at(0).at("value"); }

// All five fields are required. A missing or non-string one throws, and onMessage() logs it, so
// the handler is not given a half-filled record.
NewDeviceInfo PickNewDeviceInfoFromJson(const json& msg) {
  const json& v = FirstValue(msg);
  NewDeviceInfo info;
  info.did = v.at("did").get<std::string>();
  info.mac = v.at("mac").get<std::string>();
  info.model = v.at("model").get<std::string>();
  info.version = v.at("version").get<std::string>();
  info.zb_ver = v.at("zb_ver").get<std::string>();
  return info;
}

// One row per coordinator resource that has a handler call of its own; the first resource of the
// message picks the row.
struct CoordinatorRow {
  const char* res;
  // May throw on a malformed message; onMessage() catches around the call. The lambdas in the
  // table must stay without captures to convert to this plain function pointer.
  void (*deliver)(const json& msg, ZbMsgHandler* handler);
};

// "8.0.2082" is also the resource removeDevice() writes; here, coming from the coordinator, it
// carries the id of a device that left.
const CoordinatorRow kCoordinatorRows[] = {
    {"8.0.2084", [](const json& m, ZbMsgHandler* h) { h->onNewDeviceJoin(PickNewDeviceInfoFromJson(m)); }},
    {"8.0.2082", [](const json& m, ZbMsgHandler* h) { h->onDeviceLeave(FirstValue(m).at("did").get<std::string>()); }},
    {"8.0.2103", [](const json& m, ZbMsgHandler* h) { h->onTemplateRequest(FirstValue(m).get<std::string>()); }},
    {"8.0.2110", [](const json& m, ZbMsgHandler* h) { h->onInstallCodeRequest(FirstValue(m).get<std::string>()); }},
};

// Coordinator state values passed on whole as a report of "velk.0".
const char* const kCoordinatorStateResources[] = {"8.0.2090", "8.0.2091", "0.3.85", "8.0.2154", "8.0.2108", "8.0.2247"};

// Compares whole names, so an empty name, left by a message without "res_name", matches nothing.
bool IsCoordinatorState(const std::string& res) {
  for (const char* r : kCoordinatorStateResources) {
    if (res == r) return true;
  }
  return false;
}

// did, the list under `key` and "dev_src" (empty when absent) of a sub-device report.
bool PickDidAndParamListFromJson(const json& msg, const char* key, std::string* did, json* list, std::string* devSrc) {
  // The outputs are filled one after another, so after a failure some may already be changed; they
  // count only when the result is true.
  try {
    *did = msg.at("did").get<std::string>();
    *list = msg.at(key);
    // The caller passes the same string for both of its lists, so a source left from the first
    // must not carry over to the second.
    devSrc->clear();
    auto it = msg.find("dev_src");
    if (it != msg.end()) *devSrc = it->get<std::string>();
    return true;
  } catch (const std::exception& e) {
    VLOGW("Exception %s", e.what());
  }
  return false;
}

}  // namespace

json MakeCommandJson(const std::string& cmd, int id, const std::string& did, const std::string& source,
                     const std::string& resName, const json& value) {
  json param = {{"res_name", resName}};
  // Reads pass a null value and so send the resource name alone, for example
  // "params":[{"res_name":"8.0.2024"}].
  if (!value.is_null()) param["value"] = value;
  // The pairs in braces become one object, while json::array keeps "params" a list although it
  // holds a single element.
  return json{{"cmd", cmd},       {"id", id},        {"did", did},
              {"source", source}, {"time", NowMs()}, {"params", json::array({param})}};
}

json MakeSpecCommandJson(const std::string& cmd, int id, const std::string& did, const std::string& source,
                         const std::string& specText) {
  json spec = json::parse(specText);
  // A single spec {"a":1} is sent as [{"a":1}], while [1,2] goes out unchanged and an empty array
  // stays empty.
  if (!spec.is_array()) spec = json::array({spec});
  return json{{"cmd", cmd}, {"id", id}, {"did", did}, {"source", source}, {"time", NowMs()}, {"zeb_spec", spec}};
}

// A name listed twice keeps its later value. A list that is not an array gives an empty map, which
// the callers still pass on to the handler.
ResValueMap PickResourceValuesFromParamsJson(const json& list) {
  ResValueMap values;
  if (!list.is_array()) {
    VLOGW("Exception %s", "resource list is not an array");
    return values;
  }
  for (const json& element : list) {
    try {
      const std::string name = element.at("res_name").get<std::string>();
      values[name] = ValueOf(element.at("value"));
    } catch (const std::exception& e) {
      VLOGW("Exception %s", e.what());
    }
  }
  return values;
}

ZbMsg::ZbMsg(std::shared_ptr<event_cpp::Loop> loop, const std::string& name)
    : loop_(loop), sender_(std::make_shared<ZbPort>(loop, name)) {}

// The timer goes first because its callback uses this object and its port.
ZbMsg::~ZbMsg() { joinCloseTimer_.reset(); }

void ZbMsg::initialize(ZbMsgHandler* handler, std::shared_ptr<ZbLinkObserver> links) {
  // Checked before anything is stored, so a refused call leaves the object as it was.
  if (handler == nullptr) throw std::invalid_argument("ZbMsg needs a message handler");
  handler_ = handler;
  sender_->setLinkObserver(std::move(links));
  sender_->initialize();
  sender_->recvCallback_ = [this](const json* msg) { onUpload(msg); };
}

bool ZbMsg::start() { return sender_->start(); }

void ZbMsg::stop() { sender_->stop(); }

void ZbMsg::cleanup() { sender_->cleanup(); }

// The counter starts at 1 and is raised before use, so the first message carries id 2. lastId()
// reads the same counter and returns the newest id given out.
int ZbMsg::nextId() {
  // Wraps to 1 rather than overflowing: ids stay positive.
  msgId_ = msgId_ >= INT_MAX ? 1 : msgId_ + 1;
  return msgId_;
}

void ZbMsg::send(const json& msg) { sender_->publish(msg); }

void ZbMsg::send(const json& msg, Callback callback, uint16_t timeout) {
  sender_->publish(msg, std::move(callback), timeout);
}

void ZbMsg::command(const std::string& cmd, const std::string& did, const std::string& res, const json& value) {
  send(MakeCommandJson(cmd, nextId(), did, "", res, value));
}

void ZbMsg::command(const std::string& cmd, const std::string& did, const std::string& res, const json& value,
                    Callback callback, uint16_t timeout) {
  send(MakeCommandJson(cmd, nextId(), did, "", res, value), std::move(callback), timeout);
}

// The timer exists only after the first stopDeviceJoin(). It is disabled, not destroyed, so that
// the next stop can use it again.
void ZbMsg::cancelJoinClose() {
  if (joinCloseTimer_) joinCloseTimer_->disable();
}

void ZbMsg::setPermitJoin(uint16_t duration) {
  // A window opened now must not be closed by the timer of an earlier stop.
  if (duration > 0) cancelJoinClose();
  // A duration of 0 closes the window; the timer of stopDeviceJoin() arrives here with that value.
  command("write", kCoordinatorDid, kResPermitJoin, json(static_cast<unsigned>(duration)));
}

void ZbMsg::startZ12DeviceJoin(uint16_t duration) { setPermitJoin(duration); }

void ZbMsg::startZ30DeviceJoin(uint16_t duration) { setPermitJoin(duration); }

void ZbMsg::stopDeviceJoin() {
  // Without a loop no timer can be made, so nothing is sent.
  if (!loop_) return;
  if (!joinCloseTimer_) {
    joinCloseTimer_.reset(loop_->newTimerEvent());
    joinCloseTimer_->setCallback([this] { setPermitJoin(0); });
  }
  // Setting the timer anew restarts the second: stops at 0.0 s and 0.6 s lead to one close at
  // about 1.6 s.
  joinCloseTimer_->disable();
  joinCloseTimer_->initialize({1, 0}, true);
  joinCloseTimer_->enable();
}

void ZbMsg::setInstallCodeJoin(uint16_t duration) {
  // An install-code window also counts as opening, so a close still pending from an earlier stop
  // is called off here too.
  if (duration > 0) cancelJoinClose();
  command("write", kCoordinatorDid, kResInstallCodeJoin, json(static_cast<unsigned>(duration)));
}

void ZbMsg::setInstallCode(const std::string& code) {
  const json msg = MakeCommandJson("write", nextId(), kCoordinatorDid, "", kResInstallCode, code);
  // Compact() would write the install code into the log in full, so the text comes from LogText()
  // instead.
  VLOGD("%s", LogText(msg).c_str());
  send(msg);
}

void ZbMsg::setInstallCode(const std::string& code, Callback callback) {
  const json msg = MakeCommandJson("write", nextId(), kCoordinatorDid, "", kResInstallCode, code);
  VLOGD("%s", LogText(msg).c_str());
  send(msg, std::move(callback), kAnswerTimeout);
}

// The code goes out before the window is opened. These are two separate messages with ids of their
// own, and the second does not wait for an answer to the first.
void ZbMsg::joinWithInstallCode(const std::string& code, uint16_t duration) {
  setInstallCode(code);
  setInstallCodeJoin(duration);
}

void ZbMsg::removeDevice(const std::string& did) {
  // Addressed to the coordinator, with the device to remove as the value; identifyDevice() in
  // contrast addresses the device itself.
  const json msg = MakeCommandJson("write", nextId(), kCoordinatorDid, "", kResRemove, did);
  VLOGD("%s", Compact(msg).c_str());
  send(msg);
}

void ZbMsg::cleanAllDevices() { command("write", kCoordinatorDid, kResCleanAll, 1); }

void ZbMsg::identifyDevice(const std::string& did) { command("write", did, kResIdentify, 2); }

void ZbMsg::setSubdevDowngrade(const std::string& did, uint8_t flag, Callback callback) {
  command("write", did, kResDowngrade, static_cast<int>(flag), std::move(callback), kAnswerTimeout);
}

void ZbMsg::getZigbeeChannel(ChannelCallback callback) {
  command(
      "read", kCoordinatorDid, kResChannel, json(),
      [callback](int code, const json* answer) {
        try {
          // The answer is looked at only when the code says there is one; otherwise the channel is
          // -1. An answer {"results":[{"value":15}]} gives channel 15.
          const int channel = code == kZbAnswered ? JsonToInt(answer->at("results").at(0).at("value")) : -1;
          if (callback) callback(code, channel);
        } catch (const std::exception& e) {
          // Reached when the answer lacks the expected fields, in which case the callback has not
          // run, or when the callback itself throws.
          VLOGW("Exception:%s", e.what());
        }
      },
      kQueryTimeout);
}

namespace {
// Wraps a text callback for the port: an answered request passes on the first result's string, any
// other code comes with an empty text. An answer whose value is not a string is only logged,
// without calling the callback.
ZbMsg::Callback TextAnswer(ZbMsg::TextCallback callback) {
  return [callback](int code, const json* answer) {
    try {
      const std::string text =
          code == kZbAnswered ? answer->at("results").at(0).at("value").get<std::string>() : std::string();
      if (callback) callback(code, text);
    } catch (const std::exception& e) {
      VLOGW("Exception:%s", e.what());
    }
  };
}
}  // namespace

void ZbMsg::getZigbeeVersion(TextCallback callback) {
  command("read", kCoordinatorDid, kResVersion, json(), TextAnswer(std::move(callback)), kQueryTimeout);
}

void ZbMsg::getCoordinatorInfo(TextCallback callback) {
  command("read", kCoordinatorDid, kResCoordinatorInfo, json(), TextAnswer(std::move(callback)), kQueryTimeout);
}

void ZbMsg::read(const std::string& did, const std::string& res) { command("read", did, res, json()); }

void ZbMsg::read(const std::string& did, const std::string& res, Callback callback, uint16_t timeout) {
  command("read", did, res, json(), std::move(callback), timeout);
}

// For reads that take an argument; a null value sends the same message as the overload above.
void ZbMsg::read(const std::string& did, const std::string& res, const json& value, Callback callback,
                 uint16_t timeout) {
  command("read", did, res, value, std::move(callback), timeout);
}

void ZbMsg::write(const std::string& did, const std::string& res, const std::string& value) {
  // The text is sent as a JSON string and not parsed, so "1" stays the string "1" and does not
  // become a number.
  command("write", did, res, json(value));
}

void ZbMsg::write(const std::string& did, const std::string& res, const json& value) {
  command("write", did, res, value);
}

void ZbMsg::write(const std::string& did, const std::string& res, const Value& value) {
  json v;
  // Each simple kind becomes the matching JSON type, so a number arrives as a number. Should
  // toJson() return null for another kind, MakeCommandJson() leaves "value" out.
  switch (value.kind()) {
    case Value::kString:
      v = value.asString();
      break;
    case Value::kInt:
      v = value.asInt();
      break;
    case Value::kBool:
      v = value.asBool();
      break;
    case Value::kDouble:
      v = value.asDouble();
      break;
    default:
      v = value.toJson();
      break;
  }
  command("write", did, res, v);
}

void ZbMsg::rpcWrite(const std::string& did, const std::string& res, const Value& value, Callback callback,
                     uint16_t timeout) {
  command("write", did, res, value.toJson(), std::move(callback), timeout);
}

void ZbMsg::rpcWrite(const std::string& did, const std::string& res, const std::string& value, Callback callback,
                     uint16_t timeout) {
  command("write", did, res, json(value), std::move(callback), timeout);
}

void ZbMsg::rpcWrite(const std::string& did, const std::string& res, const json& value, Callback callback,
                     uint16_t timeout) {
  command("write", did, res, value, std::move(callback), timeout);
}

// With waits false the callback and timeout are ignored, which is why the one-way callers pass
// nullptr and 0.
void ZbMsg::specCommand(const std::string& cmd, const std::string& did, const std::string& specText, Callback callback,
                        uint16_t timeout, bool waits) {
  // Tested before an id is taken, because MakeSpecCommandJson() would throw on such text. The
  // callback is not called for a refused text, so a caller gets no result through it.
  if (!json::accept(specText)) {
    VLOGW("spec text is not JSON, %s not sent", cmd.c_str());
    return;
  }
  const json msg = MakeSpecCommandJson(cmd, nextId(), did, "", specText);
  VLOGD("%s", LogText(msg).c_str());
  if (waits) {
    send(msg, std::move(callback), timeout);
  } else {
    send(msg);
  }
}

void ZbMsg::specRead(const std::string& did, const std::string& specText) {
  specCommand("read", did, specText, nullptr, 0, false);
}

void ZbMsg::specRead(const std::string& did, const std::string& specText, Callback callback, uint16_t timeout) {
  specCommand("read", did, specText, std::move(callback), timeout, true);
}

void ZbMsg::specWrite(const std::string& did, const std::string& specText) {
  specCommand("write", did, specText, nullptr, 0, false);
}

void ZbMsg::specWrite(const std::string& did, const std::string& specText, Callback callback, uint16_t timeout) {
  specCommand("write", did, specText, std::move(callback), timeout, true);
}

// The outer catch keeps parsing errors from reaching the port. A message without "cmd", or one
// other than a heartbeat without "did", is logged and dropped.
void ZbMsg::onUpload(const json* msg) {
  if (msg == nullptr || handler_ == nullptr) return;
  try {
    const std::string cmd = msg->at("cmd").get<std::string>();
    // Stays 0 when the message has no "rssi", so the handler cannot tell an absent value from a
    // reported 0.
    int rssi = 0;
    auto it = msg->find("rssi");
    if (it != msg->end()) rssi = JsonToInt(*it);
    // Handled before "did" is read, since a heartbeat names its devices inside "params" and needs
    // no id at the top level.
    if (cmd == "heartbeat") {
      onSubDeviceHeartbeat(msg->at("params"), rssi);
      return;
    }
    const std::string did = msg->at("did").get<std::string>();
    if (did == kCoordinatorDid) {
      onMessage(*msg);
    } else {
      onSubDeviceMessage(*msg, rssi);
    }
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
}

void ZbMsg::onSubDeviceHeartbeat(const json& list, int rssi) {
  if (!list.is_array()) {
    VLOGW("Exception %s", "heartbeat params is not an array");
    return;
  }
  for (const json& element : list) {
    // The try is inside the loop so that each device stands alone: if the second of three has no
    // "did", the first and third are still delivered.
    try {
      const std::string did = element.at("did").get<std::string>();
      const ResValueMap values = PickResourceValuesFromParamsJson(element.at("res_list"));
      handler_->onDeviceHeartbeat(did, values, rssi);
    } catch (const std::exception& e) {
      VLOGW("Exception %s", e.what());
    }
  }
}

// A report may carry "zeb_spec", "params" or both. With both, the handler is called twice, first
// with the raw spec list and then with the picked resource values.
void ZbMsg::onSubDeviceMessage(const json& msg, int rssi) {
  const std::string cmd = msg.at("cmd").get<std::string>();
  if (cmd != "report") {
    VLOGW("no support cmd: %s", cmd.c_str());
    return;
  }
  std::string did;
  std::string devSrc;
  json list;
  if (msg.contains("zeb_spec") && PickDidAndParamListFromJson(msg, "zeb_spec", &did, &list, &devSrc)) {
    if (devSrc == "ignore") {
      VLOGW("ignore the report!");
      // Ends the whole message, so "params" is not delivered either.
      return;
    }
    handler_->onSpecReport(did, list, rssi);
  }
  if (msg.contains("params") && PickDidAndParamListFromJson(msg, "params", &did, &list, &devSrc)) {
    if (devSrc == "ignore") {
      VLOGW("ignore the report!");
      return;
    }
    handler_->onDeviceReport(did, PickResourceValuesFromParamsJson(list), rssi, devSrc);
  }
}

// Only the first resource name decides where the message goes. Without one, the name stays empty
// and matches neither the table nor the state list, so nothing is delivered.
void ZbMsg::onMessage(const json& msg) {
  std::string res;
  try {
    res = msg.at("params").at(0).at("res_name").get<std::string>();
  } catch (const std::exception& e) {
    VLOGW("Exception: %s", e.what());
  }
  for (const CoordinatorRow& row : kCoordinatorRows) {
    if (res != row.res) continue;
    try {
      row.deliver(msg, handler_);
    } catch (const std::exception& e) {
      VLOGW("Exception: %s", e.what());
    }
    // A matched row ends the search even if its delivery threw, so a malformed message is not
    // tried as a state report as well.
    return;
  }
  // Here all of "params" is passed on, not just the first element, with 0 for the signal and an
  // empty source. Any other resource is dropped without a log line.
  if (IsCoordinatorState(res)) {
    handler_->onDeviceReport(kCoordinatorDid, PickResourceValuesFromParamsJson(msg.at("params")), 0, "");
  }
}

}  // namespace velk
