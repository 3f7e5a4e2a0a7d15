// The CoAP governor: its libcoap server on the loop thread with the task queue that other threads
// post to, the local attributes and the URI resources that serve them. The requests peers make of
// them are handled in coap_governor_handlers.cpp.
#include "governor/coap/coap_governor.h"

#include <coap3/coap.h>
#include <netdb.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "CoapMessageProto.pb.h"
#include "base/crypto/base64.h"
#include "base/log/rux_log.h"
#include "base/utils/uuid_utils.h"
#include "governor/coap/coap_query.h"
#include "identity/endpoint.h"
#include "transport/rpcasynccoapgovernor/pdu_view.h"

namespace rux {
namespace {

// Both names get the same handler, since StartCoapServer registers each of them as kProtocolEntry.
constexpr const char* kEntryNames[] = {"32", "256"};
constexpr const char* kBindAddress = "0.0.0.0";

using rpcasynccoapgovernor::NowMs;

// A resource that owns its path: libcoap's coap_make_str_const shares one static buffer between
// threads, and other CoAP parts of the runtime run their own libcoap threads.
coap_resource_t* NewResource(const std::string& name) {
  // Ownership of the path passes to the resource through COAP_RESOURCE_FLAGS_RELEASE_URI. If
  // coap_resource_init fails, nobody has taken the string over and it has to be deleted here.
  coap_str_const_t* path = coap_new_str_const(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  if (!path) return nullptr;
  coap_resource_t* resource = coap_resource_init(path, COAP_RESOURCE_FLAGS_NOTIFY_CON | COAP_RESOURCE_FLAGS_RELEASE_URI);
  if (!resource) coap_delete_str_const(path);
  return resource;
}

}  // namespace

// The string is built from the stored length, not up to a terminating zero. A null resource or a
// missing path gives an empty name.
std::string CoapGovernor::ResourceName(coap_resource_t* resource) {
  coap_str_const_t* path = resource ? coap_resource_get_uri_path(resource) : nullptr;
  return path && path->s ? std::string(reinterpret_cast<const char*>(path->s), path->length) : std::string();
}

CoapGovernor& CoapGovernor::GetInstance() {
  static CoapGovernor instance;
  return instance;
}

// Starts the task thread alone; no socket is opened and no server thread exists until Init.
CoapGovernor::CoapGovernor() : sliceProcessor_(std::make_shared<CoapSliceProcessing>()) {
  rpcasynccoapgovernor::CoapStartupOnce();
  taskThread_.SetName("coapgov serv");
  taskThread_.Start();
  taskThread_.PostTask([] { base::threading::SetThreadName(-1, "coapgov serv"); }, "");
  RUX_LOGI(kLogTag, "CoapGovernor");
}

// DeInit comes first, so the server thread is joined and the tables are emptied while the task
// thread can still take work.
CoapGovernor::~CoapGovernor() {
  RUX_LOGI(kLogTag, "~CoapGovernor");
  DeInit();
  taskThread_.Stop();
}

// Can be called repeatedly: a running server gives 0 at once, and after a failed start (-1) a
// later call tries again from the beginning.
int CoapGovernor::Init() {
  if (IsLoopThread()) return 0;  // running already; never wait for a DeInit that joins this thread
  std::lock_guard<std::mutex> life(lifeLock_);
  rpcasynccoapgovernor::CoapStartupOnce();
  // The thread stays joinable from its start until DeInit joins it, and both happen under
  // lifeLock_, so this tells reliably whether a server exists.
  if (serverThread_.joinable()) {
    RUX_LOGI(kLogTag, "CoapGovernor Init successful");
    return 0;
  }
  // An earlier DeInit leaves quit_ true; without this reset the new loop would end before its
  // first turn.
  quit_ = false;
  available_ = StartCoapServer() == 1;
  RUX_LOGI(kLogTag, available_ ? "CoapGovernor Init successful" : "CoapGovernor Init failed");
  return available_ ? 0 : -1;
}

// Builds everything in locals and stores context_ and port_ once the socket and the eventfd both
// exist, so each failing exit has just the context to free. The order at the end matters: fixed
// resources first, then loopRunning_, then the thread.
int CoapGovernor::StartCoapServer() {
  coap_context_t* context = coap_new_context(nullptr);
  if (!context) {
    RUX_LOGD(kLogTag, "[coap]coap_new_context failed!");
    return 0;
  }
  // The request handlers are static functions and find their governor through this pointer.
  coap_set_app_data(context, this);
  int port = kServerPort;
  int retries = 0;
  coap_endpoint_t* endpoint = nullptr;
  while (!endpoint) {
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    struct addrinfo* result = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(kBindAddress, service.c_str(), &hints, &result) != 0) {
      RUX_LOGE(kLogTag, "failed to startCoapServer");
      coap_free_context(context);
      return 0;
    }
    bool retry = false;
    for (struct addrinfo* ai = result; ai && !endpoint && !retry; ai = ai->ai_next) {
      coap_address_t address;
      coap_address_init(&address);
      // Guards the memcpy below: an address longer than libcoap's address union is skipped.
      if (ai->ai_addrlen > sizeof(address.addr)) continue;
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) break;
      address.size = ai->ai_addrlen;
      memcpy(&address.addr, ai->ai_addr, ai->ai_addrlen);
      endpoint = coap_new_endpoint(context, &address, COAP_PROTO_UDP);
      if (endpoint) {
        RUX_LOGI(kLogTag,
                 ai->ai_family == AF_INET ? "coap create ipv4 udp endpoint, port = %d"
                                          : "coap create ipv6 udp endpoint, port = %d",
                 port);
        break;
      }
      RUX_LOGI(kLogTag, "coap cannot create UDP endpoint, retry ...");
      // With port 56666 busy, the ports 56667 to 56671 are tried in turn, which makes six
      // attempts. When 56671 fails too, retries is 5, retry stays false and the search ends.
      if (retries < kPortRetries) {
        ++retries;
        ++port;
        RUX_LOGI(kLogTag, "coap retry port: %d", port);
        // Ends the walk over the address list, because those addresses carry the old port; the
        // outer loop resolves again with the new one.
        retry = true;
      }
    }
    freeaddrinfo(result);
    if (!retry) break;
  }
  if (!endpoint) {
    // No socket means nothing to serve and nothing that could wake the loop: not available.
    RUX_LOGE(kLogTag, "no UDP endpoint on ports %d to %d, the server is not started", kServerPort, port);
    coap_free_context(context);
    return 0;
  }
  // Nonblocking, so that a thread waking the loop cannot get stuck in write. Several wakes before
  // the loop looks add up in the counter and act as one.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    RUX_LOGE(kLogTag, "eventfd: %s", strerror(errno));
    coap_free_context(context);
    return 0;
  }
  port_ = port;
  context_ = context;
  // The loop thread does not run yet: the fixed resources are made here directly.
  AddAttrRead(context);
  AddAttrFind(context);
  RUX_LOGI(kLogTag, "register resources(%s, type=%d)", "32", kProtocolEntry);
  for (const char* name : kEntryNames) {
    // The record enters the table before its resource exists. The lock is released before
    // AddUriResource, which takes the same non-recursive mutex itself.
    auto record = std::make_shared<CoapUriResouce>();
    record->name = name;
    {
      std::lock_guard<std::mutex> guard(resourceLock_);
      resources_[name] = record;
    }
    AddUriResource(context, record, kProtocolEntry);
  }
  {
    // Set before the thread starts: from here RunOnLoop queues its tasks, and the loop finds them
    // on its first pass. Set afterwards, it could overwrite the false that a quickly ending loop
    // has stored.
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    loopRunning_ = true;
  }
  serverThread_ = std::thread(&CoapGovernor::CoapServerRun, this);
  RUX_LOGI(kLogTag, "StartCoapServer");
  return 1;
}

