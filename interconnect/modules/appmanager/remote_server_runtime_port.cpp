/*
 * Carries a remote app server's calls to the objects of the running process that do the work:
 * attribute traffic to an attribute manager, link state to the governors, and identity, key and
 * login questions to their singletons. The manager and governors are looked up at the time of a
 * call, so a pointer given to the constructor wins and a null one falls back to the process-wide
 * object. A handshake is wrapped in an adapter that turns protobuf messages into byte vectors and
 * back. The device name is the one value cached here, under its own mutex.
 */
#include "appmanager/remote_server_runtime_port.h"

#include "HandShakeProto.pb.h"
#include "attribute/attribute_manager.h"
#include "base/timer/timer.h"
#include "common/conn_msg_utils.h"
#include "governor/bt/bt_governor.h"
#include "governor/coap/coap_governor.h"
#include "identity/account_module.h"
#include "identity/endpoint.h"
#include "identity/handshake_session.h"
#include "identity/zeb_identity.h"

namespace rux {

namespace {

// Shares ownership of the session, so the session lives as long as this adapter, even once
// ZebIdentity has dropped its own reference.
class RuntimeHandshake final : public IHandshakeClient {
 public:
  explicit RuntimeHandshake(std::shared_ptr<HandShakeSession> s) : s_(std::move(s)) {}
  std::string sessionId() override { return s_->getSessionId(); }
  bool Prepare() override {
    s_->preparedSession();
    // Success is read from the auth status after preparedSession; a status other than 1 counts as
    // failure.
    return s_->getAuthStatus() == 1;
  }
  bool ClientHello(Bytes* out) override {
    auto [msg, ok] = s_->getClientHello();
    // On failure out keeps its old contents, so the caller must check the result before using the
    // bytes.
    if (!ok) return false;
    const std::string b = msg.SerializeAsString();
    out->assign(b.begin(), b.end());
    return true;
  }
  int AuthServer(const Bytes& server, std::string* cn, std::string* expiry) override {
    HandShakeProto::HandShakeMessage msg;
    // Bytes that do not parse and a message the session refuses both give -149. In the second case
    // cn and expiry are already filled, because they are read before authServer runs; only a
    // result of 0 means the session accepted the message.
    if (!msg.ParseFromArray(server.data(), static_cast<int>(server.size()))) return -149;
    auto& id = ZebIdentity::getInstance();
    *cn = id.getCertCommonName(msg.cert());
    *expiry = id.getCertExpiryTime(msg.cert());
    return s_->authServer(msg) == 0 ? 0 : -149;
  }
  bool ClientAuth(Bytes* out) override {
    auto [msg, ok] = s_->getServerHello();
    if (!ok) return false;
    const std::string b = msg.SerializeAsString();
    out->assign(b.begin(), b.end());
    return true;
  }
  std::string Key() override { return s_->getSharedKey(); }
  void MarkVerified(const std::string& idHash) override {
    // Without an identity provider the mark is dropped silently.
    if (auto* p = s_->getIdentityProvider()) p->setVerifyStatus(idHash, 1);
  }

 private:
  std::shared_ptr<HandShakeSession> s_;
};

}  // namespace

AttributeManager& RuntimeRemoteServerPort::Attrs() { return attrs_ ? *attrs_ : *AttributeManager::GetInstance(); }
BtGovernor& RuntimeRemoteServerPort::BtGov() { return bt_ ? *bt_ : *BtGovernor::GetInstance(); }

RuntimeRemoteServerPort& RuntimeRemoteServerPort::GetInstance() {
  static RuntimeRemoteServerPort port;
  return port;
}

int RuntimeRemoteServerPort::ConnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) {
  // Level 0 stands for no level and takes the overload that uses the governor the peer was found
  // by.
  return level == 0 ? Attrs().connectService(app, ep) : Attrs().connectService(app, ep, level);
}

int RuntimeRemoteServerPort::DisconnectService(uint16_t app, const EndpointPtr& ep, uint32_t level) {
  return level == 0 ? Attrs().disconnectService(app, ep) : Attrs().disconnectService(app, ep, level);
}

int RuntimeRemoteServerPort::SetNotification(uint16_t app, uint16_t attr, const EndpointPtr& ep, uint32_t level) {
  return Attrs().setAttributeNotification(app, attr, ep, level);
}

