/*
 * Runs the advertising side of one app and keeps the list of remote clients, the peers that
 * reached it. Starting, updating and stopping record the request and pass it to inner_; the
 * outcomes come back through advertisingResult, which decides what the app hears. Peers enter
 * through AddRemoteAppClient, and the app's later requests look up their client by endpoint id and
 * are handed to it, or are answered with a failure when there is none. clients_mutex_ guards the
 * list, and work on clients such as disconnecting is done on a copy or a swapped-out list after
 * the lock is released.
 */
#include "appmanager/local_app_server.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <exception>

#include "appmanager/app_info.h"
#include "appmanager/remote_app_client.h"
#include "base/log/rux_log.h"
#include "governor/coap/coap_governor.h"
#include "identity/app_identity.h"
#include "identity/endpoint.h"
#include "ipc/rux_constants.h"

namespace rux {

namespace {
constexpr const char* kLocalAppServerTag = "LocalAppServer";
constexpr size_t kPairRandomSize = 16;

// One seeded CTR-DRBG for the process, drawn under its own lock.
class PairRandom {
 public:
  // The contexts are initialised before seeding, so the destructor can free them even when seeding
  // fails. A failure is only remembered in seeded_ and not tried again, which leaves Draw
  // returning empty for the life of the object.
  PairRandom() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    static const unsigned char kPersonal[] = "rux-pair-random";
    // The terminating zero is left out: sizeof is 16 here, so 15 characters are passed.
    seeded_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, kPersonal, sizeof(kPersonal) - 1) == 0;
  }
  ~PairRandom() {
    // The generator goes first because it holds a pointer to entropy_, which it also uses to
    // reseed itself later.
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  // Empty when the generator could not be seeded or drawn.
  std::vector<uint8_t> Draw(size_t n) {
    std::vector<uint8_t> out(n);
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock covers the draw because each one changes the generator's state. mbedtls refuses a
    // request above MBEDTLS_CTR_DRBG_MAX_REQUEST, and that comes out empty too, never as a partly
    // filled buffer.
    if (!seeded_ || mbedtls_ctr_drbg_random(&drbg_, out.data(), out.size()) != 0) return {};
    return out;
  }

 private:
  std::mutex mutex_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool seeded_ = false;
};

int32_t EndpointIdOf(const std::shared_ptr<Endpoint>& ep) { return ep ? ep->endpointId : -1; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Server.

LocalAppServer::LocalAppServer(uint16_t appId, IAppManagerInnerCallback* inner, RemoteAppClientFactory factory,
                               bool heartbeat)
    : inner_(inner), factory_(std::move(factory)) {
  appId_ = appId;
  // A factory passed in replaces the real clients; without one, each peer gets a RemoteAppClient.
  if (!factory_) {
    factory_ = [](uint16_t id, LocalAppServer* parent, const std::shared_ptr<Endpoint>& peer,
                  IAppManagerCallback* cb) -> std::shared_ptr<IRemoteAppClient> {
      return RemoteAppClient::Create(id, parent, peer, cb);
    };
  }
  if (heartbeat) CoapGovernor::GetInstance().StartHeartbeatMonitoring();
}

LocalAppServer::~LocalAppServer() = default;

// The callback is stored and the list copied under one lock, but the clients are told after it is
// released, so a client may call back into this server. The copied references keep a client alive
// if it leaves the list meanwhile.
void LocalAppServer::setCallback(IAppManagerCallback* cb) {
  std::vector<std::shared_ptr<IRemoteAppClient>> copy;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    callback_ = cb;
    copy.assign(clients_.begin(), clients_.end());
  }
  for (auto& client : copy) client->setAppCallback(cb);
}

void LocalAppServer::Report(int code) {
  if (callback_ == nullptr) {
    RUX_LOGD(kLocalAppServerTag, "advertisingResult, callback is null.");
    return;
  }
  try {
    callback_->onAdvertisingResult(appId_, code);
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppServerTag, "Exception %s", e.what());
  }
}

