/*
 * Records which clients subscribe to which events and routes subscriptions, events, results and
 * responses between local callbacks and remote peers. A subject stands for one pair of service id
 * and event id; an observer stands for one client id and is shared by the subjects it is attached
 * to. When the service is hosted here its server callback is called directly, otherwise a command
 * goes to the peer that hosts it. The public entry points hold one recursive mutex, also while
 * callbacks run, so a callback may call back in on the same thread while other threads wait. The
 * process and find helpers rely on that lock being held.
 */
#include "rmi_framework/event_station.h"

#include <algorithm>

#include "base/log/rux_log.h"
#include "rmi_framework/rmi_types.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace rux {
namespace event {

namespace {

constexpr const char* kEventStationTag = "SMGR_EventStation";

// Takes the station prefix off an id: "ab12:client7" gives "client7". The cut is at the first
// colon, and an id without one comes back unchanged.
std::string AfterColon(const std::string& id) {
  const size_t p = id.find(':');
  return p == std::string::npos ? id : id.substr(p + 1);
}

// A host device that answers no subscription itself: major below 2 and minor below 4 (a 0.5
// peer is not old, a 1.4 one is not either).
bool IsOldPeer(uint32_t version) { return (version >> 16) < 2 && (version & 0xFFFFu) < 4; }

}  // namespace

// The subscription is stored before the server is told, because the server may answer from inside
// onSubscribeEventStatus. That answer re-enters subscribeEventResult, which must find the observer
// attached to be able to undo a refusal. This nesting is also why the mutex has to be recursive.
int EventStation::subscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kEventStationTag, "subscribe: clientId=%s, event=%d", id.c_str(), event.eid());
  if (std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, event.serviceid())) {
    const int res = processLocalSubscribe(id, event);
    RUX_LOGD(kEventStationTag, "processLocalSubscribe with res=%d", res);
    if (res == kDone) {
      RUXServiceProto::RUXEvent copy(event);
      copy.set_serviceid(manager_->getServiceUuidByServiceId(event.serviceid()));
      // onSetEventCallback sees the client id the event came with; the subscriber's id is put in
      // only afterwards, for onSubscribeEventStatus. Swapping these steps would change what the
      // first callback receives.
      std::shared_ptr<IRUXServer> server = service->serverCallback();
      if (server) server->onSetEventCallback(copy);
      copy.set_clientid(id);
      // An older server app is answered for here: subscribeEventResult comes back in on this thread.
      if (server) server->onSubscribeEventStatus(copy);
      RUX_LOGD(kEventStationTag, "call service subscribeEventStatus to subscribe with res=%d", res);
    }
    // This is the result of storing the subscription. It stays kDone even when the server refused
    // during the callback and the subscription has already been undone.
    return res;
  }
  const int res = processRemoteSubscribe(id, event);
  RUX_LOGD(kEventStationTag, "processRemoteSubscribe with res=%d", res);
  processResponseSubscribeError(id, event, res);
  return res;
}

// Unlike subscribe, the hosted service is told whatever the local result was, so its server can
// hear of an unsubscribe for a client that had no observer. The detach comes first, so the station
// has dropped the pair by the time the server is called.
int EventStation::unsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, event.serviceid())) {
    const int res = processLocalUnsubscribe(id, event);
    RUX_LOGD(kEventStationTag, "processLocalUnsubscribe with res=%d", res);
    RUXServiceProto::RUXEvent copy(event);
    copy.set_clientid(id);
    copy.set_serviceid(manager_->getServiceUuidByServiceId(event.serviceid()));
    if (std::shared_ptr<IRUXServer> server = service->serverCallback()) server->onSubscribeEventStatus(copy);
    RUX_LOGD(kEventStationTag, "call service onSubscribeEventStatus to unsubscribe ");
    return res;
  }
  const int res = processRemoteUnsubscribe(id, event);
  RUX_LOGD(kEventStationTag, "processRemoteUnsubscribe with res=%d", res);
  processResponseSubscribeError(id, event, res);
  return res;
}

