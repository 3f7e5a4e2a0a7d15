// The event station: the service manager's one hub for event subscriptions. It keeps who is
// subscribed to which (service id, eid) pair, serves a subscription here when the service is
// local or forwards it to the peer device that hosts the service, hands published events to the
// subscribers (local apps directly, remote subscribers by one EVENT_NOTIFY per peer device),
// carries a service's answer to a subscription back to the subscriber and a subscriber's response
// to an event back to the service, and forgets subscribers and services that go away.
//
// Subscriber ids: the client id of a local client app, or the station id of a subscriber on a
// peer device ("<its short id hash>:<client id>", 12 characters).
//
// Every entry point runs under one recursive station lock: the station is reached from the pipe's
// processors and from the threads that receive RMI messages, and one call path comes back in on
// the same thread (a server app of an older SDK is answered for by its processor, which calls
// subscribeEventResult inside subscribe). A subject's own lock is taken inside the station lock,
// never the reverse.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "RUXServiceProto.pb.h"
#include "rmi_framework/event_subject.h"
#include "service_manager/service_ports.h"

namespace rux {

class ServiceManagerV2;

namespace event {

enum StationResult : int {
  kDone = 0,
  kUnknownRemoteService = -1,
  kNotSent = -2,
  kNotConnected = -3,
  kNoSubject = -4,
  kNoObserver = -5,
  kNotLocalClient = -15,
  kObserverRefused = -16,
};

class EventStation : public IEventStation {
 public:
  // manager: the service manager whose agents the station looks up and through whose RMI
  // controller it sends; it outlives the station.
  explicit EventStation(ServiceManagerV2* manager) : manager_(manager) {}
  ~EventStation() override = default;

  int subscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) override;
  int unsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event) override;
  int publish(int eventId, const RUXServiceProto::RUXEvent& event) override;
  void subscribeEventResult(const RUXServiceProto::RUXEventResult& result) override;
  void notifyEventResponse(const RUXServiceProto::RUXEventResponse& response) override;
  int handleRemoteServiceRemoved(const std::string& serviceId) override;
  void renameService(const std::string& oldId, const std::string& newId) override;
  int handleClientUnregister(const std::string& id) override;

  // Snapshots (tests): the subjects' pairs in order with their entry counts, and the observer ids.
  std::vector<std::string> subjectsText();
  size_t observerCount();

 private:
  int processLocalSubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event);
  int processRemoteSubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event);
  int processLocalUnsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event);
  int processRemoteUnsubscribe(const std::string& id, const RUXServiceProto::RUXEvent& event);
  void processResponseSubscribeError(const std::string& id, const RUXServiceProto::RUXEvent& event, int code);
  void notifyEventP2P(const RUXServiceProto::RUXEvent& event);
  std::shared_ptr<EventObserver> createObserver(const std::string& id, const std::string& serviceId);
  std::shared_ptr<EventObserver> getObserverById(const std::string& id);
  std::shared_ptr<EventSubject> findSubject(const std::string& serviceId, int32_t eid);
  std::shared_ptr<EventSubject> findOrCreateSubject(const std::string& serviceId, int32_t eid, bool logMissing);
  bool checkClientConnected(const std::string& id, const std::string& serviceId);
  std::string stationIdOf(const std::shared_ptr<RUXClientAgent>& client, const std::string& id);

  ServiceManagerV2* manager_;  // not owned
  std::recursive_mutex mutex_;  // everything below
  std::vector<std::shared_ptr<EventSubject>> subjects_;
  std::unordered_map<std::string, std::shared_ptr<EventObserver>> observers_;
};

}  // namespace event
}  // namespace rux