// Each turn runs the posted tasks, then lets libcoap work until traffic, a wake or the timeout,
// then drops expired uploads. On quit_ it still runs the tasks left in the queue, because their
// posters are waiting.
void CoapGovernor::CoapServerRun() {
  RUX_LOGI(kLogTag, "coap server run begin");
  base::threading::SetThreadName(-1, "COSR");
  // Stored before any task or handler runs, so that calls made from them are recognised by
  // IsLoopThread.
  loopThreadId_ = std::this_thread::get_id();
  while (!quit_) {
    RunLoopTasks(context_);
    if (quit_) break;
    // Idle uploads time out only while exchanges are kept; an idle server sleeps.
    int wait_ms = sliceProcessor_->size() > 0 ? 1000 : -1;
    rpcasynccoapgovernor::CoapTurn(context_, wakeFd_, wait_ms);
    sliceProcessor_->Expire(NowMs());
  }
  std::vector<LoopTask> left;
  {
    // Clearing the flag and taking the queue under one lock leaves no gap: a task is either in
    // left and runs below, or its poster sees loopRunning_ false and runs it itself. A task
    // stranded in the queue would block its poster in RunOnLoop for good.
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    loopRunning_ = false;
    left.swap(loopTasks_);
  }
  // context_ is still valid here, since DeInit frees it after joining this thread.
  for (auto& task : left) task(context_);
  // Reset last, so that the remaining tasks still count as running on the loop. It must be reset
  // because the system may give the same id to a later thread, which would then be taken for the
  // loop.
  loopThreadId_ = std::thread::id();
  RUX_LOGI(kLogTag, "coap server run end");
}