// The subject is looked up or made last, so a client that is not connected, or for which no
// observer can be made, leaves no new subject behind. A client's first subscription creates its
// observer and later ones reuse it.
int EventStation::processLocalSubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kEventStationTag, "processLocalSubscribe: clientId=%s, event=%d", id.c_str(), event.eid());
  if (!checkClientConnected(id, event.serviceid())) return kNotConnected;
  std::shared_ptr<EventObserver> observer = getObserverById(id);
  if (!observer) observer = createObserver(id, event.serviceid());
  if (!observer) return kObserverRefused;
  findOrCreateSubject(event.serviceid(), event.eid(), true)->attach(observer);
  return kDone;
}

// Only a client registered on this device can fail this check, by not being connected to the
// service it wants events from.
bool EventStation::checkClientConnected(const std::string& id, const std::string& serviceId) {
  std::shared_ptr<RUXClientAgent> client = getClientById(manager_, id);
  if (!client) return true;  // a peer's subscriber needs no local connection
  return client->isConnectedToLocalService(serviceId);
}

// Client "client7" on an endpoint with hash "ab12" becomes "ab12:client7", so equal client ids on
// two devices stay distinct at the hosting side. AfterColon removes such a prefix before something
// is sent back to a remote client.
std::string EventStation::stationIdOf(const std::shared_ptr<RUXClientAgent>& client, const std::string& id) {
  return client->localEndpoint().id_hash + ":" + id;
}

// kDone means that the command was sent and the observer attached, not that the peer accepted. A
// negative result that later reaches subscribeEventResult detaches the observer again.
int EventStation::processRemoteSubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kEventStationTag, "processRemoteSubscribe: clientId=%s, event=%d", id.c_str(), event.eid());
  // Only a local client makes a subject here: a peer's subscription to a service this device does
  // not host must not grow the station. The subject then stays when the checks below fail.
  std::shared_ptr<RUXClientAgent> client = getClientById(manager_, id);
  if (!client) return kNotLocalClient;
  std::shared_ptr<EventSubject> subject = findOrCreateSubject(event.serviceid(), event.eid(), false);
  std::shared_ptr<RemoteServiceAgent> service = getRemoteService(client, event.serviceid());
  if (!service) return kUnknownRemoteService;
  // Sending comes before attaching, so a failed send returns kNotSent without a local subscription
  // that the peer knows nothing about.
  if (!sendCommandToRemote(manager_, rmi::EVENT_SUBSCRIBE, service->selectConnInfo(), service->getInfo(),
                           stationIdOf(client, id), event))
    return kNotSent;
  std::shared_ptr<EventObserver> observer = getObserverById(id);
  if (!observer) observer = createObserver(id, event.serviceid());
  if (!observer) return kObserverRefused;
  subject->attach(observer);
  return kDone;
}

// Also serves as the rollback in subscribeEventResult. It undoes one pair only: the observer stays
// in observers_ for the client's other events, and the subject stays in subjects_ even if nobody
// is left on it.
int EventStation::processLocalUnsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kEventStationTag, "processLocalUnsubscribe: clientId=%s, event=%d", id.c_str(), event.eid());
  std::shared_ptr<EventObserver> observer = getObserverById(id);
  if (!observer) {
    RUX_LOGE(kEventStationTag, "Observer for %s not exists", id.c_str());
    return kNoObserver;
  }
  std::shared_ptr<EventSubject> subject = findSubject(event.serviceid(), event.eid());
  if (!subject) return kNoSubject;
  subject->detach(observer);
  return kDone;
}