void LocalAppServer::ReportConnectionResult(uint32_t endpointId, int result) {
  if (callback_ == nullptr) return;
  try {
    callback_->onConnectionResult(appId_, static_cast<int>(endpointId), nullptr, result);
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppServerTag, "Exception %s", e.what());
  }
}

void LocalAppServer::startAdvertising(const std::vector<uint8_t>& data, uint32_t discType, uint32_t commType,
                                      const std::string& privateData, uint16_t securityType) {
  RUX_LOGI(kLocalAppServerTag, "startAdvertising. appId %d discType %u commType %u", appId_, discType, commType);
  // Tests whether a start was reported, not whether one was requested: a second start that arrives
  // before the first result goes through and replaces the request.
  if (startedReported_.load()) {
    Report(kAlreadyStarted);
    return;
  }
  // Checked before any state changes, so a refused start leaves the earlier settings and clients
  // as they were.
  if (!GetAppIdentity().checkCerts(securityType)) {
    RUX_LOGE(kLocalAppServerTag, "appId:%d, startAdvertising failed for zebIdentity unavailable", appId_);
    Report(kStartFailed);
    return;
  }
  // A new start begins with no clients. They are dropped from the list without localDisconnect
  // being called.
  clearRemoteAppClients();
  discType_ = discType;
  commSetting_ = commType;
  initSuppSetting(privateData);
  initCurrSetting(privateData);
  advData_ = data;
  // Set before inner_ is told, because a result that arrives while this is false skips the
  // filtering in advertisingResult. The settings above must be complete by then for the same
  // reason: the request may be acted on at once.
  advertising_ = true;
  failedDiscTypes_ = 0;
  inner_->OnAdvertisingRequestUpdated(appId_, kRequestStarted, 0);
  RUX_LOGI(kLocalAppServerTag, "startAdvertising end. appId %d", appId_);
}

// One start can bring a result for each discovery type, and this folds them into one answer. The
// first kStarted is reported and later results are swallowed; a failure is held back until every
// requested type has failed. With discType_ 3, a failure of type 1 gives 1 and waits, and a
// failure of type 2 then gives 3 and reports kStartFailed. When advertising is off, results pass
// through unfiltered.
void LocalAppServer::advertisingResult(int discType, int result) {
  RUX_LOGI(kLocalAppServerTag, "advertisingResult, discType %d result %d", discType, result);
  if (!advertising_.load()) {
    Report(result);
    return;
  }
  if (startedReported_.load()) {
    RUX_LOGI(kLocalAppServerTag, "result = %d, no need callback!", result);
    return;
  }
  if (result == kStarted) {
    startedReported_ = true;
    Report(kStarted);
    return;
  }
  if (result == kStartFailed || result == -4) {
    // fetch_or returns the value from before the call, so the new bit is added again to get the
    // current set.
    const uint32_t failed =
        failedDiscTypes_.fetch_or(static_cast<uint32_t>(discType)) | static_cast<uint32_t>(discType);
    // This is an exact comparison, so discType may carry only bits that are part of discType_.
    if (failed != discType_) {
      RUX_LOGE(kLocalAppServerTag, "discTypesOfStartAdvertisingError: %d", static_cast<int>(failed));
      return;
    }
    Report(kStartFailed);
    return;
  }
  Report(result);
}

void LocalAppServer::stopAdvertising() {
  RUX_LOGI(kLocalAppServerTag, "%s: appId %d", "stopAdvertising", appId_);
  if (!advertising_.load()) {
    Report(kNotAdvertising);
    return;
  }
  // Both flags are cleared before inner_ is told, and clearing startedReported_ is what lets the
  // next startAdvertising through. The remote clients stay in the list, so connected peers can
  // still be served after advertising stops.
  advertising_ = false;
  startedReported_ = false;
  inner_->OnAdvertisingRequestUpdated(appId_, kRequestStopped, 0);
  Report(kStopped);
}

