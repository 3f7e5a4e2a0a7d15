/*
 * Browses one service type through an embedded Avahi server and passes what the browse table
 * concludes to a ResultService. startDiscovery opens the PTR browse; its answers go through
 * table_, and Apply turns the resulting actions into SRV and TXT questions, whose answers or
 * time-outs go back into the table. These callbacks run on the event thread, while startDiscovery
 * and stopAllQuery take the loop's lock to touch the same maps. Applying a table result can
 * destroy the Instance a callback was called with, so callbacks copy what they need from it first.
 */
#include "governor/bonjour/mdns_discovery.h"

#include <arpa/inet.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-core/core.h>
#include <avahi-core/lookup.h>

#include "base/log/rux_log.h"
#include "governor/bonjour/avahi_loop.h"

namespace rux {

using bonjour::Bare;
using bonjour::PollLock;

namespace {
const char* const kMdnsDiscoveryTag = "MDNSImplement";
}

bool MDNSDiscovery::ReadTxtRdata(AvahiStringList* list, const std::string& instance, std::string* out) {
  out->clear();
  // With a null buffer the call just returns the size needed, so an oversized record is refused
  // before anything is allocated: 9000 bytes pass, 9001 do not.
  const size_t size = avahi_string_list_serialize(list, nullptr, 0);
  if (size > kTxtReadMax) {
    RUX_LOGW(kMdnsDiscoveryTag, "TXT record of %s is %zu bytes, above %zu: refused", instance.c_str(), size,
             kTxtReadMax);
    return false;
  }
  out->resize(size);
  // The second resize trims the string to the bytes actually written.
  out->resize(avahi_string_list_serialize(list, &(*out)[0], size));
  return true;
}

// The live questions of one instance; everything here runs on the event thread or under its lock.
struct MDNSDiscovery::Instance {
  MDNSDiscovery* owner = nullptr;
  std::string fullName;
  AvahiSRecordBrowser* txt = nullptr;
  AvahiSRecordBrowser* srv = nullptr;
  AvahiSHostNameResolver* resolver = nullptr;
  AvahiTimeout* txtTimer = nullptr;
  AvahiTimeout* srvTimer = nullptr;
  TxtAnswers txtAnswers;  // of the running TXT question
  // Kept from the SRV answer until the resolver ends, because the table gets port and address
  // together in Resolved.
  uint16_t port = 0;
  // These two flags tell a timer that fires later that its question was answered, so that it adds
  // no negative answer.
  bool txtAnswered = false;
  bool srvAnswered = false;
};

struct InstanceCallbacks {
  static void Txt(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, AvahiRecord* r,
                  AvahiLookupResultFlags, void* data) {
    auto* in = static_cast<MDNSDiscovery::Instance*>(data);
    bool present = false;
    std::string rdata;
    bool due;
    if (event == AVAHI_BROWSER_CACHE_EXHAUSTED) {
      // Cached records arrive before this event and are held back until it. One cached record
      // becomes due here, two keep waiting for a removal, and an empty cache gives no answer,
      // leaving the question to the network or the timer.
      due = in->txtAnswers.OnCacheRead(&present, &rdata);
    } else if (event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) {
      const bool added = event == AVAHI_BROWSER_NEW;
      // A refused record stays empty: the instance is reported without advertising data.
      std::string record;
      MDNSDiscovery::ReadTxtRdata(r->data.txt.string_list, in->fullName, &record);
      RUX_LOGD(kMdnsDiscoveryTag, "MDNSImplement::queryCallback answer rrtype: %d, QC_result:%d", 16, added ? 1 : 0);
      // An answer came, even one held back: the time-out's negative answer would be wrong.
      in->txtAnswered = true;
      due = in->txtAnswers.OnRecord(added, record, &present, &rdata);
    } else {
      return;
    }
    if (!due) {
      if (in->txtAnswers.held() > 1)
        RUX_LOGD(kMdnsDiscoveryTag, "%zu TXT records held for %s: waiting for the old ones to be flushed",
                 in->txtAnswers.held(), in->fullName.c_str());
      return;
    }
    MDNSDiscovery* owner = in->owner;
    const std::string name = in->fullName;  // in may go while the table is applied
    BrowseTable::Out out;
    owner->table_.OnTxt(name, present, rdata, &out);
    owner->Apply(out);
  }