// With no loop running the stored id is the default one, which equals no running thread's id, so
// the answer is false.
bool CoapGovernor::IsLoopThread() const { return loopThreadId_.load() == std::this_thread::get_id(); }

void CoapGovernor::RunLoopTasks(coap_context_t* context) {
  std::vector<LoopTask> tasks;
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    // The swap lets tasks run without loopTaskLock_, so other threads can post meanwhile; what
    // they post waits for the next pass.
    tasks.swap(loopTasks_);
  }
  for (auto& task : tasks) task(context);
}

// The caller must not hold a lock that the task or a request handler takes, such as resourceLock_
// or localAttrLock_: the wait below has no timeout and the loop would be blocked on that lock.
void CoapGovernor::RunOnLoop(LoopTask task) {
  if (IsLoopThread()) {
    // Queueing here would make the loop wait for itself.
    task(context_);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    if (loopRunning_) {
      // The promise is shared between the waiting caller and the queued task, so it outlives
      // whichever of the two finishes first.
      loopTasks_.push_back([task, done](coap_context_t* context) {
        task(context);
        done->set_value();
      });
      // Written under loopTaskLock_ because loopRunning_ then guarantees an open descriptor:
      // DeInit closes it after the join, and the loop needs this lock to clear the flag before it
      // can end.
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof(one));
    } else {
      // An empty done marks that nothing was queued, which lets the task run below after the lock
      // is released.
      done.reset();
    }
  }
  if (!done) {
    // Tasks must therefore accept a null context: AddUriResource reports failure, and the
    // deregistering tasks merely clear pointers.
    task(nullptr);
    return;
  }
  finished.wait();
}

// Stops the loop, joins it, and then takes down what it used; the order keeps the context, the
// descriptor and the resources valid until the thread has ended. Calling it without a running
// server is fine and returns 0.
int CoapGovernor::DeInit() {
  // A handler's callback cannot stop the loop it runs on: that would join itself, or wait for a
  // DeInit that is joining it.
  if (IsLoopThread()) {
    RUX_LOGE(kLogTag, "DeInit from the server thread refused");
    return -1;
  }
  std::lock_guard<std::mutex> life(lifeLock_);
  RUX_LOGI(kLogTag, "DeInit");
  available_ = false;
  // Set before the wake, so that the woken loop finds it true.
  quit_ = true;
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    if (loopRunning_) {
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof(one));
    }
  }
  if (serverThread_.joinable()) serverThread_.join();
  if (context_) {
    {
      // The context frees its resources with it.
      std::lock_guard<std::mutex> guard(resourceLock_);
      // Clearing the pointers first makes HasUriSource answer false and keeps
      // DeregisterAllUriSource, called further down, from touching freed resources.
      for (auto& entry : resources_) entry.second->resource = nullptr;
    }
    coap_free_context(context_);
    context_ = nullptr;
  }
  if (wakeFd_ >= 0) close(wakeFd_);
  wakeFd_ = -1;
  {
    std::lock_guard<std::mutex> guard(localAttrLock_);
    localAttributes_.clear();
  }
  {
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    remoteAttributes_.clear();
  }
  std::map<std::string, std::shared_ptr<coapgov::CoapClient>> clients;
  {
    // Each client goes with its last holder: a request in progress keeps its own.
    std::lock_guard<std::mutex> guard(clientLock_);
    clients.swap(clients_);
  }
  // Released after clientLock_, so that a client's destruction does not run under that lock.
  clients.clear();
  ClearHeartbeats();
  // The loop has ended, so the task runs on this thread with a null context and just empties the
  // table. The next start registers the two entry names anew.
  DeregisterAllUriSource();
  return 0;
}

