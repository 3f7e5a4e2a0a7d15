// The pieces the event station is built of: the subject of one (service id, eid) pair, which
// keeps its subscribers' observers in attach order; the observers of a local client app and of a
// subscriber on a peer device; the lookups of the service manager's agents; the send functions of
// the event commands; and the split of a subscription payload into station id and event.
//
// A subject holds its observers weakly (the station's observer map owns them) behind a mutex of
// its own, taken only to change or copy the list: observers run on a copy with the mutex free.
// The remote observer makes a peer device receive a published event once, however many of its
// clients subscribed: the observers of one notify pass share a list of the devices already sent it.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "RUXServiceProto.pb.h"

namespace rux {

class ServiceManagerV2;
class ByoServiceAgent;
class RUXClientAgent;
class RemoteClient;
class RemoteServiceAgent;
struct LevelConnInfo;
struct AgentEndpointInfo;

// The short id hashes of the peer devices already sent the event of one notify pass.
using NotifiedList = std::vector<std::string>;

class EventObserver {
 public:
  explicit EventObserver(std::string clientId) : clientId(std::move(clientId)) {}
  virtual ~EventObserver() = default;
  virtual void notify(const RUXServiceProto::RUXEvent& event, NotifiedList& notified) = 0;
  const std::string clientId;  // the subscriber id this observer stands for
};

namespace event {

// Lookups of the manager's agents; empty when not found (each logs as it misses).
std::shared_ptr<ByoServiceAgent> getServiceById(ServiceManagerV2* manager, const std::string& serviceId);
std::shared_ptr<RUXClientAgent> getClientById(ServiceManagerV2* manager, const std::string& clientId);
std::shared_ptr<RemoteClient> getRemoteClientById(const std::shared_ptr<ByoServiceAgent>& service,
                                                  const std::string& clientId);
std::shared_ptr<RemoteServiceAgent> getRemoteService(const std::shared_ptr<RUXClientAgent>& client,
                                                     const std::string& serviceId);

// Hand one event command to remote method invocation; true when it was taken.
bool sendCommandToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link, const AgentEndpointInfo& peer,
                         const std::string& prefix, const RUXServiceProto::RUXEvent& event);
bool sendSubResultToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link,
                           const AgentEndpointInfo& peer, const RUXServiceProto::RUXEventResult& result);
bool sendEventResponseToRemote(ServiceManagerV2* manager, int cmd, const LevelConnInfo& link,
                               const AgentEndpointInfo& peer, const RUXServiceProto::RUXEventResponse& response);

// A subscription payload: the first 12 bytes are the station id, the rest the event. A shorter
// payload gives an empty station id and an empty event; an unparsable rest an empty event.
std::pair<std::string, RUXServiceProto::RUXEvent> splitEventPayload(const std::string& payload);

class EventSubject {
 public:
  EventSubject();  // the null subject
  EventSubject(std::string serviceId, int32_t eid);

  void attach(const std::shared_ptr<EventObserver>& observer);
  void detach(const std::shared_ptr<EventObserver>& observer);
  // Drops the entries whose observer is gone; true when none is left.
  bool removeExpiredObservers();
  void notify(const RUXServiceProto::RUXEvent& event);
  // Attaches this subject's live observers to another one, in their order.
  void handOver(EventSubject& to);

  const int32_t eid;
  const std::string serviceId;
  size_t size();  // entries, live or not (tests)

 private:
  struct Entry {
    std::string clientId;
    std::weak_ptr<EventObserver> observer;
  };
  std::mutex mutex_;  // entries_
  std::deque<Entry> entries_;
};

// A client app on this device: events go to its callback, unchanged.
class LocalObserver : public EventObserver {
 public:
  LocalObserver(std::string clientId, const std::shared_ptr<RUXClientAgent>& agent)
      : EventObserver(std::move(clientId)), agent_(agent) {}
  void notify(const RUXServiceProto::RUXEvent& event, NotifiedList& notified) override;

 private:
  std::weak_ptr<RUXClientAgent> agent_;
};

// A subscriber on a peer device, named by its station id: events go out as EVENT_NOTIFY, once per
// device and notify pass.
class RemoteObserver : public EventObserver {
 public:
  RemoteObserver(std::string stationId, ServiceManagerV2* manager)
      : EventObserver(std::move(stationId)), manager_(manager) {}
  void notify(const RUXServiceProto::RUXEvent& event, NotifiedList& notified) override;

 private:
  ServiceManagerV2* manager_;  // not owned
};

}  // namespace event
}  // namespace rux
