// The stand-in for a remote app client's link (RemoteClientLink) that its tests, its driver and the
// remote app server's cross test and benchmark share: what the client notifies goes to onNotify
// when set and is kept in notified otherwise, the CoAP governor is the one given (none by default),
// heartbeat joins and quits are recorded, and the clock is the client's own unless nowUs is set.
// The stand-in must outlive the clients made over its link.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appmanager/remote_app_client.h"

struct RemoteClientLinkStandIn {
  struct Notified {
    uint16_t number;
    std::vector<uint8_t> value;
    std::shared_ptr<rux::Endpoint> to;
  };

  rux::RemoteClientLink Link() {
    rux::RemoteClientLink link;
    link.notify = [this](uint16_t, uint16_t number, const std::vector<uint8_t>& value,
                         const std::shared_ptr<rux::Endpoint>& to) {
      if (onNotify) return onNotify(number, value, to);
      notified.push_back({number, value, to});
      return notifyResult;
    };
    link.isCoapGovernor = [this](const rux::IGovernor* g) { return coap != nullptr && g == coap; };
    link.joinHeartbeat = [this](uint16_t, const std::shared_ptr<rux::Endpoint>&,
                                std::weak_ptr<rux::IConnectionEventCallback> cb,
                                std::shared_ptr<rux::HeartbeatContxet> context) {
      heartbeat.push_back("join " + context->peerIp);
      heartbeatCallback = cb;
    };
    link.quitHeartbeat = [this](uint16_t, const std::string& ip, int, int) { heartbeat.push_back("quit " + ip); };
    link.nowUs = nowUs;
    return link;
  }

  std::function<int(uint16_t number, const std::vector<uint8_t>& value, const std::shared_ptr<rux::Endpoint>& to)>
      onNotify;
  std::vector<Notified> notified;
  int notifyResult = 0;
  const rux::IGovernor* coap = nullptr;
  std::function<int64_t()> nowUs;
  std::vector<std::string> heartbeat;  // "join <peer ip>", "quit <peer ip>"
  std::weak_ptr<rux::IConnectionEventCallback> heartbeatCallback;
};