// Releases nothing; the teardown is in DeInit, which the destructor also calls.
void CoapGovernor::Destroy() { RUX_LOGI(kLogTag, "Destroy"); }

// Unlike RunOnLoop, this gives the caller no way to learn when the task has finished.
void CoapGovernor::RunOnGovernorThread(std::function<void()> task) { taskThread_.PostTask(std::move(task), ""); }

// ---- local attribute table ----

int CoapGovernor::AddAttribute(std::shared_ptr<Attribute> attribute) {
  // An attribute that cannot be keyed is dropped, and the caller still gets 0.
  if (!attribute || attribute->uuid.empty()) return 0;
  std::lock_guard<std::mutex> guard(localAttrLock_);
  // emplace keeps the first entry: adding another attribute with a known uuid changes nothing, so
  // a replacement needs RemoveAttribute first.
  localAttributes_.emplace(attribute->uuid, attribute);
  return 0;
}

int CoapGovernor::AddAttributeList(AttributeList attributes) {
  RUX_LOGI(kLogTag, "AddAttributeList");
  // The lock is taken anew for each attribute, so a request handled meanwhile may see part of the
  // list.
  for (auto& attribute : attributes) AddAttribute(attribute);
  return 0;
}

int CoapGovernor::RemoveAttribute(std::shared_ptr<Attribute> attribute) {
  RUX_LOGI(kLogTag, "RemoveAttribute");
  if (!attribute) return 0;
  std::lock_guard<std::mutex> guard(localAttrLock_);
  // Matched by uuid, so a different object with the same uuid removes the entry as well. The URI
  // resources of its handle are a separate table and are not touched.
  localAttributes_.erase(attribute->uuid);
  return 0;
}

int CoapGovernor::RemoveAttributeList(AttributeList attributes) {
  RUX_LOGI(kLogTag, "RemoveAttributeList");
  std::lock_guard<std::mutex> guard(localAttrLock_);
  for (auto& attribute : attributes)
    if (attribute) localAttributes_.erase(attribute->uuid);
  return 0;
}

int CoapGovernor::RemoveService() {
  RUX_LOGI(kLogTag, "RemoveService");
  std::lock_guard<std::mutex> guard(localAttrLock_);
  localAttributes_.clear();
  return 0;
}

// Publishes two resources per attribute now in the table, one for writing and one for switching
// notifications. Attributes added later need another call, which skips the names already
// registered.
int CoapGovernor::AddService() {
  RUX_LOGI(kLogTag, "AddService");
  // The handles are taken under the lock and registered after it: registration waits for the
  // server thread, whose handlers take this lock.
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> guard(localAttrLock_);
    for (auto& entry : localAttributes_) handles.push_back(entry.second->handle);
  }
  for (uint32_t handle : handles) {
    // The names are derived from the handle alone, so attributes sharing a handle share their
    // resources.
    std::string write_name = coapgov::WriteResourceName(handle);
    RUX_LOGI(kLogTag, "register resources(%s, type=%d)", write_name.c_str(), kWriteSource);
    RegisterUriSource(write_name, kWriteSource);
    std::string notify_name = coapgov::NotifyResourceName(handle);
    RUX_LOGI(kLogTag, "register resources(%s, type=%d)", notify_name.c_str(), kNotifySource);
    RegisterUriSource(notify_name, kNotifySource);
  }
  return 0;
}