// Does not ask whether advertising is running: it turns it on in either case. startedReported_
// stays as it is, so an app that has already heard kStarted does not hear it again for an update.
void LocalAppServer::updateAdvertising(const std::vector<uint8_t>& data, bool replaceData, uint32_t discTypeMask,
                                       uint32_t advMode, uint32_t value) {
  RUX_LOGI(kLocalAppServerTag, "%s: appId %d discType %d advMode %d", "updateAdvertising", appId_,
           static_cast<int>(discTypeMask), static_cast<int>(advMode));
  advertising_ = true;
  failedDiscTypes_ = 0;
  std::map<uint32_t, uint32_t> modes = advModeByDiscType_;
  for (int bit : AppDiscType::appDiscTypeList)
    if ((discTypeMask & static_cast<uint32_t>(bit)) == static_cast<uint32_t>(bit)) modes[bit] = advMode;
  advModeByDiscType_.swap(modes);
  // Empty data with replaceData set clears the advertised data; without the flag, data is ignored.
  if (replaceData) advData_ = data;
  inner_->OnAdvertisingRequestUpdated(appId_, kRequestUpdated, value);
  RUX_LOGI(kLocalAppServerTag, "updateAdvertising end. appId %d", appId_);
}

// Clients without a peer are skipped. The returned reference keeps the client alive after the lock
// is released, so callers can use it unlocked even if it is removed from the list.
std::shared_ptr<IRemoteAppClient> LocalAppServer::FindByEndpointId(uint32_t endpointId) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto& client : clients_) {
    auto ep = client->peer();
    if (ep && static_cast<uint32_t>(ep->endpointId) == endpointId) return client;
  }
  RUX_LOGD(kLocalAppServerTag, "server:%d, cannot find remote app client by endpoint:%d", appId_,
           static_cast<int>(endpointId));
  return nullptr;
}

void LocalAppServer::acceptConnection(uint32_t endpointId, bool trusted) {
  if (auto client = FindByEndpointId(endpointId)) return client->acceptConnection(trusted);
  ReportConnectionResult(endpointId, kNoClient);
}

void LocalAppServer::rejectConnection(uint32_t endpointId) {
  if (auto client = FindByEndpointId(endpointId)) return client->rejectConnection();
  ReportConnectionResult(endpointId, kNoClient);
}

void LocalAppServer::disconnectFromEndPoint(uint32_t endpointId) {
  if (auto client = FindByEndpointId(endpointId)) return client->disconnect();
  ReportConnectionResult(endpointId, kNoClient);
}

// The level is only logged: the client is disconnected as a whole.
void LocalAppServer::disconnectFromEndPoint(uint32_t endpointId, uint32_t connLevel) {
  RUX_LOGI(kLocalAppServerTag, "server:%d, disconnect %d level %d", appId_, static_cast<int>(endpointId),
           static_cast<int>(connLevel));
  disconnectFromEndPoint(endpointId);
}

void LocalAppServer::sendPayload(uint32_t endpointId, const std::vector<uint8_t>& payload) {
  if (auto client = FindByEndpointId(endpointId)) return client->sendPayload(payload);
  // A missing client is reported as a payload result, not a connection result, so the app can tie
  // it to its send.
  if (callback_ == nullptr) return;
  try {
    callback_->onPayloadSentResult(appId_, static_cast<int>(endpointId), kNoClient);
  } catch (const std::exception& e) {
    RUX_LOGE(kLocalAppServerTag, "Exception %s", e.what());
  }
}

int LocalAppServer::sendRmiMessage(uint32_t endpointId, uint32_t discType, const std::vector<uint8_t>& message) {
  auto client = FindByEndpointId(endpointId);
  if (!client) {
    RUX_LOGW(kLocalAppServerTag, "server:%d, ignore sendRmiMessage invalid endpoint:%d", appId_,
             static_cast<int>(endpointId));
    // The caller gets this failure as the return value; the app's callback is not used.
    return -1;
  }
  RUX_LOGI(kLocalAppServerTag, "server:%d: sendRmiMessage on ep:%d, data len:%d ", appId_, static_cast<int>(endpointId),
           static_cast<int>(message.size()));
  return client->sendRmiMessage(discType, message);
}