  // Second half of the SRV step, run with the address of the SRV target. A failed lookup still
  // goes to the table as an added answer with an empty address: the port is taken, an address
  // known from before stays, and the step completes.
  static void Resolved(AvahiSHostNameResolver* res, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                       const char*, const AvahiAddress* a, AvahiLookupResultFlags, void* data) {
    auto* in = static_cast<MDNSDiscovery::Instance*>(data);
    std::string addr;
    if (event == AVAHI_RESOLVER_FOUND && a != nullptr && a->proto == AVAHI_PROTO_INET) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &a->data.ipv4.address, text, sizeof(text))) addr = text;
    } else {
      RUX_LOGW(kMdnsDiscoveryTag, "no IPv4 address for the SRV target of %s", in->fullName.c_str());
    }
    avahi_s_host_name_resolver_free(res);
    // Cleared before Apply, since OnSrv may ask to stop the SRV question and StopQuestion keeps
    // the Instance for as long as resolver is set.
    in->resolver = nullptr;
    MDNSDiscovery* owner = in->owner;
    const std::string name = in->fullName;
    BrowseTable::Out out;
    owner->table_.OnSrv(name, true, in->port, addr, &out);
    owner->Apply(out);
  }

  static void Srv(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, AvahiRecord* r,
                  AvahiLookupResultFlags, void* data) {
    auto* in = static_cast<MDNSDiscovery::Instance*>(data);
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    RUX_LOGD(kMdnsDiscoveryTag, "MDNSImplement::queryCallback answer rrtype: %d, QC_result:%d", 33,
             event == AVAHI_BROWSER_NEW ? 1 : 0);
    in->srvAnswered = true;
    MDNSDiscovery* owner = in->owner;
    // A new record is normally not passed on here: the resolver is started and Resolved reports to
    // the table. A removal goes straight on with added false, which leaves the table's port and
    // address untouched.
    if (event == AVAHI_BROWSER_NEW && in->resolver == nullptr) {
      // The step completes when the target's address is known (or known to be missing).
      in->port = r->data.srv.port;
      in->resolver = avahi_s_host_name_resolver_new(owner->server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                    r->data.srv.name, AVAHI_PROTO_INET,
                                                    static_cast<AvahiLookupFlags>(0), &Resolved, in);
      // If no resolver could be made, the answer goes on without an address; otherwise the SRV
      // step would stay open, as srvAnswered already silences the timer.
      if (in->resolver != nullptr) return;
    }
    const std::string name = in->fullName;
    BrowseTable::Out out;
    owner->table_.OnSrv(name, event == AVAHI_BROWSER_NEW, in->port, std::string(), &out);
    owner->Apply(out);
  }

  // No answer within the time-out: the negative answer the step machine waits for.
  static void TxtTimeout(AvahiTimeout*, void* data) {
    auto* in = static_cast<MDNSDiscovery::Instance*>(data);
    in->txtTimer = nullptr;  // one-shot; freed with the loop
    // Also true while several records are held back: the step then waits for the old ones to go
    // rather than for this timer.
    if (in->txtAnswered) return;
    RUX_LOGD(kMdnsDiscoveryTag, "TXT question of %s timed out", in->fullName.c_str());
    MDNSDiscovery* owner = in->owner;
    const std::string name = in->fullName;
    BrowseTable::Out out;
    // Completes the TXT step and leaves the stored TXT as it was. The question itself stays open,
    // so a record that comes after the instance was found is still reported, as an update.
    owner->table_.OnTxt(name, false, std::string(), &out);
    owner->Apply(out);
  }

  static void SrvTimeout(AvahiTimeout*, void* data) {
    auto* in = static_cast<MDNSDiscovery::Instance*>(data);
    in->srvTimer = nullptr;
    if (in->srvAnswered) return;
    RUX_LOGD(kMdnsDiscoveryTag, "SRV question of %s timed out", in->fullName.c_str());
    MDNSDiscovery* owner = in->owner;
    const std::string name = in->fullName;
    BrowseTable::Out out;
    // Unlike the TXT time-out this also ends the question, because OnSrv asks for its stop after
    // the first answer, negative ones included.
    owner->table_.OnSrv(name, false, 0, std::string(), &out);
    owner->Apply(out);
  }

  // Folds the per-interface PTR events into one add and one removal. With NEW on interfaces 2 and
  // 3, then REMOVE on 2 and on 3, the table hears of the first and the last event; the two between
  // leave the set non-empty and return early.
  static void Ptr(AvahiSRecordBrowser*, AvahiIfIndex iface, AvahiProtocol, AvahiBrowserEvent event, AvahiRecord* r,
                  AvahiLookupResultFlags, void* self) {
    auto* d = static_cast<MDNSDiscovery*>(self);
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    const std::string fullName = r->data.ptr.name;
    char name[AVAHI_LABEL_MAX], type[AVAHI_DOMAIN_NAME_MAX], domain[AVAHI_DOMAIN_NAME_MAX];
    // Splits the escaped full name into the instance label, the type and the domain; a name that
    // does not split is dropped before it can create an entry.
    if (avahi_service_name_split(fullName.c_str(), name, sizeof(name), type, sizeof(type), domain, sizeof(domain)) <
        0) {
      RUX_LOGW(kMdnsDiscoveryTag, "PTR answer %s is no service instance", fullName.c_str());
      return;
    }
    RUX_LOGD(kMdnsDiscoveryTag, "MDNSImplement::queryCallback answer rrtype: %d, QC_result:%d", 12,
             event == AVAHI_BROWSER_NEW ? 1 : 0);
    RUX_LOGD(kMdnsDiscoveryTag, "fullName:%s", fullName.c_str());
    const bool added = event == AVAHI_BROWSER_NEW;
    // operator[] makes an empty set even for the removal of an unknown instance; the erase below
    // takes it out again. The reference is dead after that erase, so present is worked out before
    // it.
    std::set<int>& ifaces = d->ptrIfaces_[fullName];
    const bool wasPresent = !ifaces.empty();
    if (added)
      ifaces.insert(iface);
    else
      ifaces.erase(iface);
    const bool present = !ifaces.empty();
    if (!present) d->ptrIfaces_.erase(fullName);
    if (present == wasPresent) return;
    BrowseTable::Out out;
    d->table_.OnPtr(fullName, name, type, domain, added, &out);
    // An instance the bounded table refused keeps no interface set either.
    if (d->table_.Find(fullName) == nullptr) d->ptrIfaces_.erase(fullName);
    d->Apply(out);
  }
};

