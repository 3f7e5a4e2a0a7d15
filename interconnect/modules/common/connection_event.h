// What an app connection hands to a transport that watches its peer (the CoAP governor's
// heartbeats), and the interface through which the transport reports that the peer is gone.
#pragma once

#include <memory>
#include <string>

namespace rux {

// Which of the app's state machines a heartbeat belongs to, and the peer's IP. The transport only
// carries it and hands it back on loss.
struct HeartbeatContxet {
  HeartbeatContxet() = default;
  HeartbeatContxet(int type, std::string ip) : connType(type), peerIp(std::move(ip)) {}
  int connType = 0;
  std::string peerIp;
};

class IConnectionEventCallback {
 public:
  virtual ~IConnectionEventCallback() = default;
  // The peer of this connection is lost; called with the transport's table lock held, so the
  // callee posts its reaction instead of calling back into the transport's heartbeat operations.
  virtual void OnConnectionLost(const std::shared_ptr<HeartbeatContxet>& context) = 0;
};

}  // namespace rux