void LocalAppServer::disconnectAllEndPointSync() {
  RUX_LOGI(kLocalAppServerTag, "%s, appId %d", "disconnectAllEndPointSync", appId_);
  std::list<std::shared_ptr<IRemoteAppClient>> gone;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // The list is already empty when the clients disconnect, so a lookup made meanwhile no longer
    // finds them, and localDisconnect runs without the lock.
    gone.swap(clients_);
  }
  for (auto& client : gone) client->localDisconnect();
}

void LocalAppServer::clearRemoteAppClients() {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first and the clients' destructors run without it.
  std::list<std::shared_ptr<IRemoteAppClient>> gone;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  gone.swap(clients_);
}

void LocalAppServer::onAccountChanged() {
  std::vector<std::shared_ptr<IRemoteAppClient>> copy;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    copy.assign(clients_.begin(), clients_.end());
  }
  for (auto& client : copy) client->clearAccountTrust();
}

std::shared_ptr<AppBase> LocalAppServer::getRemoteAppClient(const std::shared_ptr<Endpoint>& peer) {
  if (!peer) return nullptr;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto& client : clients_) {
    auto ep = client->peer();
    // Matches by isSameEndpoint and not by endpoint id, so a different Endpoint object for the
    // same peer still finds its client.
    if (ep && ep->isSameEndpoint(peer)) return client->appBase();
  }
  return nullptr;
}

void LocalAppServer::addRemoteAppClient(const std::shared_ptr<Endpoint>& peer) { AddRemoteAppClient(peer); }

// Adds a client at the end of the list, which keeps it ordered from oldest to newest. When the
// list is full, the oldest idle client makes room: with A busy, B idle and C idle, B goes. When
// none is idle, the new client is refused and null returned. The list is not searched for the same
// peer here, and lookups return the first match.
std::shared_ptr<IRemoteAppClient> LocalAppServer::AddRemoteAppClient(const std::shared_ptr<Endpoint>& peer) {
  if (!peer) return nullptr;
  RUX_LOGI(kLocalAppServerTag, "addRemoteAppClient, name = %s", peer->name.c_str());
  // Made before the lock is taken, so the factory is free to call into this server.
  auto client = factory_(appId_, this, peer, callback_);
  if (!client) return nullptr;
  std::shared_ptr<IRemoteAppClient> evicted;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    if (clients_.size() >= kMaxRemoteClients) {
      auto it = clients_.begin();
      while (it != clients_.end() && !(*it)->isIdle()) ++it;
      if (it == clients_.end()) {
        RUX_LOGW(kLocalAppServerTag, "server:%d, %d remote clients and none idle, refuse %s", appId_,
                 static_cast<int>(clients_.size()), peer->name.c_str());
        return nullptr;
      }
      // This reference outlives the erase, so the client is not destroyed under the lock and can
      // still be named in the log below.
      evicted = *it;
      clients_.erase(it);
    }
    clients_.push_back(client);
  }
  if (evicted) {
    RUX_LOGW(kLocalAppServerTag, "server:%d, remote client list full, dropped idle endpoint %d", appId_,
             EndpointIdOf(evicted->peer()));
  }
  return client;
}

std::shared_ptr<Endpoint> LocalAppServer::findConnectedEndpoint(const std::shared_ptr<Endpoint>& peer) {
  if (!peer) {
    RUX_LOGE(kLocalAppServerTag, "ep is nullptr!");
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(clients_mutex_);
  for (auto& client : clients_) {
    auto ep = client->peer();
    // Returns the endpoint the client holds, not the caller's object, so the caller sees the
    // connected peer's own record.
    if (ep && peer->isSameEndpoint(ep)) return ep;
  }
  return nullptr;
}

std::vector<uint8_t> LocalAppServer::getPairRandom() {
  // Created and seeded on the first call, which C++ makes thread-safe for a static local. Callers
  // must check for an empty result, which means that no random bytes could be drawn.
  static PairRandom generator;
  return generator.Draw(kPairRandomSize);
}

size_t LocalAppServer::RemoteClientCount() {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  return clients_.size();
}

}  // namespace rux