MDNSDiscovery::MDNSDiscovery(size_t instanceCap) : table_(instanceCap) {}

MDNSDiscovery::~MDNSDiscovery() {
  if (inited_) deInit();
}

bool MDNSDiscovery::init() {
  RUX_LOGI(kMdnsDiscoveryTag, "init");
  if (inited_) {
    RUX_LOGI(kMdnsDiscoveryTag, "it has been inited, so there is no need to repeat it");
    return false;
  }
  bonjour::RouteServerLog();
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) return false;
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  // The browsing server publishes nothing of its own.
  config.disable_publishing = 1;
  config.publish_addresses = 0;
  config.publish_hinfo = 0;
  config.publish_workstation = 0;
  config.publish_domain = 0;
  config.use_ipv6 = 0;
  int error = 0;
  server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, nullptr, nullptr, &error);
  avahi_server_config_free(&config);
  // One unwinding path serves both failures. The server goes before the poll object, because its
  // watches and timers are registered there.
  if (server_ == nullptr || avahi_threaded_poll_start(poll_) < 0) {
    RUX_LOGE(kMdnsDiscoveryTag, "faild to mDNS_Init status:%d", error);
    if (server_ != nullptr) avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
    server_ = nullptr;
    poll_ = nullptr;
    return false;
  }
  bonjour::NameLoopThread(poll_, "MDNSQuery Event");
  inited_ = true;
  RUX_LOGD(kMdnsDiscoveryTag, "MDNSDiscovery init");
  return true;
}

