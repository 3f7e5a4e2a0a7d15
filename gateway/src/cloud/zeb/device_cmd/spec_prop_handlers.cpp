/*
 * Serves three methods through one function, HandleSpec, where the Kind decides the shape of
 * params and the manager call. For each element it adds an entry to the request and posts a device
 * call to the loop; a code other than 0 answers the entry at once, while 0 leaves it open for a
 * later response. The request is then handed to the receiver and its timer started, which bounds
 * the wait for open entries.
 */
#include "cloud/zeb/device_cmd/spec_prop_handlers.h"

#include <exception>
#include <memory>
#include <string>

#include "cloud/zeb/receiver/cloud_z30_request.h"
#include "cloud/zeb/receiver/receiver.h"
#include "components/base/logger.h"
#include "contracts/hub_ids.h"
#include "contracts/result_code.h"
#include "device/device_manager.h"

namespace velk {

using json = nlohmann::json;

namespace {

constexpr int kSpecPropRequestSeconds = 10;

// One entry of a request: the device call, which gives a code other than 0 when no device took it.
using EntryCall = std::function<int(DeviceManager&)>;

// Posts `call`; when no device takes it, its entry is answered with the code at once.
void Post(Receiver& r, std::weak_ptr<CloudZ30Request> request, const std::string& did, int siid, int number,
          EntryCall call) {
  std::shared_ptr<event_cpp::Loop> loop = r.loop();
  if (!loop) return;
  std::weak_ptr<DeviceManager> manager = r.deviceManager();
  // This may run after the request or the manager is gone, so both are held weakly. A missing
  // manager counts as kDidError; with a missing request the code is dropped.
  loop->runInLoop([manager, request, did, siid, number, call] {
    std::shared_ptr<DeviceManager> m = manager.lock();
    const int code = m ? call(*m) : kDidError;
    if (code == 0) return;
    if (auto req = request.lock()) req->response(did, siid, number, code, json());
  });
}

void HandleSpec(Receiver& r, const json& msg, CloudZ30Request::Kind kind) {
  try {
    const int id = Receiver::getMsgId(msg);
    const int from = Receiver::getLocalAddress(msg);
    auto request = std::make_shared<CloudZ30Request>(r.shared_from_this(), kind);
    request->start(IsLocalAddress(from) ? std::to_string(from) : std::string(), id, kSpecPropRequestSeconds);
    std::shared_ptr<DeviceManager> manager = r.deviceManager();
    auto params = msg.find("params");
    // Without params a get is dropped, while a set or an action goes on as a request with no
    // entries.
    if (params == msg.end()) {
      if (kind == CloudZ30Request::kGetProperties) {
        VLOGW("json error, lost parmas!");
        return;
      }
    } else if (kind == CloudZ30Request::kAction && !params->is_object()) {
      VLOGW("params is not object, ignore.");
      return;
    } else if (kind != CloudZ30Request::kAction && !params->is_array()) {
      VLOGD("params is not array, ignore.");
      return;
    } else {
      // An action is a single object; wrapping it as a list of one lets the same loop serve all
      // three kinds.
      const json list = kind == CloudZ30Request::kAction ? json::array({*params}) : *params;
      for (const json& element : list) {
        const std::string did = element.at("did").get<std::string>();
        const bool known = manager && manager->hasZ30Device(did);
        if (!known) VLOGW("did %s does not exist,ignore.", did.c_str());
        const int siid = element.at("siid").get<int>();
        int number = 0;
        EntryCall call;
        json value;
        if (kind == CloudZ30Request::kGetProperties) {
          auto d = element.find("direct");
          // An absent "direct" means false; a value that is not a boolean throws and ends the
          // handling.
          const bool direct = d != element.end() && d->get<bool>();
          VLOGD("direct:%s", direct ? "true" : "false");
          number = element.at("piid").get<int>();
          call = [id, did, siid, number, direct](DeviceManager& m) { return m.getZ30Prop(id, did, siid, number, direct); };
        } else if (kind == CloudZ30Request::kSetProperties) {
          number = element.at("piid").get<int>();
          value = element.at("value");
          call = [id, did, siid, number, value](DeviceManager& m) { return m.setZ30Prop(id, did, siid, number, value); };
        } else {
          number = element.at("aiid").get<int>();
          value = element.at("in");
          call = [id, did, siid, number, value](DeviceManager& m) { return m.doZ30Action(id, did, siid, number, value); };
        }
        // The entry has to be there before the call is posted, since a failing call answers it by
        // did, siid and number. For a get the value is still null.
        request->addEntry(did, siid, number, value);
        // An unknown device answers its own entry; the request goes on for the others.
        if (!known) call = [](DeviceManager&) { return static_cast<int>(kDidError); };
        Post(r, request, did, siid, number, call);
      }
    }
    r.addZ30Request(id, request);
    request->startTimer();
  } catch (const std::exception& e) {
    VLOGW("Exception:%s", e.what());
  }
}

}  // namespace

// The handlers hold a plain pointer, so the receiver must outlive every call made through them.
void RegisterSpecPropertyHandlers(Receiver& receiver) {
  Receiver* r = &receiver;
  receiver.methods().setHandler("get_properties",
                                [r](const json& msg) { HandleSpec(*r, msg, CloudZ30Request::kGetProperties); });
  receiver.methods().setHandler("set_properties",
                                [r](const json& msg) { HandleSpec(*r, msg, CloudZ30Request::kSetProperties); });
  receiver.methods().setHandler("action", [r](const json& msg) { HandleSpec(*r, msg, CloudZ30Request::kAction); });
}

}  // namespace velk
