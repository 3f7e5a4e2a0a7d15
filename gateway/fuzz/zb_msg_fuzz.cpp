// One payload from "zigbee/send" through the port (answer matching, the version-answer rule) and
// the message layer's decoding into handler calls.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "components/base/logger.h"
#include "zigbee_msg/zb_msg.h"

namespace {

class NullHandler : public velk::ZbMsgHandler {
 public:
  void onNewDeviceJoin(const velk::NewDeviceInfo&) override {}
  void onDeviceLeave(const std::string&) override {}
  void onDeviceHeartbeat(const std::string&, const velk::ResValueMap&, int) override {}
  void onDeviceReport(const std::string&, const velk::ResValueMap&, int, const std::string&) override {}
  void onSpecReport(const std::string&, const nlohmann::json&, int) override {}
  void onTemplateRequest(const std::string&) override {}
  void onInstallCodeRequest(const std::string&) override {}
};

struct Fixture {
  Fixture() : loop(velk::event_cpp::Loop::New(velk::event_cpp::kLibeventLoop)), msg(loop, "fuzz") {
    logger_instance()->level = 0;  // the log lines are not what is tested here
    msg.initialize(&handler);
    msg.read(
        "velk.1", "8.0.2022", [](int, const nlohmann::json*) {}, 60000);  // one waiting command, id 2
  }
  std::shared_ptr<velk::event_cpp::Loop> loop;
  NullHandler handler;
  velk::ZbMsg msg;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();
  fixture->msg.port().subscribed(reinterpret_cast<const char*>(data), size);
  return 0;
}