// The order matters. stopAllQuery comes first, as it locks the loop and frees browsers that belong
// to the server; the loop is then stopped so that no callback runs while the server is freed, and
// the poll object goes last. lock_ is not held here, since stopAllQuery takes it and a std::mutex
// cannot be locked twice by one thread.
bool MDNSDiscovery::deInit() {
  RUX_LOGI(kMdnsDiscoveryTag, "deInit");
  if (!inited_) {
    RUX_LOGI(kMdnsDiscoveryTag, "it has been deinited, so there is no need to repeat it");
    return false;
  }
  stopAllQuery();
  avahi_threaded_poll_stop(poll_);
  avahi_server_free(server_);
  avahi_threaded_poll_free(poll_);
  server_ = nullptr;
  poll_ = nullptr;
  inited_ = false;
  return true;
}

// Opens one question for an instance, creating its Instance on first use. A question of that type
// already running is left alone, so the table must have its stop applied before a restart; OnPtr
// queues the actions in that order.
void MDNSDiscovery::StartQuestion(const std::string& fullName, uint16_t type) {
  auto& slot = instances_[fullName];
  if (!slot) {
    slot.reset(new Instance());
    slot->owner = this;
    slot->fullName = fullName;
  }
  Instance* in = slot.get();
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  struct timeval when;
  // An absolute time, now plus 5000 ms, as Avahi timers expect.
  avahi_elapse_time(&when, kQuestionTimeoutMs, 0);
  AvahiKey* key = avahi_key_new(fullName.c_str(), AVAHI_DNS_CLASS_IN, type);
  if (key == nullptr) return;
  if (type == BrowseTable::kTxt && in->txt == nullptr) {
    in->txtAnswered = false;
    // A new browser is handed the cached records again; counts kept from the previous question
    // would hold them twice, and one removal would no longer clear them.
    in->txtAnswers = TxtAnswers();
    in->txt = avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, key,
                                         static_cast<AvahiLookupFlags>(0), &InstanceCallbacks::Txt, in);
    if (in->txtTimer) api->timeout_free(in->txtTimer);
    // Armed even when the browser could not be created, so the step still gets its negative answer
    // after the time-out.
    in->txtTimer = api->timeout_new(api, &when, &InstanceCallbacks::TxtTimeout, in);
  } else if (type == BrowseTable::kSrv && in->srv == nullptr) {
    in->srvAnswered = false;
    in->srv = avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, key,
                                         static_cast<AvahiLookupFlags>(0), &InstanceCallbacks::Srv, in);
    if (in->srvTimer) api->timeout_free(in->srvTimer);
    in->srvTimer = api->timeout_new(api, &when, &InstanceCallbacks::SrvTimeout, in);
  }
  // The browser holds its own reference to the key, so the local one is dropped.
  avahi_key_unref(key);
}

// Frees one question together with its timer, which would otherwise fire into an Instance that may
// be gone. It can run inside the callback of the very browser it frees.
void MDNSDiscovery::StopQuestion(const std::string& fullName, uint16_t type) {
  auto it = instances_.find(fullName);
  if (it == instances_.end()) return;
  Instance* in = it->second.get();
  const AvahiPoll* api = avahi_threaded_poll_get(poll_);
  if (type == BrowseTable::kTxt) {
    if (in->txt) avahi_s_record_browser_free(in->txt);
    if (in->txtTimer) api->timeout_free(in->txtTimer);
    in->txt = nullptr;
    in->txtTimer = nullptr;
  } else {
    // The resolver still finishes the step of an answer already seen.
    if (in->srv) avahi_s_record_browser_free(in->srv);
    if (in->srvTimer) api->timeout_free(in->srvTimer);
    in->srv = nullptr;
    in->srvTimer = nullptr;
  }
  // The Instance dies with its last question or resolver; a pointer to it must not be used after
  // Apply.
  if (!in->txt && !in->srv && !in->resolver) instances_.erase(it);
}

