/*
 * Publishes services over multicast DNS from an embedded Avahi server with its own event thread.
 * registerOneService adds a service to an entry group and then blocks until the Group callback
 * reports the outcome on that thread; a name clash is settled there by renaming and adding again.
 * updateService swaps the TXT record in place, and deregisterAllServices withdraws what was
 * published. servicesLock_ guards the list, the loop's lock covers calls into the server, and each
 * service's own lock covers its published name and state; they are taken in that order.
 */
#include "governor/bonjour/mdns_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-core/core.h>
#include <avahi-core/publish.h>
#include <pthread.h>

#include <chrono>

#include "base/log/rux_log.h"
#include "base/utils/string_utils.h"
#include "governor/bonjour/avahi_loop.h"

namespace rux {

using bonjour::Bare;
using bonjour::PollLock;

namespace {

const char* const kMdnsResponderTag = "MDNSImplement";
// Probing takes three 250 ms rounds; a clash adds rounds of its own.
constexpr auto kRegisterWait = std::chrono::seconds(5);

// One DNS label holds at most 63 bytes. A cut through a multi-byte character would leave a label
// that is not UTF-8, which the server refuses: the cut backs off to the start of that character.
std::string Label(const std::string& name) { return name.size() > 63 ? Utf8SafeCopy(name.substr(0, 63)) : name; }

}  // namespace

// One published service, shared between the calling thread and the event thread. The entry group
// holds a raw pointer to it as callback data, so the group has to be freed before the object goes.
struct PosixService {
  uint32_t id = 0;
  std::string name;       // as the caller gave it; updateService finds the service by it
  std::string published;  // the label on the wire, renamed on a clash
  std::string type, domain;
  uint16_t port = 0;
  // Owned here: freed by the destructor, and replaced by updateService once the server has
  // accepted a new list.
  AvahiStringList* txt = nullptr;
  AvahiSEntryGroup* group = nullptr;
  AvahiServer* server = nullptr;
  std::mutex lock;
  std::condition_variable signal;
  int state = AVAHI_ENTRY_GROUP_UNCOMMITED;
  bool settled = false;  // established or failed since the last commit
  ~PosixService() { avahi_string_list_free(txt); }
};

MDNSResponder::MDNSResponder(std::string hostName) : hostName_(std::move(hostName)) {}

MDNSResponder::~MDNSResponder() {
  if (inited_) deInit();
}

struct ResponderCallbacks {
  static void Server(AvahiServer* s, AvahiServerState state, void*);
  static void Group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* service);
};

// Works on s and not on server_, because Avahi may call this from within avahi_server_new, before
// the member is assigned. A host called box would become box-2, and setting the name makes the
// server probe again.
void ResponderCallbacks::Server(AvahiServer* s, AvahiServerState state, void*) {
  if (state != AVAHI_SERVER_COLLISION) return;
  // Another host on the link has our host name: take the next free one.
  char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
  RUX_LOGW(kMdnsResponderTag, "host name collision, now %s", alt);
  avahi_server_set_host_name(s, alt);
  avahi_free(alt);
}

bool MDNSResponder::init() {
  RUX_LOGI(kMdnsResponderTag, "init");
  if (inited_) {
    RUX_LOGI(kMdnsResponderTag, "it has been inited, so there is no need to repeat it");
    return false;
  }
  bonjour::RouteServerLog();
  poll_ = avahi_threaded_poll_new();
  if (poll_ == nullptr) {
    RUX_LOGE(kMdnsResponderTag, "Responder::init faild to init");
    return false;
  }
  AvahiServerConfig config;
  avahi_server_config_init(&config);
  // Copied with Avahi's allocator, since avahi_server_config_free releases it. When hostName_ is
  // empty the field stays null and the server uses the system's host name.
  if (!hostName_.empty()) config.host_name = avahi_strdup(hostName_.c_str());
  config.use_ipv6 = 0;
  config.publish_workstation = 0;
  config.publish_hinfo = 0;
  config.publish_domain = 0;
  int error = 0;
  server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config,
                             &ResponderCallbacks::Server, this, &error);
  avahi_server_config_free(&config);
  if (server_ == nullptr) {
    RUX_LOGE(kMdnsResponderTag, "Responder::init faild to init");
    RUX_LOGE(kMdnsResponderTag, "%s", avahi_strerror(error));
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    return false;
  }
  if (avahi_threaded_poll_start(poll_) < 0) {
    RUX_LOGE(kMdnsResponderTag, "Responder::init faild to init");
    // The server is freed before the poll object its watches are registered on.
    avahi_server_free(server_);
    avahi_threaded_poll_free(poll_);
    server_ = nullptr;
    poll_ = nullptr;
    return false;
  }
  bonjour::NameLoopThread(poll_, "MDNSResponder Event");
  RUX_LOGI(kMdnsResponderTag, "MDNSResponder::init");
  inited_ = true;
  return true;
}

