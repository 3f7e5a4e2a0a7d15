// Firmware updates of the gateway and of sub-devices: the requests go to the two update
// components, which answer them themselves. Without the components a request is answered -5032.
#include <string>

#include "cloud/zeb/receiver/handlers.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/logger.h"
#include "contracts/isender.h"
#include "contracts/result_code.h"

namespace velk {

using json = nlohmann::json;

namespace {

// Nothing is sent when the receiver has no sender. The -1 stands where a local program's address
// would go, so the answer is not addressed to a local peer.
void Fail(Receiver& r, int id) {
  if (auto sender = r.sender()) sender->sendResponse(-1, id, kFail);
}

// Returns null only after it has answered the request with kFail, so a caller just tests the
// pointer and must not answer again. The shared_ptr keeps the component alive for the length of
// the caller's call.
std::shared_ptr<ISystemDfu> ActiveSystemDfu(Receiver& r, int id) {
  std::shared_ptr<ISystemDfu> dfu = r.systemDfu();
  if (!dfu) {
    VLOGW("gateway firmware update is not available");
    Fail(r, id);
  }
  return dfu;
}

void HandleOta(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    auto params = msg.find("params");
    if (params == msg.end()) return;
    const std::string md5 = params->contains("file_md5") ? params->at("file_md5").get<std::string>() : "";
    // mode has three values: 0 when app_force is absent, 1 when it is false, 2 when it is true.
    int mode = 0;
    if (params->contains("app_force")) mode = params->at("app_force").get<bool>() ? 2 : 1;
    if (!params->contains("app_url")) return;
    const std::string url = params->at("app_url").get<std::string>();
    std::shared_ptr<ISystemDfu> dfu = ActiveSystemDfu(r, id);
    // The id goes in with initialize because no answer is sent from here once the component
    // exists. start runs only after initialize has returned true.
    if (dfu && dfu->initialize(id, md5, mode)) dfu->start(url);
  });
}

void HandleSubdevOta(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    auto params = msg.find("params");
    if (params != msg.end() && params->is_object() && params->contains("subdev_url")) {
      const std::string url = params->at("subdev_url").get<std::string>();
      const std::string did = params->contains("did") ? params->at("did").get<std::string>() : "";
      std::shared_ptr<ISubdevDfu> dfu = r.subdevDfu();
      if (!dfu) VLOGW("sub-device firmware update is not available");
      // Only a started update returns early. No params object, no subdev_url, no component or a
      // refused initialize all fall through to the single Fail below, so a started request is not
      // answered twice from here.
      if (dfu && dfu->initialize(id, did)) {
        dfu->start(url);
        return;
      }
    }
    Fail(r, id);
  });
}

void HandleGetOtaState(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    if (auto dfu = ActiveSystemDfu(r, id)) dfu->respOTAState(id);
  });
}

void HandleGetOtaProgress(Receiver& r, const json& msg) {
  GuardHandler("Exception:", [&] {
    const int id = Receiver::getMsgId(msg);
    if (auto dfu = ActiveSystemDfu(r, id)) dfu->respOTAProgress(id);
  });
}

}  // namespace

void RegisterFirmwareHandlers(Receiver& receiver) {
  // The stored lambdas keep this plain pointer, so they must not be called after the receiver is
  // gone.
  Receiver* r = &receiver;
  struct Row {
    const char* method;
    void (*handler)(Receiver&, const json&);
  };
  static const Row kRows[] = {
      {"hoVO.ota", HandleOta},
      {"hoVO.subdev_ota", HandleSubdevOta},
      {"hoVO.get_ota_state", HandleGetOtaState},
      {"hoVO.get_ota_progress", HandleGetOtaProgress},
  };
  for (const Row& row : kRows) {
    auto handler = row.handler;
    // A name takes effect only if the method table lists it; setHandler stores nothing for other
    // names.
    receiver.methods().setHandler(row.method, [r, handler](const json& msg) { handler(*r, msg); });
  }
}

}  // namespace velk
