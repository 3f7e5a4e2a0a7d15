/*
 * Carries a published event from a subject to its subscribers and packs event messages for peer
 * devices. A subject's notify copies its list, then calls each live observer: a local one passes
 * the event to the client's callback, a remote one looks up the service agent, then the
 * subscriber's connection, and sends through the manager's RMI controller. The observers of one
 * pass share a list of devices already reached, so their order decides which subscriber's id goes
 * out with the event. The lookups and send helpers accept a null manager and report it as a miss
 * or a failed send.
 */
#include "rmi_framework/event_subject.h"

#include <algorithm>

#include "base/log/rux_log.h"
#include "rmi_framework/rmi_types.h"
#include "service_manager/byo_service_agent.h"
#include "service_manager/client_agent.h"
#include "service_manager/service_manager.h"

namespace rux {
namespace event {

namespace {
constexpr const char* kCommonTag = "SMGR_EventCommon";
constexpr const char* kSubjectTag = "SMGR_EventSubject";
constexpr const char* kObserverRemoteTag = "SMGR_RemoteObserver";
constexpr const char* kNullServiceId = "00000000-0000-0000-0000-000000000000";

// Common end of the three send functions below. The controller answers with a negative number on
// failure, so 0 already counts as taken; true does not mean that the peer has received the
// message.
bool SendEvent(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link, const AgentEndpointInfo& peer,
               const std::string& payload) {
  if (manager == nullptr) return false;
  return manager->rmi().send(link, peer, cmd, payload) >= 0;
}

std::string EndpointText(const AgentEndpointInfo& peer) { return std::to_string(peer.app_endpoint_id); }
}  // namespace

// A null manager is handled like an unknown id. A miss is logged at info level only, because a
// service may well be hosted on a peer device.
std::shared_ptr<ByoServiceAgent> getServiceById(ServiceManagerV2* manager, const std::string& serviceId) {
  RUX_LOGD(kCommonTag, "getServiceById: serviceId=%s", serviceId.c_str());
  std::shared_ptr<ByoServiceAgent> agent = manager ? manager->findServiceAgent(serviceId) : nullptr;
  if (!agent) RUX_LOGI(kCommonTag, "Service %s not registed locally", serviceId.c_str());
  return agent;
}

std::shared_ptr<RUXClientAgent> getClientById(ServiceManagerV2* manager, const std::string& clientId) {
  RUX_LOGD(kCommonTag, "getClientById: clientId=%s", clientId.c_str());
  std::shared_ptr<RUXClientAgent> agent = manager ? manager->findClientAgent(clientId) : nullptr;
  if (!agent) RUX_LOGI(kCommonTag, "Client %s is not registed locally", clientId.c_str());
  return agent;
}

std::shared_ptr<RemoteClient> getRemoteClientById(const std::shared_ptr<ByoServiceAgent>& service,
                                                  const std::string& clientId) {
  RUX_LOGD(kCommonTag, "getRemoteClientById: clientId=%s", clientId.c_str());
  std::shared_ptr<RemoteClient> client = service ? service->findRemoteClient(clientId) : nullptr;
  if (!client) RUX_LOGI(kCommonTag, "Client %s is not connected", clientId.c_str());
  return client;
}

std::shared_ptr<RemoteServiceAgent> getRemoteService(const std::shared_ptr<RUXClientAgent>& client,
                                                     const std::string& serviceId) {
  // Must come before the log line, which reads the client's id.
  if (!client) return nullptr;
  RUX_LOGD(kCommonTag, "getRemoteService: client=%s, serviceId=%s", client->clientId().c_str(), serviceId.c_str());
  std::shared_ptr<RemoteServiceAgent> service = client->findRemoteService(serviceId);
  if (!service) RUX_LOGE(kCommonTag, "Service %s not found", serviceId.c_str());
  return service;
}

// The prefix goes in front of the serialized event with no separator or length, so a receiver can
// split the two only by a fixed prefix size, as splitEventPayload does. RemoteObserver sends an
// empty prefix, which leaves the bare event.
bool sendCommandToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link, const AgentEndpointInfo& peer,
                         const std::string& prefix, const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kCommonTag, "sendCommandToRemote: cmd=%d, endpoint=%s", cmd, EndpointText(peer).c_str());
  return SendEvent(manager, cmd, link, peer, prefix + event.SerializeAsString());
}

bool sendSubResultToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link,
                           const AgentEndpointInfo& peer, const RUXServiceProto::RUXEventResult& result) {
  RUX_LOGD(kCommonTag, "sendSubResultToRemote: cmd=%d, endpoint=%s", cmd, EndpointText(peer).c_str());
  return SendEvent(manager, cmd, link, peer, result.SerializeAsString());
}

bool sendEventResponseToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link,
                               const AgentEndpointInfo& peer, const RUXServiceProto::RUXEventResponse& response) {
  RUX_LOGD(kCommonTag, "sendEventResponseToRemote: cmd=%d, endpoint=%s", cmd, EndpointText(peer).c_str());
  return SendEvent(manager, cmd, link, peer, response.SerializeAsString());
}

// Cuts at a fixed offset: a payload of 11 bytes gives two empty parts, one of exactly 12 bytes
// gives its station id and an empty event, and one of 40 bytes gives the id and an event parsed
// from the last 28.
std::pair<std::string, RUXServiceProto::RUXEvent> splitEventPayload(const std::string& payload) {
  std::pair<std::string, RUXServiceProto::RUXEvent> out;
  if (payload.size() < rmi::kStationIdSize) return out;
  out.first = payload.substr(0, rmi::kStationIdSize);
  // A failed parse can leave some fields filled in, so the event is cleared to keep callers from
  // acting on half a message. The station id is kept even then.
  if (!out.second.ParseFromArray(payload.data() + rmi::kStationIdSize,
                                 static_cast<int>(payload.size() - rmi::kStationIdSize)))
    out.second.Clear();
  return out;
}