// The subject is looked up before the observer, the reverse of processLocalUnsubscribe, so when
// both are missing this returns kNoSubject and the local form returns kNoObserver.
int EventStation::processRemoteUnsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kEventStationTag, "processRemoteUnsubscribe: clientId=%s, event=%d", id.c_str(), event.eid());
  std::shared_ptr<EventSubject> subject = findSubject(event.serviceid(), event.eid());
  if (!subject) {
    RUX_LOGI(kEventStationTag, "Event %d not exists", event.eid());
    return kNoSubject;
  }
  std::shared_ptr<EventObserver> observer = getObserverById(id);
  if (!observer) {
    RUX_LOGE(kEventStationTag, "Observer for %s not exists", id.c_str());
    return kNoObserver;
  }
  // This side stops delivering before the peer is told.
  subject->detach(observer);
  // From here on a failure code concerns only telling the peer. The observer is already detached,
  // so local delivery has ended even when this returns kNotLocalClient, kUnknownRemoteService or
  // kNotSent.
  std::shared_ptr<RUXClientAgent> client = getClientById(manager_, id);
  if (!client) return kNotLocalClient;
  std::shared_ptr<RemoteServiceAgent> service = getRemoteService(client, event.serviceid());
  if (!service) return kUnknownRemoteService;
  return sendCommandToRemote(manager_, rmi::EVENT_UNSUBSCRIBE, service->selectConnInfo(), service->getInfo(),
                             stationIdOf(client, id), event)
             ? kDone
             : kNotSent;
}

// Gives the client a result when none will come from the peer. Both subscribe and unsubscribe use
// it for services not hosted here. If the client or its remote service cannot be found, no
// callback is made and the caller has just the return code.
void EventStation::processResponseSubscribeError(const std::string& id, const RUXServiceProto::RUXEvent& event,
                                                 int code) {
  RUX_LOGD(kEventStationTag, "processResponseSubscribeError clientId=%s, event=%d,code=%d", id.c_str(), event.eid(),
           code);
  std::shared_ptr<RUXClientAgent> client = manager_->findClientAgent(id);
  if (!client) return;
  std::shared_ptr<RemoteServiceAgent> service = client->findRemoteService(event.serviceid());
  if (!service) return;
  // The version holds the major number in the high 16 bits and the minor in the low 16: 0x00010003
  // is 1.3, which counts as old, so a code of 0 is reported here at once. For 0x00020000 a 0 is
  // left to the peer.
  const bool old = IsOldPeer(static_cast<uint32_t>(service->getInfo().quv_version));
  if (!(code < 0 || (code == 0 && old))) return;  // the peer answers with SUBSCRIB_EVENT_RESULT
  RUXServiceProto::RUXEventResult result;
  result.set_clientid(event.clientid());
  result.set_serviceid(event.serviceid());
  result.set_code(code);
  result.set_eid(event.eid());
  if (std::shared_ptr<IRUXClient> cb = client->getCallback()) cb->onSubscribeEventResult(result);
}

// The lookup uses the eid inside the event; eventId serves only the log lines. A subject must
// exist even for an event addressed to one client, so with no subject nothing is sent. kDone does
// not promise delivery, since notifyEventP2P only logs its failures.
int EventStation::publish(int eventId, const RUXServiceProto::RUXEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kEventStationTag, "publish: eid=%d", eventId);
  std::shared_ptr<EventSubject> subject = findSubject(event.serviceid(), event.eid());
  if (!subject) {
    RUX_LOGE(kEventStationTag, "Event %d not found", eventId);
    return kNoSubject;
  }
  // A client id in the event selects that one receiver and bypasses the subject's observers. An
  // empty one means everyone attached to the subject.
  if (!event.clientid().empty())
    notifyEventP2P(event);
  else
    subject->notify(event);
  return kDone;
}