// The shared pointer keeps the attribute alive for the caller even if it is removed from the table
// right after.
std::shared_ptr<Attribute> CoapGovernor::FindLocalAttribute(const std::string& uuid) {
  std::lock_guard<std::mutex> guard(localAttrLock_);
  auto it = localAttributes_.find(uuid);
  return it == localAttributes_.end() ? nullptr : it->second;
}

std::shared_ptr<Attribute> CoapGovernor::GetAttributeFromLocalGattServerByHandle(uint32_t handle) {
  std::lock_guard<std::mutex> guard(localAttrLock_);
  // The table is keyed by uuid, so a handle needs a full scan; if two attributes carry the same
  // handle, the one with the smaller uuid is returned.
  for (auto& entry : localAttributes_)
    if (entry.second->handle == handle) return entry.second;
  RUX_LOGI(kLogTag, "return attribute is nullptr");
  return nullptr;
}

// ---- resources ----

void CoapGovernor::AddAttrRead(coap_context_t* context) {
  RUX_LOGI(kLogTag, "AddAttrRead");
  coap_resource_t* resource = NewResource(kReadName);
  // A failure here does not stop the start: the server then runs without this resource.
  if (!resource) return;
  coap_register_handler(resource, COAP_REQUEST_GET, &CoapGovernor::OnRead);
  coap_add_resource(context, resource);
}

void CoapGovernor::AddAttrFind(coap_context_t* context) {
  RUX_LOGI(kLogTag, "AddAttrFind");
  coap_resource_t* resource = NewResource(kFindName);
  if (!resource) return;
  coap_register_handler(resource, COAP_REQUEST_GET, &CoapGovernor::OnFind);
  coap_add_resource(context, resource);
}

// Must run on the loop thread, or before that thread starts, and without resourceLock_ held, as it
// takes the lock itself. Its result reaches other threads through the record.
bool CoapGovernor::AddUriResource(coap_context_t* context, const std::shared_ptr<CoapUriResouce>& record, int type) {
  // Clearing requested lets a later RegisterUriSource for the same name try again; left set, it
  // would make that call return early.
  auto failed = [&] {
    std::lock_guard<std::mutex> guard(resourceLock_);
    record->requested = false;
    return false;
  };
  // RunOnLoop passes null when no loop runs. The record stays in the table without a resource.
  if (!context) return failed();
  coap_str_const_t* path = coap_new_str_const(reinterpret_cast<const uint8_t*>(record->name.data()),
                                              record->name.size());
  if (!path) {
    RUX_LOGI(kLogTag, type == kNotifySource ? "resource path is NULL" : "resource path is null");
    return failed();
  }
  coap_resource_t* resource =
      coap_resource_init(path, COAP_RESOURCE_FLAGS_NOTIFY_CON | COAP_RESOURCE_FLAGS_RELEASE_URI);
  if (!resource) {
    coap_delete_str_const(path);
    RUX_LOGE(kLogTag, type == kNotifySource ? "coap resource init return null"
                                                     : "addAttrWrite resourcePath coap_resource_init return NULL");
    return failed();
  }
  // The type decides the one method that gets a handler: PUT for write and notify resources, POST
  // for a protocol entry. The record does not keep the type.
  switch (type) {
    case kWriteSource:
      RUX_LOGI(kLogTag, "attr write url : %s", record->name.c_str());
      coap_register_handler(resource, COAP_REQUEST_PUT, &CoapGovernor::OnWrite);
      break;
    case kNotifySource:
      RUX_LOGI(kLogTag, "add attribute notifyset url : %s", record->name.c_str());
      coap_register_handler(resource, COAP_REQUEST_PUT, &CoapGovernor::OnNotifySet);
      break;
    default:
      coap_register_handler(resource, COAP_REQUEST_POST, &CoapGovernor::OnProtoEntry);
      break;
  }
  coap_add_resource(context, resource);
  // Both fields change under one lock, so RegisterUriSource sees the name as either requested or
  // existing, with no moment between in which it would create a second resource.
  std::lock_guard<std::mutex> guard(resourceLock_);
  record->resource = resource;
  record->requested = false;
  return true;
}