// ---------------------------------------------------------------------------------------------

EventSubject::EventSubject() : eid(-1), serviceId(kNullServiceId) {}

// The log reads the member serviceId, since the parameter has been moved from by then.
EventSubject::EventSubject(std::string sid, int32_t e) : eid(e), serviceId(std::move(sid)) {
  RUX_LOGD(kSubjectTag, "EventSubject: serviceId=%s, eid=%d", serviceId.c_str(), eid);
}

void EventSubject::attach(const std::shared_ptr<EventObserver>& observer) {
  RUX_LOGD(kSubjectTag, "Attach new observer %s", observer->clientId.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    // Only a live entry with the same id blocks the attach, and it keeps its place in the order.
    // An expired one is passed over, so a client that comes back with a new observer is appended
    // at the end.
    if (e.clientId == observer->clientId && !e.observer.expired()) {
      RUX_LOGD(kSubjectTag, "This client %s has subscribed", observer->clientId.c_str());
      return;
    }
  }
  entries_.push_back(Entry{observer->clientId, observer});
}

void EventSubject::detach(const std::shared_ptr<EventObserver>& observer) {
  RUX_LOGD(kSubjectTag, "Detach observer %s", observer->clientId.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Matches by client id, not by observer object, and sweeps out expired entries on the way.
    // With A, B (expired) and C in the list, detaching C leaves just A.
    if (it->clientId == observer->clientId || it->observer.expired()) {
      RUX_LOGD(kSubjectTag, "detach client %s", it->clientId.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool EventSubject::removeExpiredObservers() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.observer.expired(); }),
                 entries_.end());
  return entries_.empty();
}

// Works on a copy so that the two subjects' mutexes are never held together, which leaves no lock
// order to respect. Subscribers that the target already has live are skipped by its attach, and
// this subject keeps its own entries.
void EventSubject::handOver(EventSubject& to) {
  std::deque<Entry> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = entries_;
  }
  for (const Entry& e : copy) {
    if (auto observer = e.observer.lock()) to.attach(observer);
  }
}

size_t EventSubject::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

void EventSubject::notify(const RUXServiceProto::RUXEvent& event) {
  RUX_LOGD(kSubjectTag, "Notify Event: serviceId=%s, eid=%d", event.serviceid().c_str(), event.eid());
  // Observers run without the mutex, so a callback may attach or detach here without deadlock. The
  // price is that a change made during the pass takes effect with the next event: a subscriber
  // just detached can still get this one if its observer is alive.
  std::deque<Entry> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    copy = entries_;
  }
  NotifiedList notified;
  for (const Entry& e : copy) {
    // The shared pointer keeps the observer alive until its notify returns, even if its owner
    // drops it meanwhile.
    std::shared_ptr<EventObserver> observer = e.observer.lock();
    if (!observer) continue;
    // The event's bytes are the app's data: only their length is logged.
    RUX_LOGD(kSubjectTag, "notify client=%s, event size %d", observer->clientId.c_str(),
             static_cast<int>(event.event().size()));
    observer->notify(event, notified);
  }
}

void LocalObserver::notify(const RUXServiceProto::RUXEvent& event, NotifiedList&) {
  // The agent is held weakly, so a subscription does not keep a departed client alive. A client
  // that is gone or has no callback is passed over silently.
  std::shared_ptr<RUXClientAgent> agent = agent_.lock();
  if (!agent) return;
  if (std::shared_ptr<IRUXClient> cb = agent->getCallback()) cb->onEvent(event);
}

void RemoteObserver::notify(const RUXServiceProto::RUXEvent& event, NotifiedList& notified) {
  std::shared_ptr<ByoServiceAgent> service = getServiceById(manager_, event.serviceid());
  if (!service) {
    RUX_LOGE(kObserverRemoteTag, "Service %s not found", event.serviceid().c_str());
    return;
  }
  std::shared_ptr<RemoteClient> client = getRemoteClientById(service, clientId);
  if (!client) {
    RUX_LOGE(kObserverRemoteTag, "Service %s: Client %s not found", event.serviceid().c_str(), clientId.c_str());
    return;
  }
  const AgentEndpointInfo peer = client->getInfo();
  const std::string& idHash = peer.id_hash;
  // Example: two subscribers on one device share its id hash. The first sends and records the
  // hash; the second finds it here and returns, so one message crosses the link.
  if (std::find(notified.begin(), notified.end(), idHash) != notified.end()) {
    RUX_LOGI(kObserverRemoteTag, "remote endpoind(idhash:%s) had been notified,not notify again", idHash.c_str());
    return;
  }
  // The event is shared by all observers of the pass, so the subscriber's id is set on a copy.
  RUXServiceProto::RUXEvent copy(event);
  copy.set_clientidforencrypt(clientId);
  if (sendCommandToRemote(manager_, rmi::EVENT_NOTIFY, client->getCurrentLevelInfo(), peer, std::string(), copy)) {
    // Recorded only after the send was taken. After a failure, the next subscriber on the same
    // device tries again.
    notified.push_back(idHash);
  } else {
    RUX_LOGE(kObserverRemoteTag, "Network Error");
  }
}

}  // namespace event
}  // namespace rux