void EventStation::notifyEventP2P(const RUXServiceProto::RUXEvent& event) {
  const std::string& target = event.clientid();
  RUX_LOGD(kEventStationTag, "notifyEventP2P: serviceId=%s clientId=%s", event.serviceid().c_str(), target.c_str());
  // A local client takes precedence over a remote one with the same id. If it has no callback set
  // the event ends here, without a log line and without trying the remote path.
  if (std::shared_ptr<RUXClientAgent> client = getClientById(manager_, target)) {
    if (std::shared_ptr<IRUXClient> cb = client->getCallback()) cb->onEvent(event);
    return;
  }
  std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, event.serviceid());
  if (!service) {
    RUX_LOGE(kEventStationTag, "notifyEventP2P service not found serviceId=%s", event.serviceid().c_str());
    return;
  }
  // The lookup needs the full target, prefix included; the prefix is removed only later, in the
  // copy that is sent.
  std::shared_ptr<RemoteClient> remote = getRemoteClientById(service, target);
  if (!remote) {
    RUX_LOGE(kEventStationTag, "notifyEventP2P remote client not found clientId=%s", target.c_str());
    return;
  }
  RUXServiceProto::RUXEvent copy(event);
  if (target.find(':') != std::string::npos) {
    // Both id fields must carry the same bare id: for target "ab12:client7" the peer gets
    // "client7" in each, which is the id its own client goes by. The caller's event stays
    // unchanged.
    const std::string pure = AfterColon(target);
    copy.set_clientid(pure);
    copy.set_clientidforencrypt(pure);
    RUX_LOGI(kEventStationTag, "notifyEventP2P remote clientId=%s", pure.c_str());
  }
  if (!sendCommandToRemote(manager_, rmi::EVENT_NOTIFY, remote->getCurrentLevelInfo(), remote->getInfo(),
                           std::string(), copy))
    RUX_LOGE(kEventStationTag, "Network Error");
}

// Passes a service's answer on to the subscriber, then takes the subscription back if the answer
// was negative. It may run nested inside subscribe, on the same thread and under the same lock.
void EventStation::subscribeEventResult(const RUXServiceProto::RUXEventResult& result) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string& target = result.clientid();
  RUX_LOGD(kEventStationTag, "subscribeEventResult: serviceId=%s clientId=%s", result.serviceid().c_str(),
           target.c_str());
  if (std::shared_ptr<RUXClientAgent> client = getClientById(manager_, target)) {
    if (std::shared_ptr<IRUXClient> cb = client->getCallback()) cb->onSubscribeEventResult(result);
  } else {
    std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, result.serviceid());
    if (!service) {
      RUX_LOGE(kEventStationTag, "subscribeEventResult service not found serviceId=%s", result.serviceid().c_str());
      return;
    }
    std::shared_ptr<RemoteClient> remote = getRemoteClientById(service, target);
    if (!remote) {
      RUX_LOGE(kEventStationTag, "subscribeEventResult remote client not found clientId=%s", target.c_str());
      return;
    }
    RUXServiceProto::RUXEventResult copy(result);
    if (target.find(':') != std::string::npos) {
      copy.set_clientid(AfterColon(target));
      RUX_LOGI(kEventStationTag, "subscribeEventResult remote clientId=%s", copy.clientid().c_str());
    }
    // A failed send is only logged, so the rollback below still runs for a negative code.
    if (!sendSubResultToRemote(manager_, rmi::SUBSCRIB_EVENT_RESULT, remote->getCurrentLevelInfo(), remote->getInfo(),
                               copy))
      RUX_LOGE(kEventStationTag, "sendSubResultToRemote failed clientId=%s", target.c_str());
  }
  if (result.code() < 0) {
    RUX_LOGD(kEventStationTag, "subscribeEventResult subscirbe failed: code=%d serviceId=%s clientId=%s", result.code(),
             result.serviceid().c_str(), target.c_str());
    RUXServiceProto::RUXEvent undo;
    undo.set_serviceid(result.serviceid());
    undo.set_eid(result.eid());
    // The rollback uses the unstripped target, because observers_ is keyed by the full id:
    // "ab12:client7" would not be found as "client7". The return code is ignored, as a result may
    // arrive for a pair that was never stored or is already gone.
    processLocalUnsubscribe(target, undo);
  }
}