// Of several threads registering the same new name, one marks it requested and posts the creation.
// The others return at once, possibly before the resource exists.
void CoapGovernor::RegisterUriSource(const std::string& name, int type) {
  RUX_LOGI(kLogTag, "%s: register coap uri source", "RegisterUriSource");
  // Types run from 1 to 3; a 0 or a 4 is dropped before it can leave a record in the table.
  if (type < kWriteSource || type > kProtocolEntry) return;
  std::shared_ptr<CoapUriResouce> record;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    auto it = resources_.find(name);
    if (it == resources_.end()) {
      RUX_LOGD(kLogTag, "coap uri resource map insert new coap uri");
      record = std::make_shared<CoapUriResouce>();
      record->name = name;
      resources_[name] = record;
    } else {
      RUX_LOGI(kLogTag, "uri(%s) already exists in coap uri resource map, ignore it!", name.c_str());
      record = it->second;
    }
    // The type is not compared: a name registered as kWriteSource and asked for again as
    // kNotifySource keeps its write handler.
    if (record->resource || record->requested) {
      RUX_LOGI(kLogTag, "resource(%s,type=%d) has been registered, it will not be registered again",
               name.c_str(), type);
      return;
    }
    // Set under the same lock as the test above, which is what makes that test decide between
    // concurrent callers.
    record->requested = true;
  }
  if (type == kWriteSource) RUX_LOGI(kLogTag, "add attribute write source : %s", name.c_str());
  if (type == kNotifySource) RUX_LOGI(kLogTag, "add attribute notify source : %s", name.c_str());
  if (type == kProtocolEntry) RUX_LOGI(kLogTag, "add support all source : %s", name.c_str());
  // Called after the lock is released, because AddUriResource takes it on the loop thread while
  // this thread waits.
  RunOnLoop([this, record, type](coap_context_t* context) { AddUriResource(context, record, type); });
}

void CoapGovernor::DeregisterUriSource(const std::string& name) {
  std::shared_ptr<CoapUriResouce> record;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    auto it = resources_.find(name);
    if (it == resources_.end()) {
      RUX_LOGE(kLogTag, "not found deregister name: %s", name.c_str());
      return;
    }
    record = it->second;
    // The name disappears from the table at once, while the shared record lives on in the task
    // that deletes its resource.
    resources_.erase(it);
  }
  RunOnLoop([this, record](coap_context_t* context) {
    std::lock_guard<std::mutex> guard(resourceLock_);
    // A null context means that no loop is running, so there is no libcoap resource to delete and
    // clearing the pointer is enough.
    if (context && record->resource) {
      RUX_LOGI(kLogTag, "delete resource");
      coap_delete_resource(context, record->resource);
    }
    record->resource = nullptr;
  });
  RUX_LOGI(kLogTag, "%s: deregister uri source name: %s", name.c_str(), "DeregisterUriSource");
}

// Covers the names in the table, including the two protocol entries. The find and read resources
// are not recorded there and stay with the context until it is freed.
void CoapGovernor::DeregisterAllUriSource() {
  RUX_LOGI(kLogTag, "%s: deregister all uri source", "DeregisterAllUriSource");
  std::map<std::string, std::shared_ptr<CoapUriResouce>> records;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    records.swap(resources_);
  }
  // One task handles the whole batch, so the caller waits once; the captured copy of the map keeps
  // the records alive until it has run.
  RunOnLoop([this, records](coap_context_t* context) {
    std::lock_guard<std::mutex> guard(resourceLock_);
    for (auto& entry : records) {
      if (context && entry.second->resource) coap_delete_resource(context, entry.second->resource);
      entry.second->resource = nullptr;
    }
  });
}

bool CoapGovernor::HasUriSource(const std::string& name) {
  std::lock_guard<std::mutex> guard(resourceLock_);
  auto it = resources_.find(name);
  // A name whose creation is still pending or has failed is in the table with a null resource and
  // counts as absent.
  return it != resources_.end() && it->second->resource;
}

}  // namespace rux
