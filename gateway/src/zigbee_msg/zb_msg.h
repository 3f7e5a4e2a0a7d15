// The Zigbee message layer between the device model and the Zigbee message port. Outwards every
// request becomes one Zigbee message (cmd, id, did, source, time, params or zeb_spec) with a fresh
// id; inwards every message that is not an answer is recognised (heartbeat, sub-device report,
// coordinator message of "velk.0") and its values go to the handler, the device manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "components/base/value.h"
#include "components/event_cpp/loop.h"
#include "zigbee_msg/zb_msg_handler.h"
#include "zigbee_msg/zb_port.h"

namespace velk {

// The coordinator, addressed as a pseudo-device.
constexpr const char* kCoordinatorDid = "velk.0";

// {"cmd","id","did","source","time","params":[{"res_name"[,"value"]}]}; "value" only when not null.
nlohmann::json MakeCommandJson(const std::string& cmd, int id, const std::string& did, const std::string& source,
                               const std::string& resName, const nlohmann::json& value);
// The same with "zeb_spec" instead of "params": the parsed spec text, an array as it is, any other
// value as its single element. Throws nlohmann::json::parse_error when the text is not JSON.
nlohmann::json MakeSpecCommandJson(const std::string& cmd, int id, const std::string& did, const std::string& source,
                                   const std::string& specText);
// A "params"-style list as resource values; a bad element is logged and skipped.
ResValueMap PickResourceValuesFromParamsJson(const nlohmann::json& list);

class ZbMsg {
 public:
  using Callback = ZbMsgSender::ResponseCallback;
  using ChannelCallback = std::function<void(int code, int channel)>;
  using TextCallback = std::function<void(int code, const std::string& text)>;

  ZbMsg(std::shared_ptr<event_cpp::Loop> loop, const std::string& name);
  ~ZbMsg();

  // `handler` must not be null. `links` (may be null) is told of broker link changes.
  void initialize(ZbMsgHandler* handler, std::shared_ptr<ZbLinkObserver> links = nullptr);
  bool start();
  void stop();
  void cleanup();

  // Coordinator commands.
  void setPermitJoin(uint16_t duration);
  void startZ12DeviceJoin(uint16_t duration);
  void startZ30DeviceJoin(uint16_t duration);
  // Closes the join window one second from now, unless a window is opened again before that.
  void stopDeviceJoin();
  void setInstallCodeJoin(uint16_t duration);
  void setInstallCode(const std::string& code);
  void setInstallCode(const std::string& code, Callback callback);
  void joinWithInstallCode(const std::string& code, uint16_t duration);
  void removeDevice(const std::string& did);
  void cleanAllDevices();
  void identifyDevice(const std::string& did);
  void setSubdevDowngrade(const std::string& did, uint8_t flag, Callback callback);
  void getZigbeeChannel(ChannelCallback callback);
  void getZigbeeVersion(TextCallback callback);
  void getCoordinatorInfo(TextCallback callback);

  // Resource reads and writes.
  void read(const std::string& did, const std::string& res);
  void read(const std::string& did, const std::string& res, Callback callback, uint16_t timeout);
  void read(const std::string& did, const std::string& res, const nlohmann::json& value, Callback callback,
            uint16_t timeout);
  void write(const std::string& did, const std::string& res, const std::string& value);
  void write(const std::string& did, const std::string& res, const char* value) { write(did, res, std::string(value)); }
  void write(const std::string& did, const std::string& res, const nlohmann::json& value);
  void write(const std::string& did, const std::string& res, const Value& value);
  void rpcWrite(const std::string& did, const std::string& res, const Value& value, Callback callback,
                uint16_t timeout);
  void rpcWrite(const std::string& did, const std::string& res, const std::string& value, Callback callback,
                uint16_t timeout);
  void rpcWrite(const std::string& did, const std::string& res, const nlohmann::json& value, Callback callback,
                uint16_t timeout);

  // Zigbee 3.0 spec commands; a spec text that is not JSON is logged and nothing is sent.
  void specRead(const std::string& did, const std::string& specText);
  void specRead(const std::string& did, const std::string& specText, Callback callback, uint16_t timeout);
  void specWrite(const std::string& did, const std::string& specText);
  void specWrite(const std::string& did, const std::string& specText, Callback callback, uint16_t timeout);

  // Every message from the port that is not an answer.
  void onUpload(const nlohmann::json* msg);

  ZbPort& port() { return *sender_; }
  int lastId() const { return msgId_; }

 private:
  int nextId();
  void send(const nlohmann::json& msg);
  void send(const nlohmann::json& msg, Callback callback, uint16_t timeout);
  void command(const std::string& cmd, const std::string& did, const std::string& res, const nlohmann::json& value);
  void command(const std::string& cmd, const std::string& did, const std::string& res, const nlohmann::json& value,
               Callback callback, uint16_t timeout);
  void specCommand(const std::string& cmd, const std::string& did, const std::string& specText, Callback callback,
                   uint16_t timeout, bool waits);
  void cancelJoinClose();

  void onSubDeviceHeartbeat(const nlohmann::json& list, int rssi);
  void onSubDeviceMessage(const nlohmann::json& msg, int rssi);
  void onMessage(const nlohmann::json& msg);

  std::shared_ptr<event_cpp::Loop> loop_;
  std::shared_ptr<ZbPort> sender_;
  ZbMsgHandler* handler_ = nullptr;
  int msgId_ = 1;
  std::unique_ptr<event_cpp::TimerEvent> joinCloseTimer_;
};

}  // namespace velk
