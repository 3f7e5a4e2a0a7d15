// The request processor of message class 4: small questions any application may ask (the device's
// id hash and short id hash, the runtime's version and API level), answered at once, and the
// account's log-on state, which is not answered. A log-on or log-off is handed to the
// "ZebAccount Thread": its work (identity refresh, certificate queries to the cloud) may wait on
// the network, and the pipe keeps answering meanwhile.
#pragma once

#include "runtime/sdk_client.h"

namespace rux {

class ServiceManagerV2;

class RUXBasicInfoProc : public RUXMessageHandlerBase {
 public:
  static constexpr int kMsgClass = 4;
  static constexpr const char* kRuntimeVersion = "2.10.57";
  static constexpr int kRuntimeApiLevel = 4;

  explicit RUXBasicInfoProc(SDKClient* client, ServiceManagerV2* manager = nullptr);
  bool CanHandle(const runtime::ipc::Message& msg) override { return msg.msg_class() == kMsgClass; }
  void HandleMessage(const runtime::ipc::Message& msg) override;

 private:
  void GetIdHash(const runtime::ipc::Message& msg);
  void GetShortIdHash(const runtime::ipc::Message& msg);
  void HandleNotifyAccountStatus(const runtime::ipc::Message& msg);

  ServiceManagerV2* manager_;
};

}  // namespace rux