// Carries a subscriber's response towards the service that published the event. If the service is
// hosted here its server gets it, with the service id replaced by the manager's uuid for it.
// Otherwise the responding client must be local, and the response goes to the peer through that
// client's remote service.
void EventStation::notifyEventResponse(const RUXServiceProto::RUXEventResponse& response) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kEventStationTag, "notifyEventResponse: serviceId=%s clientId=%s", response.serviceid().c_str(),
           response.clientid().c_str());
  if (std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, response.serviceid())) {
    RUXServiceProto::RUXEventResponse copy(response);
    copy.set_serviceid(manager_->getServiceUuidByServiceId(response.serviceid()));
    if (std::shared_ptr<IRUXServer> server = service->serverCallback()) server->onNotifyEventResponse(copy);
    RUX_LOGI(kEventStationTag, "notifyEventResponse to local service serviceId=%s clientId=%s",
             copy.serviceid().c_str(), response.clientid().c_str());
    return;
  }
  std::shared_ptr<RUXClientAgent> client = getClientById(manager_, response.clientid());
  if (!client) {
    RUX_LOGE(kEventStationTag, "notifyEventResponse client not found serviceId=%s clientId=%s",
             response.serviceid().c_str(), response.clientid().c_str());
    return;
  }
  std::shared_ptr<RemoteServiceAgent> service = getRemoteService(client, response.serviceid());
  if (!service) {
    RUX_LOGE(kEventStationTag, "notifyEventResponse remote service not found serviceId=%s clientId=%s",
             response.serviceid().c_str(), response.clientid().c_str());
    return;
  }
  RUXServiceProto::RUXEventResponse copy(response);
  // The id must have the same form that processRemoteSubscribe sent with EVENT_SUBSCRIBE, since
  // that is the id by which the peer was told of this subscriber.
  copy.set_clientid(stationIdOf(client, response.clientid()));
  if (!sendEventResponseToRemote(manager_, rmi::NOTIFY_EVENT_RESPONSE, service->selectConnInfo(), service->getInfo(),
                                 copy))
    RUX_LOGE(kEventStationTag, "sendEventResponseToRemote failed serviceId=%s", response.serviceid().c_str());
}

// Drops the service's subjects for all event ids at once. Observers stay, because their clients
// may be subscribed to other services, and kDone is returned even when nothing matched.
int EventStation::handleRemoteServiceRemoved(const std::string& serviceId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kEventStationTag, "handleRemoteServiceRemoved: serviceId=%s", serviceId.c_str());
  subjects_.erase(std::remove_if(subjects_.begin(), subjects_.end(),
                                 [&](const std::shared_ptr<EventSubject>& s) { return s->serviceId == serviceId; }),
                  subjects_.end());
  return kDone;
}

// Moves subscriptions to a new service id while keeping one subject per pair. With subjects (A,1),
// (A,2) and (B,2), renaming A to B turns (A,1) into (B,1) in the same slot, hands the subscribers
// of (A,2) to (B,2) and then erases (A,2). The log then counts two moved.
void EventStation::renameService(const std::string& oldId, const std::string& newId) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int moved = 0;
  std::vector<std::shared_ptr<EventSubject>> merged;
  // s is a reference, so assigning to it replaces the list slot itself. Nothing may be added or
  // erased inside this loop, as that could invalidate the iteration; merged subjects are therefore
  // collected and erased afterwards.
  for (auto& s : subjects_) {
    if (s->serviceId != oldId) continue;
    ++moved;
    // A subject's pair is fixed: a subject of the new id takes the subscribers over, in the old
    // one's place, or the one that is there already does.
    if (std::shared_ptr<EventSubject> there = findSubject(newId, s->eid)) {
      s->handOver(*there);
      merged.push_back(s);
      continue;
    }
    auto next = std::make_shared<EventSubject>(newId, s->eid);
    s->handOver(*next);
    s = next;
  }
  // Each collected subject came from subjects_ and is still there, so find cannot return end(),
  // which erase would not accept.
  for (const auto& m : merged) subjects_.erase(std::find(subjects_.begin(), subjects_.end(), m));
  if (moved > 0) RUX_LOGI(kEventStationTag, "%d event subjects of %s moved to %s", moved, oldId.c_str(), newId.c_str());
}

