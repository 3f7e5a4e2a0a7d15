// The event station's result codes and what each step leaves behind, on both sides: the host
// device of a service with a client app of its own, and a subscriber device whose client app
// subscribes to a service of the other device (the two run over the loopback governors).
#include <gtest/gtest.h>

#include "rmi_loopback.h"

namespace {

using Strings = std::vector<std::string>;

// A client app on the host device whose local connection to the service the test decides.
class LocalAgent : public rux::RUXClientAgent {
 public:
  explicit LocalAgent(rux::ServiceManagerV2* m) : RUXClientAgent(m, nullptr) {}
  bool isConnectedToLocalService(const std::string&) override { return connected; }
  bool connected = false;
};

RUXServiceProto::RUXEvent Event(const std::string& serviceId, int eid, bool enable) {
  RUXServiceProto::RUXEvent e;
  e.set_serviceid(serviceId);
  e.set_eid(eid);
  e.set_enable(enable);
  return e;
}

// An observer that writes its subscriber id down when notified.
class Noting : public rux::EventObserver {
 public:
  Noting(const std::string& id, Strings* seen) : EventObserver(id), seen_(seen) {}
  void notify(const RUXServiceProto::RUXEvent&, rux::NotifiedList&) override { seen_->push_back(clientId); }

 private:
  Strings* seen_;
};

// A subject holds its observers weakly: a dead entry is skipped by notify, does not keep its
// subscriber id from attaching again, and stays until a detach or a purge removes it.
TEST(EventSubject, WeakEntriesAreSkippedAndGoOnDetachOrPurge) {
  rux::event::EventSubject subject("svc", 3);
  Strings seen;
  auto a = std::make_shared<Noting>("a", &seen);
  auto b = std::make_shared<Noting>("b", &seen);
  auto c = std::make_shared<Noting>("c", &seen);
  subject.attach(a);
  subject.attach(b);
  subject.attach(a);  // subscribed already
  EXPECT_EQ(subject.size(), 2u);
  b.reset();
  auto b2 = std::make_shared<Noting>("b", &seen);
  subject.attach(b2);  // beside its dead entry
  subject.attach(c);
  EXPECT_EQ(subject.size(), 4u);
  subject.notify(Event("svc", 3, true));
  EXPECT_EQ(seen, (Strings{"a", "b", "c"}));

  // Detaching one observer removes its entries and every dead one, the rest in order.
  subject.detach(c);
  EXPECT_EQ(subject.size(), 2u);
  seen.clear();
  subject.notify(Event("svc", 3, true));
  EXPECT_EQ(seen, (Strings{"a", "b"}));

  // The purge drops dead entries only and tells whether any is left.
  a.reset();
  EXPECT_FALSE(subject.removeExpiredObservers());
  EXPECT_EQ(subject.size(), 1u);
  b2.reset();
  EXPECT_TRUE(subject.removeExpiredObservers());
  EXPECT_EQ(subject.size(), 0u);
}

TEST(EventStation, LocalServiceCodes) {
  Devices d;
  auto app = std::make_shared<ClientApp>("loc00001");
  auto agent = std::make_shared<LocalAgent>(&d.b.mgr);
  agent->setClientId("loc00001");
  agent->setCallback(app);
  ASSERT_EQ(d.b.mgr.fileClientAgent(agent), 0);
  auto& station = d.b.station();

  // Not connected: refused, nothing kept, the app not told.
  EXPECT_EQ(station.subscribe("loc00001", Event("bbb6", 3, true)), rux::event::kNotConnected);
  EXPECT_EQ(station.observerCount(), 0u);
  EXPECT_TRUE(station.subjectsText().empty());
  EXPECT_TRUE(d.server->rec.Take().empty());

  // Twice: one entry, the app told both times.
  agent->connected = true;
  EXPECT_EQ(station.subscribe("loc00001", Event("bbb6", 3, true)), rux::event::kDone);
  EXPECT_EQ(station.subscribe("loc00001", Event("bbb6", 3, true)), rux::event::kDone);
  EXPECT_EQ(station.subjectsText(), Strings{"bbb6/3:1"});
  EXPECT_EQ(d.server->rec.Take(), (Strings{"set u-1/3", "on loc00001", "set u-1/3", "on loc00001"}));

  // A pair nobody ever subscribed to; an unsubscription without observer, which the app still hears of.
  EXPECT_EQ(station.publish(4, Event("bbb6", 4, false)), rux::event::kNoSubject);
  EXPECT_EQ(station.unsubscribe("loc00002", Event("bbb6", 3, false)), rux::event::kNoObserver);
  EXPECT_EQ(d.server->rec.Take(), Strings{"off loc00002"});

  // Unsubscribed: the empty subject stays and a publish reaches nobody.
  EXPECT_EQ(station.unsubscribe("loc00001", Event("bbb6", 3, false)), rux::event::kDone);
  EXPECT_EQ(station.subjectsText(), Strings{"bbb6/3:0"});
  RUXServiceProto::RUXEvent tick = Event("bbb6", 3, false);
  tick.set_event("tick");
  EXPECT_EQ(station.publish(3, tick), rux::event::kDone);
  EXPECT_TRUE(app->rec.Take().empty());

  // Leaving: an unknown id changes nothing; a known one takes its observer and the empty subjects.
  EXPECT_EQ(station.subscribe("loc00001", Event("bbb6", 5, true)), rux::event::kDone);
  EXPECT_EQ(station.handleClientUnregister("nobody"), rux::event::kNotLocalClient);
  EXPECT_EQ(station.subjectsText(), (Strings{"bbb6/3:0", "bbb6/5:1"}));
  EXPECT_EQ(station.handleClientUnregister("loc00001"), rux::event::kDone);
  EXPECT_TRUE(station.subjectsText().empty());
  EXPECT_EQ(station.observerCount(), 0u);
}

// An account change re-keys the local service (bbb6 becomes ccc6): its subjects move with it, so
// the subscriber keeps its subscription and hears what is published under the new id.
TEST(EventStation, SubjectsFollowAReKeyedService) {
  Devices d;
  auto app = std::make_shared<ClientApp>("loc00001");
  auto agent = std::make_shared<LocalAgent>(&d.b.mgr);
  agent->setClientId("loc00001");
  agent->setCallback(app);
  agent->connected = true;
  ASSERT_EQ(d.b.mgr.fileClientAgent(agent), 0);
  auto& station = d.b.station();
  ASSERT_EQ(station.subscribe("loc00001", Event("bbb6", 3, true)), rux::event::kDone);
  ASSERT_EQ(station.subscribe("loc00001", Event("bbb6", 5, true)), rux::event::kDone);

  RUXServiceProto::OnAccountChangeResult change;
  change.set_idhash("ccc");
  change.set_newaccount("4242");
  d.b.mgr.accountChanged(change);
  ASSERT_TRUE(d.b.mgr.findServiceAgent("ccc6"));
  EXPECT_EQ(station.subjectsText(), (Strings{"ccc6/3:1", "ccc6/5:1"}));
  app->rec.Take();
  RUXServiceProto::RUXEvent tick = Event("ccc6", 3, false);
  tick.set_event("tick");
  EXPECT_EQ(station.publish(3, tick), rux::event::kDone);
  EXPECT_EQ(app->rec.Take(), Strings{"loc00001 event ccc6/3 tick"});
  EXPECT_EQ(station.publish(3, Event("bbb6", 3, false)), rux::event::kNoSubject);
}

TEST(EventStation, RemoteServiceCodes) {
  Devices d;
  auto app = d.AddClient("cli00001", kEpOfA);
  auto& station = d.a.station();

  // A service the client does not know: -1, an empty subject left, no result to the client.
  EXPECT_EQ(station.subscribe("cli00001", Event("zzz6", 3, true)), rux::event::kUnknownRemoteService);
  EXPECT_EQ(station.subjectsText(), Strings{"zzz6/3:0"});
  // An id that is no local client of this device makes nothing here.
  EXPECT_EQ(station.subscribe("qqq:cli00009", Event("yyy6", 3, true)), rux::event::kNotLocalClient);
  EXPECT_EQ(station.subjectsText(), Strings{"zzz6/3:0"});
  d.Drain();
  EXPECT_TRUE(app->rec.Take().empty());

  // A lost remote service takes its subjects; the client's observer stays for its other ones.
  ASSERT_EQ(d.Subscribe("cli00001"), 0);
  EXPECT_EQ(station.subjectsText(), (Strings{"zzz6/3:0", "bbb6/3:1"}));
  EXPECT_EQ(station.handleRemoteServiceRemoved("bbb6"), 0);
  EXPECT_EQ(station.subjectsText(), Strings{"zzz6/3:0"});
  EXPECT_EQ(station.observerCount(), 1u);
  EXPECT_EQ(station.publish(3, Event("bbb6", 3, false)), rux::event::kNoSubject);

  // A failed send reports -2 to the caller and to the client, and keeps the subject.
  d.a.rmi.context().transports.makeIpGovernor = nullptr;
  EXPECT_EQ(station.subscribe("cli00001", Event("bbb6", 7, true)), rux::event::kNotSent);
  EXPECT_EQ(app->rec.Take(), (Strings{"cli00001 subscribed bbb6 0", "cli00001 subscribed bbb6 -2"}));
  EXPECT_EQ(station.subjectsText(), (Strings{"zzz6/3:0", "bbb6/7:0"}));
}

}  // namespace