int RuntimeRemoteServerPort::Write(uint16_t app, uint16_t attr, const Bytes& value, const EndpointPtr& ep, int level) {
  // Here a negative level stands for none. Both -1 and 0 end at the governor that found the peer,
  // since the manager maps level 0 to it; a level of 4 goes to the peer's governor for level 4.
  return level < 0 ? Attrs().writeAttribute(app, attr, value, ep)
                   : Attrs().writeAttribute(app, attr, value, ep, static_cast<uint32_t>(level));
}

Bytes RuntimeRemoteServerPort::Read(uint16_t app, uint16_t attr, const EndpointPtr& ep, int level) {
  return level < 0 ? Attrs().readAttribute(app, attr, ep)
                   : Attrs().readAttribute(app, attr, ep, static_cast<uint32_t>(level));
}

Bytes RuntimeRemoteServerPort::ReadUuid(uint16_t app, const std::string& uuid, const EndpointPtr& ep) {
  return Attrs().readAttribute(app, uuid, ep);
}

IGovernor* RuntimeRemoteServerPort::Coap() { return coap_ ? coap_ : &CoapGovernor::GetInstance(); }
IGovernor* RuntimeRemoteServerPort::Bt() { return &BtGov(); }

void RuntimeRemoteServerPort::SetBtEpConnected(const std::string& shortIdHash, bool connected) {
  BtGov().SetEpConnectStatus(shortIdHash, connected);
  BtGov().SetEpConnectInfo(shortIdHash, Timer::Now());
}

void RuntimeRemoteServerPort::EnableHeartbeat(uint16_t app, const EndpointPtr& ep,
                                              std::weak_ptr<IConnectionEventCallback> cb,
                                              std::shared_ptr<HeartbeatContxet> context) {
  // Heartbeats go to the CoapGovernor singleton even when the constructor was given another CoAP
  // governor, which is held as a plain IGovernor.
  CoapGovernor::GetInstance().EnableHeartbeat(app, ep, std::move(cb), std::move(context));
}

void RuntimeRemoteServerPort::DisableHeartbeat(uint16_t app, const std::string& ip, int major, int minor) {
  CoapGovernor::GetInstance().DisableHeartbeat(app, ip, major, minor);
}

std::string RuntimeRemoteServerPort::LocalName() {
  std::lock_guard<std::mutex> lock(name_mutex_);
  // An empty name is not kept, so the next call asks again. The lock is held during the lookup, so
  // callers that arrive together wait for one lookup instead of each starting their own.
  if (name_.empty()) name_ = ZebIdentity::getInstance().getName();
  return name_;
}
std::string RuntimeRemoteServerPort::LocalIdHash() { return ZebIdentity::getInstance().getIdHash(); }
uint32_t RuntimeRemoteServerPort::LocalDeviceType() { return ZebIdentity::getInstance().getDeviceType(); }
std::string RuntimeRemoteServerPort::PublicKey() { return ZebIdentity::getInstance().getPublicKey(); }

std::string RuntimeRemoteServerPort::DeriveKey(const std::string& info, const std::string& extra,
                                               const std::string& peerKey) {
  return ZebIdentity::getInstance().deriveKey(info, extra, peerKey);
}

std::string RuntimeRemoteServerPort::DeriveKeyWithPublicKeys(bool ownFirst, const std::string& nonce,
                                                             const std::string& extra, const std::string& peerKey) {
  return ZebIdentity::getInstance().deriveKeyWithPublicKeys(ownFirst, nonce, extra, peerKey);
}

int RuntimeRemoteServerPort::VerifyStatus(const std::string& idHash) {
  return ZebIdentity::getInstance().verifyDeviceNow(idHash);
}

void RuntimeRemoteServerPort::SetVerifyStatus(const std::string& idHash, int status) {
  ZebIdentity::getInstance().setVerifyStatus(idHash, status);
}

bool RuntimeRemoteServerPort::LoggedIn() { return AccountModule::getInstance().isLogin(); }

std::shared_ptr<IHandshakeClient> RuntimeRemoteServerPort::CreateHandshake(int verifyType) {
  // A session of another type fails the cast and gives null, so callers must check the result
  // before using the handshake.
  auto session = std::dynamic_pointer_cast<HandShakeSession>(ZebIdentity::getInstance().createSession(1, verifyType));
  if (!session) return nullptr;
  return std::make_shared<RuntimeHandshake>(session);
}

void RuntimeRemoteServerPort::RemoveSession(const std::string& sessionId) {
  ZebIdentity::getInstance().removeSession(sessionId);
}

std::string RuntimeRemoteServerPort::Random(size_t count) { return GenRandomString(static_cast<int>(count)); }

}  // namespace rux