// Forgets a client and its subscriptions to all services. An id without an observer gives
// kNotLocalClient, which also covers a registered client that never subscribed.
int EventStation::handleClientUnregister(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  RUX_LOGD(kEventStationTag, "handleClientUnregister: clientId=%s", id.c_str());
  auto it = observers_.find(id);
  if (it == observers_.end()) {
    RUX_LOGI(kEventStationTag, "client %s not registered before", id.c_str());
    return kNotLocalClient;
  }
  // The map's reference must go before the sweep below: an observer that the map still holds has
  // not expired, so the subjects would keep it.
  observers_.erase(it);
  // The predicate does work as well as deciding: it makes each subject drop its expired observers,
  // and a true result removes the subject from the list. A later subscription to that pair makes a
  // new subject.
  subjects_.erase(std::remove_if(subjects_.begin(), subjects_.end(),
                                 [](const std::shared_ptr<EventSubject>& s) { return s->removeExpiredObservers(); }),
                  subjects_.end());
  return kDone;
}

// Chooses how events will reach this id. A registered client gets a LocalObserver; any other id is
// taken for a peer's subscriber and gets a RemoteObserver, but only if the service is hosted here.
// Otherwise the result is null, which callers report as kObserverRefused.
std::shared_ptr<EventObserver> EventStation::createObserver(const std::string& id, const std::string& serviceId) {
  RUX_LOGD(kEventStationTag, "createObserver: client=%s, serviceId=%s", id.c_str(), serviceId.c_str());
  std::shared_ptr<EventObserver> observer;
  if (std::shared_ptr<RUXClientAgent> client = getClientById(manager_, id))
    observer = std::make_shared<LocalObserver>(id, client);
  else if (getServiceById(manager_, serviceId))
    observer = std::make_shared<RemoteObserver>(id, manager_);
  else
    return nullptr;
  // emplace never replaces an existing entry, so a second observer for the same id is refused.
  // Callers try getObserverById first, under the same lock.
  if (!observers_.emplace(id, observer).second) {
    RUX_LOGE(kEventStationTag, "Fail to create new observer for client %s", id.c_str());
    return nullptr;
  }
  return observer;
}

std::shared_ptr<EventObserver> EventStation::getObserverById(const std::string& id) {
  RUX_LOGD(kEventStationTag, "getObserverById: clientId=%s", id.c_str());
  auto it = observers_.find(id);
  return it == observers_.end() ? nullptr : it->second;
}

// The first match is enough, because findOrCreateSubject adds a pair only when it is absent and
// renameService merges pairs that would become equal.
std::shared_ptr<EventSubject> EventStation::findSubject(const std::string& serviceId, int32_t eid) {
  for (const auto& s : subjects_)
    if (s->eid == eid && s->serviceId == serviceId) return s;
  return nullptr;
}

// The pointer is returned by value, so the caller's subject stays valid even if it is removed from
// the list meanwhile. logMissing only controls the log line; a missing subject is created either
// way.
std::shared_ptr<EventSubject> EventStation::findOrCreateSubject(const std::string& serviceId, int32_t eid,
                                                                bool logMissing) {
  if (std::shared_ptr<EventSubject> s = findSubject(serviceId, eid)) return s;
  if (logMissing) RUX_LOGI(kEventStationTag, "Event %s:%d does not exist", serviceId.c_str(), eid);
  subjects_.push_back(std::make_shared<EventSubject>(serviceId, eid));
  return subjects_.back();
}

// One entry per subject, in list order: event 7 of service "svc" with a size of 2 reads "svc/7:2".
std::vector<std::string> EventStation::subjectsText() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& s : subjects_) out.push_back(s->serviceId + "/" + std::to_string(s->eid) + ":" + std::to_string(s->size()));
  return out;
}

// Counts client ids, not subscriptions: a client attached to three events counts once, and it
// still counts after unsubscribing from all of them, until handleClientUnregister.
size_t EventStation::observerCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return observers_.size();
}

}  // namespace event
}  // namespace rux