// Adds the service and commits the group; the caller holds the loop's lock. True just means the
// server accepted the entries: probing starts with the commit, and its outcome comes later through
// Group. The null host makes the server's own host name the SRV target.
bool MDNSResponder::AddToGroup(PosixService* serv) {
  int ret = avahi_server_add_service_strlst(server_, serv->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                            static_cast<AvahiPublishFlags>(0), serv->published.c_str(),
                                            serv->type.c_str(), serv->domain.c_str(), nullptr, serv->port, serv->txt);
  if (ret >= 0) ret = avahi_s_entry_group_commit(serv->group);
  if (ret < 0) RUX_LOGE(kMdnsResponderTag, "add service %s: %s", serv->published.c_str(), avahi_strerror(ret));
  return ret >= 0;
}

// Runs on each state change of a service's group. Established and failure are final and wake the
// thread waiting in registerOneService; the remaining states are recorded, and a collision starts
// another attempt under a new name.
void ResponderCallbacks::Group(AvahiServer* s, AvahiSEntryGroup* g, AvahiEntryGroupState state, void* service) {
  auto* serv = static_cast<PosixService*>(service);
  if (serv == nullptr) {
    RUX_LOGD(kMdnsResponderTag, "PosixService* serv is null");
    return;
  }
  std::unique_lock<std::mutex> lock(serv->lock);
  serv->state = state;
  switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION: {
      RUX_LOGI(kMdnsResponderTag, "Callback: %s Name Conflict", serv->published.c_str());
      // Printer becomes Printer #2 and, on a further clash, Printer #3. serv->name keeps the
      // caller's name, so lookups by it still work.
      char* alt = avahi_alternative_service_name(serv->published.c_str());
      serv->published = alt;
      avahi_free(alt);
      // Copied while the lock is held, as the name is needed after the unlock.
      const std::string published = serv->published;
      // Resetting the group calls back here with the new state: not under the service's lock.
      lock.unlock();
      avahi_s_entry_group_reset(g);
      int ret = avahi_server_add_service_strlst(s, g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                static_cast<AvahiPublishFlags>(0), published.c_str(),
                                                serv->type.c_str(), serv->domain.c_str(), nullptr, serv->port,
                                                serv->txt);
      if (ret >= 0) ret = avahi_s_entry_group_commit(g);
      RUX_LOGI(kMdnsResponderTag, "case:mStatus_NameConflict->%d", ret);
      if (ret < 0) {
        // With the new attempt refused, no further state change will come to wake the waiting
        // thread, so it is released here instead of sitting out its time-out.
        lock.lock();
        serv->settled = true;
        serv->signal.notify_all();
      }
      // Returns without settling: the waiting thread goes on waiting for the outcome under the new
      // name.
      return;
    }
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      RUX_LOGI(kMdnsResponderTag, "Callback: %s Name Registered", serv->published.c_str());
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      RUX_LOGE(kMdnsResponderTag, "Callback: %s Unknown Status %ld", serv->published.c_str(),
               static_cast<long>(avahi_server_errno(s)));
      break;
    default:
      return;
  }
  serv->settled = true;
  serv->signal.notify_all();
}

// Blocks for up to kRegisterWait, with servicesLock_ held, so other calls that use the list wait
// as long. It must not run on the event thread, which has to deliver the very callback it waits
// for.
bool MDNSResponder::registerOneService(const std::string& name, const std::string& type, const std::string& domain,
                                       uint16_t port, const std::string& txt) {
  if (!inited_) return false;
  auto serv = std::make_shared<PosixService>();
  serv->id = ++serviceId_;
  serv->name = name;
  serv->published = Label(name);
  serv->type = Bare(type);
  serv->domain = Bare(domain);
  serv->port = port;
  serv->server = server_;
  // Reads txt as RDATA, a length byte before each string: the four bytes 3, a, =, 1 give the one
  // string a=1. A failure returns before a group exists, so there is nothing to undo.
  if (avahi_string_list_parse(txt.data(), txt.size(), &serv->txt) < 0) {
    RUX_LOGE(kMdnsResponderTag, "registerOneService failed!");
    return false;
  }
  std::lock_guard<std::mutex> services(servicesLock_);
  bool ok;
  {
    // Held just for this block. The event thread needs the loop's lock to run the callback, so
    // waiting below with it held would always end in the time-out.
    PollLock lock(poll_);
    serv->group = avahi_s_entry_group_new(server_, &ResponderCallbacks::Group, serv.get());
    ok = serv->group != nullptr && AddToGroup(serv.get());
  }
  if (ok) {
    std::unique_lock<std::mutex> lock(serv->lock);
    // The predicate also covers a callback that ran before the wait began. A time-out is logged
    // but is not a failure: unless the group reported one, the service is kept and may still be
    // established later.
    if (!serv->signal.wait_for(lock, kRegisterWait, [&] { return serv->settled; }))
      RUX_LOGW(kMdnsResponderTag, "%s, timeout", "registerOneService");
    ok = serv->state != AVAHI_ENTRY_GROUP_FAILURE;
  }
  if (!ok) {
    RUX_LOGE(kMdnsResponderTag, "registerOneService failed!");
    if (serv->group != nullptr) {
      PollLock lock(poll_);
      // Freed under the loop's lock before serv goes out of scope, so that no callback can reach
      // the dead object.
      avahi_s_entry_group_free(serv->group);
    }
    return false;
  }
  services_.push_back(serv);
  RUX_LOGI(kMdnsResponderTag, "registerOneService success.");
  return true;
}