// Carries out the actions before the reports, in the order the table queued them. The info pointer
// handed to the receiver points into out and is valid for that call, so a receiver that needs it
// later has to copy it.
void MDNSDiscovery::Apply(BrowseTable::Out& out) {
  for (const auto& a : out.actions) {
    if (a.start)
      StartQuestion(a.fullName, a.type);
    else
      StopQuestion(a.fullName, a.type);
  }
  if (result_ == nullptr) return;
  for (const auto& r : out.reports) result_->OnServiceResult(&r.info, r.kind);
}

bool MDNSDiscovery::startDiscovery(const std::string& type, const std::string& domain, ResultService* result) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!inited_) init();
  // Checked again because init may have failed. A browse already running is also refused, and its
  // receiver stays in place.
  if (!inited_ || ptr_ != nullptr) return false;
  const std::string name = Bare(type) + "." + Bare(domain);
  RUX_LOGD(kMdnsDiscoveryTag, "serviceName+serviceType:%s", name.c_str());
  // Taken after lock_, the same order as in stopAllQuery. Under it the event thread cannot deliver
  // an answer before result_ and ptr_ are both set.
  PollLock lock(poll_);
  result_ = result;
  AvahiKey* key = avahi_key_new(name.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_PTR);
  if (key == nullptr) return false;
  ptr_ = avahi_s_record_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, key, static_cast<AvahiLookupFlags>(0),
                                    &InstanceCallbacks::Ptr, this);
  avahi_key_unref(key);
  if (ptr_ == nullptr) {
    RUX_LOGE(kMdnsDiscoveryTag, "%s, start internal query failed!", "startQuery");
    return false;
  }
  return true;
}

// Tears the browse down under the loop's lock and then reports completion. Without a running
// browse it returns true and reports nothing, so a repeated stop gives no second RESULT_COMPLETE.
bool MDNSDiscovery::stopAllQuery() {
  std::lock_guard<std::mutex> guard(lock_);
  RUX_LOGD(kMdnsDiscoveryTag, "MDNSDiscovery stopAllQuery");
  if (!inited_) return true;
  ResultService* result = nullptr;
  {
    PollLock lock(poll_);
    if (ptr_ == nullptr) return true;
    avahi_s_record_browser_free(ptr_);
    ptr_ = nullptr;
    BrowseTable::Out out;
    // The stop actions collected here are not applied: the loop below frees every question
    // directly, along with the resolvers, which StopQuestion would leave running. No instance is
    // reported lost.
    table_.Clear(&out);
    for (auto& kv : instances_) {
      Instance* in = kv.second.get();
      if (in->txt) avahi_s_record_browser_free(in->txt);
      if (in->srv) avahi_s_record_browser_free(in->srv);
      if (in->resolver) avahi_s_host_name_resolver_free(in->resolver);
      const AvahiPoll* api = avahi_threaded_poll_get(poll_);
      if (in->txtTimer) api->timeout_free(in->txtTimer);
      if (in->srvTimer) api->timeout_free(in->srvTimer);
    }
    instances_.clear();
    ptrIfaces_.clear();
    result = result_;
    result_ = nullptr;
  }
  // Called after the loop's lock is released, on the caller's thread and with lock_ still held: a
  // receiver that called startDiscovery or stopAllQuery from here would block on that mutex.
  if (result) result->OnServiceResult(nullptr, RESULT_COMPLETE);
  return true;
}

}  // namespace rux