// Replaces the TXT of the first service registered under name, without withdrawing it. A name that
// matches no service changes nothing and returns true.
bool MDNSResponder::updateService(const std::string& name, const std::string& txt) {
  RUX_LOGI(kMdnsResponderTag, "updateService");
  std::lock_guard<std::mutex> services(servicesLock_);
  for (const auto& serv : services_) {
    if (serv->name != name) continue;
    RUX_LOGI(kMdnsResponderTag, "%s, match name = %s, txt = %s", "updateService", name.c_str(), txt.c_str());
    AvahiStringList* list = nullptr;
    if (avahi_string_list_parse(txt.data(), txt.size(), &list) < 0) return false;
    PollLock lock(poll_);
    std::string published;
    {
      // Locked in a scope of its own, because the same mutex is taken again below. The server
      // knows the service by its published name, which a clash may have changed.
      std::lock_guard<std::mutex> l(serv->lock);
      published = serv->published;
    }
    const int ret = avahi_server_update_service_txt_strlst(server_, serv->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                           static_cast<AvahiPublishFlags>(0), published.c_str(),
                                                           serv->type.c_str(), serv->domain.c_str(), list);
    if (ret < 0) {
      RUX_LOGE(kMdnsResponderTag, "updateService: %s", avahi_strerror(ret));
      // The server does not take over the list: it is freed here on failure and kept in serv->txt
      // on success.
      avahi_string_list_free(list);
      return false;
    }
    // A later rename re-adds the service with the new TXT.
    std::lock_guard<std::mutex> l(serv->lock);
    // Group reads serv->txt on the event thread without the service's lock; the loop's lock held
    // here keeps it away while the old list is freed.
    avahi_string_list_free(serv->txt);
    serv->txt = list;
    return true;
  }
  return true;
}

bool MDNSResponder::deregisterAllServices() {
  RUX_LOGI(kMdnsResponderTag, "deregisterAllServices");
  std::lock_guard<std::mutex> services(servicesLock_);
  for (const auto& serv : services_) {
    RUX_LOGI(kMdnsResponderTag, "deregistered service name:%s, id: %d", serv->name.c_str(), static_cast<int>(serv->id));
    // Freeing the group sends the goodbye packets of its records.
    PollLock lock(poll_);
    avahi_s_entry_group_free(serv->group);
    serv->group = nullptr;
    RUX_LOGI(kMdnsResponderTag, "deregister service end");
  }
  // Cleared after the groups are gone, since they hold raw pointers to these objects.
  services_.clear();
  return true;
}

bool MDNSResponder::deInit() {
  RUX_LOGI(kMdnsResponderTag, "deInit");
  if (!inited_) {
    RUX_LOGI(kMdnsResponderTag, "it has been deinited, so there is no need to repeat it");
    return false;
  }
  // Needs the loop and the server still alive, so it comes before the stop. Stopping the loop then
  // ensures that no callback runs while the server is freed.
  deregisterAllServices();
  avahi_threaded_poll_stop(poll_);
  // Freeing the server with the loop stopped: goodbyes already queued are flushed by the free.
  avahi_server_free(server_);
  avahi_threaded_poll_free(poll_);
  server_ = nullptr;
  poll_ = nullptr;
  inited_ = false;
  return true;
}

// Returns the label on the wire for the name the caller registered, or an empty string when there
// is none. It is a copy made under the service's lock, as a clash can rename the service on the
// event thread later.
std::string MDNSResponder::publishedName(const std::string& name) {
  std::lock_guard<std::mutex> services(servicesLock_);
  for (const auto& serv : services_) {
    if (serv->name != name) continue;
    std::lock_guard<std::mutex> l(serv->lock);
    return serv->published;
  }
  return std::string();
}

}  // namespace rux
