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

constexpr const char* kCoapGovernorTag = "CoapGovernor";
constexpr const char* kFindName = "gatt-characteristics";
constexpr const char* kReadName = "gatt-characteristics-value";
constexpr const char* kEntryNames[] = {"32", "256"};
constexpr const char* kBindAddress = "0.0.0.0";
constexpr int kWriteConflict = -17;  // a write callback's refusal, answered 4.09

using rpcasynccoapgovernor::NowMs;

std::string QueryText(const coap_string_t* query) {
  return query && query->s ? std::string(reinterpret_cast<const char*>(query->s), query->length) : std::string();
}

std::string ResourceName(coap_resource_t* resource) {
  coap_str_const_t* path = resource ? coap_resource_get_uri_path(resource) : nullptr;
  return path && path->s ? std::string(reinterpret_cast<const char*>(path->s), path->length) : std::string();
}

// A resource that owns its path: libcoap's coap_make_str_const shares one static buffer between
// threads, and other CoAP parts of the runtime run their own libcoap threads.
coap_resource_t* NewResource(const std::string& name) {
  coap_str_const_t* path = coap_new_str_const(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  if (!path) return nullptr;
  coap_resource_t* resource = coap_resource_init(path, COAP_RESOURCE_FLAGS_NOTIFY_CON | COAP_RESOURCE_FLAGS_RELEASE_URI);
  if (!resource) coap_delete_str_const(path);
  return resource;
}

// Peer text in a log line: at most 32 characters, so a long role cannot flood the log.
std::string Clip(const std::string& text) { return text.size() > 32 ? text.substr(0, 32) + "..." : text; }

// A request served by a handler: the message view in, the message view out, the governor from the
// context, so the handlers themselves never touch libcoap.
template <typename Work>
void Serve(coap_session_t* session, const coap_pdu_t* request, coap_pdu_t* response, Work work) {
  auto* self = static_cast<CoapGovernor*>(coap_get_app_data(coap_session_get_context(session)));
  if (!self) return;
  int port = 0;
  std::string address = rpcasynccoapgovernor::PeerAddress(session, &port);
  coap::Message in = rpcasynccoapgovernor::FromPdu(request);
  coap::Message out;
  work(self, in, address, port, &out);
  rpcasynccoapgovernor::FillPdu(out, response);
}

}  // namespace

CoapGovernor& CoapGovernor::GetInstance() {
  static CoapGovernor instance;
  return instance;
}

CoapGovernor::CoapGovernor() : sliceProcessor_(std::make_shared<CoapSliceProcessing>()) {
  rpcasynccoapgovernor::CoapStartupOnce();
  taskThread_.SetName("coapgov serv");
  taskThread_.Start();
  taskThread_.PostTask([] { base::threading::SetThreadName(-1, "coapgov serv"); }, "");
  RUX_LOGI(kCoapGovernorTag, "CoapGovernor");
}

CoapGovernor::~CoapGovernor() {
  RUX_LOGI(kCoapGovernorTag, "~CoapGovernor");
  DeInit();
  taskThread_.Stop();
}

int CoapGovernor::Init() {
  if (IsLoopThread()) return 0;  // running already; never wait for a DeInit that joins this thread
  std::lock_guard<std::mutex> life(lifeLock_);
  rpcasynccoapgovernor::CoapStartupOnce();
  if (serverThread_.joinable()) {
    RUX_LOGI(kCoapGovernorTag, "CoapGovernor Init successful");
    return 0;
  }
  quit_ = false;
  available_ = StartCoapServer() == 1;
  RUX_LOGI(kCoapGovernorTag, available_ ? "CoapGovernor Init successful" : "CoapGovernor Init failed");
  return available_ ? 0 : -1;
}

int CoapGovernor::StartCoapServer() {
  coap_context_t* context = coap_new_context(nullptr);
  if (!context) {
    RUX_LOGD(kCoapGovernorTag, "[coap]coap_new_context failed!");
    return 0;
  }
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
      RUX_LOGE(kCoapGovernorTag, "failed to startCoapServer");
      coap_free_context(context);
      return 0;
    }
    bool retry = false;
    for (struct addrinfo* ai = result; ai && !endpoint && !retry; ai = ai->ai_next) {
      coap_address_t address;
      coap_address_init(&address);
      if (ai->ai_addrlen > sizeof(address.addr)) continue;
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) break;
      address.size = ai->ai_addrlen;
      memcpy(&address.addr, ai->ai_addr, ai->ai_addrlen);
      endpoint = coap_new_endpoint(context, &address, COAP_PROTO_UDP);
      if (endpoint) {
        RUX_LOGI(kCoapGovernorTag,
                 ai->ai_family == AF_INET ? "coap create ipv4 udp endpoint, port = %d"
                                          : "coap create ipv6 udp endpoint, port = %d",
                 port);
        break;
      }
      RUX_LOGI(kCoapGovernorTag, "coap cannot create UDP endpoint, retry ...");
      if (retries < kPortRetries) {
        ++retries;
        ++port;
        RUX_LOGI(kCoapGovernorTag, "coap retry port: %d", port);
        retry = true;
      }
    }
    freeaddrinfo(result);
    if (!retry) break;
  }
  if (!endpoint) {
    // No socket means nothing to serve and nothing that could wake the loop: not available.
    RUX_LOGE(kCoapGovernorTag, "no UDP endpoint on ports %d to %d, the server is not started", kServerPort, port);
    coap_free_context(context);
    return 0;
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    RUX_LOGE(kCoapGovernorTag, "eventfd: %s", strerror(errno));
    coap_free_context(context);
    return 0;
  }
  port_ = port;
  context_ = context;
  // The loop thread does not run yet: the fixed resources are made here directly.
  AddAttrRead(context);
  AddAttrFind(context);
  RUX_LOGI(kCoapGovernorTag, "register resources(%s, type=%d)", "32", kProtocolEntry);
  for (const char* name : kEntryNames) {
    auto record = std::make_shared<CoapUriResouce>();
    record->name = name;
    {
      std::lock_guard<std::mutex> guard(resourceLock_);
      resources_[name] = record;
    }
    AddUriResource(context, record, kProtocolEntry);
  }
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    loopRunning_ = true;
  }
  serverThread_ = std::thread(&CoapGovernor::CoapServerRun, this);
  RUX_LOGI(kCoapGovernorTag, "StartCoapServer");
  return 1;
}

void CoapGovernor::CoapServerRun() {
  RUX_LOGI(kCoapGovernorTag, "coap server run begin");
  base::threading::SetThreadName(-1, "COSR");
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
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    loopRunning_ = false;
    left.swap(loopTasks_);
  }
  for (auto& task : left) task(context_);
  loopThreadId_ = std::thread::id();
  RUX_LOGI(kCoapGovernorTag, "coap server run end");
}

bool CoapGovernor::IsLoopThread() const { return loopThreadId_.load() == std::this_thread::get_id(); }

void CoapGovernor::RunLoopTasks(coap_context_t* context) {
  std::vector<LoopTask> tasks;
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    tasks.swap(loopTasks_);
  }
  for (auto& task : tasks) task(context);
}

void CoapGovernor::RunOnLoop(LoopTask task) {
  if (IsLoopThread()) {
    task(context_);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> guard(loopTaskLock_);
    if (loopRunning_) {
      loopTasks_.push_back([task, done](coap_context_t* context) {
        task(context);
        done->set_value();
      });
      uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof(one));
    } else {
      done.reset();
    }
  }
  if (!done) {
    task(nullptr);
    return;
  }
  finished.wait();
}

int CoapGovernor::DeInit() {
  // A handler's callback cannot stop the loop it runs on: that would join itself, or wait for a
  // DeInit that is joining it.
  if (IsLoopThread()) {
    RUX_LOGE(kCoapGovernorTag, "DeInit from the server thread refused");
    return -1;
  }
  std::lock_guard<std::mutex> life(lifeLock_);
  RUX_LOGI(kCoapGovernorTag, "DeInit");
  available_ = false;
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
  clients.clear();
  ClearHeartbeats();
  DeregisterAllUriSource();
  return 0;
}

void CoapGovernor::Destroy() { RUX_LOGI(kCoapGovernorTag, "Destroy"); }

void CoapGovernor::RunOnGovernorThread(std::function<void()> task) { taskThread_.PostTask(std::move(task), ""); }

// ---- local attribute table ----

int CoapGovernor::AddAttribute(std::shared_ptr<Attribute> attribute) {
  if (!attribute || attribute->uuid.empty()) return 0;
  std::lock_guard<std::mutex> guard(localAttrLock_);
  localAttributes_.emplace(attribute->uuid, attribute);
  return 0;
}

int CoapGovernor::AddAttributeList(AttributeList attributes) {
  RUX_LOGI(kCoapGovernorTag, "AddAttributeList");
  for (auto& attribute : attributes) AddAttribute(attribute);
  return 0;
}

int CoapGovernor::RemoveAttribute(std::shared_ptr<Attribute> attribute) {
  RUX_LOGI(kCoapGovernorTag, "RemoveAttribute");
  if (!attribute) return 0;
  std::lock_guard<std::mutex> guard(localAttrLock_);
  localAttributes_.erase(attribute->uuid);
  return 0;
}

int CoapGovernor::RemoveAttributeList(AttributeList attributes) {
  RUX_LOGI(kCoapGovernorTag, "RemoveAttributeList");
  std::lock_guard<std::mutex> guard(localAttrLock_);
  for (auto& attribute : attributes)
    if (attribute) localAttributes_.erase(attribute->uuid);
  return 0;
}

int CoapGovernor::RemoveService() {
  RUX_LOGI(kCoapGovernorTag, "RemoveService");
  std::lock_guard<std::mutex> guard(localAttrLock_);
  localAttributes_.clear();
  return 0;
}

int CoapGovernor::AddService() {
  RUX_LOGI(kCoapGovernorTag, "AddService");
  // The handles are taken under the lock and registered after it: registration waits for the
  // server thread, whose handlers take this lock.
  std::vector<uint32_t> handles;
  {
    std::lock_guard<std::mutex> guard(localAttrLock_);
    for (auto& entry : localAttributes_) handles.push_back(entry.second->handle);
  }
  for (uint32_t handle : handles) {
    std::string write_name = coapgov::WriteResourceName(handle);
    RUX_LOGI(kCoapGovernorTag, "register resources(%s, type=%d)", write_name.c_str(), kWriteSource);
    RegisterUriSource(write_name, kWriteSource);
    std::string notify_name = coapgov::NotifyResourceName(handle);
    RUX_LOGI(kCoapGovernorTag, "register resources(%s, type=%d)", notify_name.c_str(), kNotifySource);
    RegisterUriSource(notify_name, kNotifySource);
  }
  return 0;
}

std::shared_ptr<Attribute> CoapGovernor::FindLocalAttribute(const std::string& uuid) {
  std::lock_guard<std::mutex> guard(localAttrLock_);
  auto it = localAttributes_.find(uuid);
  return it == localAttributes_.end() ? nullptr : it->second;
}

std::shared_ptr<Attribute> CoapGovernor::GetAttributeFromLocalGattServerByHandle(uint32_t handle) {
  std::lock_guard<std::mutex> guard(localAttrLock_);
  for (auto& entry : localAttributes_)
    if (entry.second->handle == handle) return entry.second;
  RUX_LOGI(kCoapGovernorTag, "return attribute is nullptr");
  return nullptr;
}

// ---- resources ----

void CoapGovernor::AddAttrRead(coap_context_t* context) {
  RUX_LOGI(kCoapGovernorTag, "AddAttrRead");
  coap_resource_t* resource = NewResource(kReadName);
  if (!resource) return;
  coap_register_handler(resource, COAP_REQUEST_GET, &CoapGovernor::OnRead);
  coap_add_resource(context, resource);
}

void CoapGovernor::AddAttrFind(coap_context_t* context) {
  RUX_LOGI(kCoapGovernorTag, "AddAttrFind");
  coap_resource_t* resource = NewResource(kFindName);
  if (!resource) return;
  coap_register_handler(resource, COAP_REQUEST_GET, &CoapGovernor::OnFind);
  coap_add_resource(context, resource);
}

bool CoapGovernor::AddUriResource(coap_context_t* context, const std::shared_ptr<CoapUriResouce>& record, int type) {
  auto failed = [&] {
    std::lock_guard<std::mutex> guard(resourceLock_);
    record->requested = false;
    return false;
  };
  if (!context) return failed();
  coap_str_const_t* path = coap_new_str_const(reinterpret_cast<const uint8_t*>(record->name.data()),
                                              record->name.size());
  if (!path) {
    RUX_LOGI(kCoapGovernorTag, type == kNotifySource ? "resource path is NULL" : "resource path is null");
    return failed();
  }
  coap_resource_t* resource =
      coap_resource_init(path, COAP_RESOURCE_FLAGS_NOTIFY_CON | COAP_RESOURCE_FLAGS_RELEASE_URI);
  if (!resource) {
    coap_delete_str_const(path);
    RUX_LOGE(kCoapGovernorTag, type == kNotifySource ? "coap resource init return null"
                                                     : "addAttrWrite resourcePath coap_resource_init return NULL");
    return failed();
  }
  switch (type) {
    case kWriteSource:
      RUX_LOGI(kCoapGovernorTag, "attr write url : %s", record->name.c_str());
      coap_register_handler(resource, COAP_REQUEST_PUT, &CoapGovernor::OnWrite);
      break;
    case kNotifySource:
      RUX_LOGI(kCoapGovernorTag, "add attribute notifyset url : %s", record->name.c_str());
      coap_register_handler(resource, COAP_REQUEST_PUT, &CoapGovernor::OnNotifySet);
      break;
    default:
      coap_register_handler(resource, COAP_REQUEST_POST, &CoapGovernor::OnProtoEntry);
      break;
  }
  coap_add_resource(context, resource);
  std::lock_guard<std::mutex> guard(resourceLock_);
  record->resource = resource;
  record->requested = false;
  return true;
}

void CoapGovernor::RegisterUriSource(const std::string& name, int type) {
  RUX_LOGI(kCoapGovernorTag, "%s: register coap uri source", "RegisterUriSource");
  if (type < kWriteSource || type > kProtocolEntry) return;
  std::shared_ptr<CoapUriResouce> record;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    auto it = resources_.find(name);
    if (it == resources_.end()) {
      RUX_LOGD(kCoapGovernorTag, "coap uri resource map insert new coap uri");
      record = std::make_shared<CoapUriResouce>();
      record->name = name;
      resources_[name] = record;
    } else {
      RUX_LOGI(kCoapGovernorTag, "uri(%s) already exists in coap uri resource map, ignore it!", name.c_str());
      record = it->second;
    }
    if (record->resource || record->requested) {
      RUX_LOGI(kCoapGovernorTag, "resource(%s,type=%d) has been registered, it will not be registered again",
               name.c_str(), type);
      return;
    }
    record->requested = true;
  }
  if (type == kWriteSource) RUX_LOGI(kCoapGovernorTag, "add attribute write source : %s", name.c_str());
  if (type == kNotifySource) RUX_LOGI(kCoapGovernorTag, "add attribute notify source : %s", name.c_str());
  if (type == kProtocolEntry) RUX_LOGI(kCoapGovernorTag, "add support all source : %s", name.c_str());
  RunOnLoop([this, record, type](coap_context_t* context) { AddUriResource(context, record, type); });
}

void CoapGovernor::DeregisterUriSource(const std::string& name) {
  std::shared_ptr<CoapUriResouce> record;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    auto it = resources_.find(name);
    if (it == resources_.end()) {
      RUX_LOGE(kCoapGovernorTag, "not found deregister name: %s", name.c_str());
      return;
    }
    record = it->second;
    resources_.erase(it);
  }
  RunOnLoop([this, record](coap_context_t* context) {
    std::lock_guard<std::mutex> guard(resourceLock_);
    if (context && record->resource) {
      RUX_LOGI(kCoapGovernorTag, "delete resource");
      coap_delete_resource(context, record->resource);
    }
    record->resource = nullptr;
  });
  RUX_LOGI(kCoapGovernorTag, "%s: deregister uri source name: %s", name.c_str(), "DeregisterUriSource");
}

void CoapGovernor::DeregisterAllUriSource() {
  RUX_LOGI(kCoapGovernorTag, "%s: deregister all uri source", "DeregisterAllUriSource");
  std::map<std::string, std::shared_ptr<CoapUriResouce>> records;
  {
    std::lock_guard<std::mutex> guard(resourceLock_);
    records.swap(resources_);
  }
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
  return it != resources_.end() && it->second->resource;
}

// ---- handlers ----

void CoapGovernor::OnFind(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                          const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrFindRequest(in, text, address, port, out);
  });
}

void CoapGovernor::OnRead(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request,
                          const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrReadRequest(in, text, address, port, out);
  });
}

void CoapGovernor::OnWrite(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                           const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->HandleAttrWriteRequest(in, name, text, address, port, out);
  });
}

void CoapGovernor::OnNotifySet(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                               const coap_string_t* query, coap_pdu_t* response) {
  std::string text = QueryText(query);
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->attrNotifySetHandle(in, name, text, address, port, out);
  });
}

void CoapGovernor::OnProtoEntry(coap_resource_t* resource, coap_session_t* session, const coap_pdu_t* request,
                                const coap_string_t*, coap_pdu_t* response) {
  std::string name = ResourceName(resource);
  Serve(session, request, response, [&](CoapGovernor* self, const coap::Message& in, const std::string& address,
                                        int port, coap::Message* out) {
    self->OnRequestProtoMessagesHandle(in, name, address, port, out);
  });
}

std::shared_ptr<Endpoint> CoapGovernor::MakeRequester(const std::string& address, const std::string& port) {
  auto endpoint = std::make_shared<Endpoint>();
  BonjourServiceInfo record;
  record.texts[3] = address;
  record.texts[4] = port;
  endpoint->setBonjourService(record);
  endpoint->SetGovernor(BASIC, this);
  // Reached over this governor: Endpoint::isSameEndpoint then matches a requester without an id
  // hash to the app objects' stored peer by its address.
  endpoint->foundByGovernor = this;
  return endpoint;
}

namespace {

// Later Block2 blocks of a stored find or read answer; true when the request was one.
bool ServeLaterBlock(CoapSliceProcessing& slices, const coap::Message& request, coap::Message* response,
                     const char* name, const std::string& address, int port) {
  coap::Block block;
  if (!request.GetBlock(coap::kBlock2, &block) || block.num == 0) return false;
  std::shared_ptr<RequestMessage> record;
  slices.CombinePackage(request, response, name, address, port, &record, NowMs());
  return true;
}

}  // namespace

void CoapGovernor::HandleAttrFindRequest(const coap::Message& request, const std::string& query,
                                         const std::string& address, int port, coap::Message* response) {
  RUX_LOGI(kCoapGovernorTag, "HandleAttrFindRequest");
  if (ServeLaterBlock(*sliceProcessor_, request, response, kFindName, address, port)) return;
  std::shared_ptr<RequestMessage> record;
  if (!sliceProcessor_->FilteringRequests(request, response, kFindName, address, port, &record, NowMs())) {
    RUX_LOGI(kCoapGovernorTag, "filtering duplicate requests");
    return;
  }
  std::string uuid;
  if (!coapgov::ParseUuidQuery(query, &uuid)) {
    RUX_LOGE(kCoapGovernorTag, "3. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  auto attribute = FindLocalAttribute(uuid);
  if (!attribute) {
    RUX_LOGD(kCoapGovernorTag, "2. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  nlohmann::json answer;
  answer["handle"] = attribute->handle;
  answer["properties"] = attribute->properties;
  answer["self"] = "/gatt/characteristics/" + std::to_string(attribute->handle);
  answer["uuid"] = attribute->uuid;
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  RUX_LOGD(kCoapGovernorTag, "2. reponse %d\xef\xbc\x8c data:%s", 205, text.c_str());
  sliceProcessor_->RespondAndRemove(request, response, 205, record->key, text);
}

void CoapGovernor::HandleAttrReadRequest(const coap::Message& request, const std::string& query,
                                         const std::string& address, int port, coap::Message* response) {
  RUX_LOGI(kCoapGovernorTag, "HandleAttrReadRequest");
  if (ServeLaterBlock(*sliceProcessor_, request, response, kReadName, address, port)) return;
  std::shared_ptr<RequestMessage> record;
  if (!sliceProcessor_->FilteringRequests(request, response, kReadName, address, port, &record, NowMs())) {
    RUX_LOGI(kCoapGovernorTag, "filtering duplicate requests");
    return;
  }
  std::string uuid;
  if (!coapgov::ParseUuidQuery(query, &uuid)) {
    RUX_LOGD(kCoapGovernorTag, "4. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  auto attribute = FindLocalAttribute(uuid);
  if (!attribute) {
    RUX_LOGD(kCoapGovernorTag, "3. reponse %d", 404);
    sliceProcessor_->RespondAndRemove(request, response, 404, record->key, std::string());
    return;
  }
  attribute->value.clear();
  if (IAttributeCallback* callback = callback_) callback->OnAttributeReadRequest(attribute, MakeRequester(address, ""));
  nlohmann::json answer;
  answer["handle"] = attribute->handle;
  answer["self"] = "/gatt/characteristics/" + std::to_string(attribute->handle);
  answer["value"] = base64_encode(attribute->value.data(), attribute->value.size(), 0);
  std::string text = answer.dump();
  RUX_LOGD(kCoapGovernorTag, "2. reponse %d\xef\xbc\x8c data size:%zu", 205, text.size());
  sliceProcessor_->RespondAndRemove(request, response, 205, record->key, text);
}

int CoapGovernor::DispatchWrite(const std::string& role, int handle, const std::string& data,
                                const std::string& address, const std::string& port) {
  IAttributeCallback* callback = callback_;
  if (role == "client") {
    auto attribute = handle >= 0 ? GetAttributeFromLocalGattServerByHandle(static_cast<uint32_t>(handle)) : nullptr;
    if (!attribute || !callback) {
      RUX_LOGD(kCoapGovernorTag, "5. reponse %d", 404);
      return 404;
    }
    attribute->setValue(data);
    int ret = callback->OnAttributeWriteRequest(attribute, MakeRequester(address, port));
    RUX_LOGD(kCoapGovernorTag, "OnAttributeWriteRequest ret = %d", ret);
    if (ret == 0) {
      RUX_LOGD(kCoapGovernorTag, "2. reponse %d", 205);
      return 205;
    }
    if (ret == kWriteConflict) {
      RUX_LOGD(kCoapGovernorTag, "3. reponse %d", 409);
      return 409;
    }
    RUX_LOGD(kCoapGovernorTag, "4. reponse %d", 404);
    return 404;
  }
  // "server": a peer whose attribute this device subscribed to notifies a new value.
  std::vector<std::pair<std::shared_ptr<Endpoint>, std::vector<std::shared_ptr<Attribute>>>> matches;
  {
    std::lock_guard<std::mutex> guard(remoteAttrLock_);
    RUX_LOGD(kCoapGovernorTag, "remote gatt server size:%zu", remoteAttributes_.size());
    for (auto& entry : remoteAttributes_) {
      BonjourServiceInfo record = entry.first->getBonjourService();
      if (record.ip() != address || record.port() != port) continue;
      RUX_LOGD(kCoapGovernorTag, "match to equal ip:%s, idhash:%s", address.c_str(),
               entry.first->getShortIdHash().c_str());
      RUX_LOGD(kCoapGovernorTag, "attbute lists size:%zu", entry.second.size());
      matches.emplace_back(entry.first, entry.second);
    }
  }
  for (auto& match : matches) {
    for (auto& attribute : match.second) {
      if (handle < 0 || attribute->handle != static_cast<uint32_t>(handle)) continue;
      RUX_LOGI(kCoapGovernorTag, "DoHandleServerRoleWriteRequest");
      RUX_LOGI(kCoapGovernorTag, "match to equal handle from traversal values");
      if (!callback) {
        RUX_LOGE(kCoapGovernorTag, "3. response %d", 404);
        return 404;
      }
      attribute->setValue(data);
      callback->OnAttributeNotification(attribute, match.first);
      RUX_LOGI(kCoapGovernorTag, "2. response %d", 205);
      return 205;
    }
  }
  RUX_LOGE(kCoapGovernorTag, "3. response %d", 404);
  return 404;
}

void CoapGovernor::HandleAttrWriteRequest(const coap::Message& request, const std::string& name,
                                          const std::string& query, const std::string& address, int port,
                                          coap::Message* response) {
  RUX_LOGI(kCoapGovernorTag, "HandleAttrWriteRequest");
  coapgov::WriteQuery parsed;
  bool compliant = coapgov::ParseWriteQuery(query, &parsed) && !parsed.too_long &&
                   (parsed.role == "client" || parsed.role == "server");
  int handle = coapgov::ParseWriteResourceHandle(name);
  if (handle < 0) RUX_LOGE(kCoapGovernorTag, "1. response %d", 404);
  RUX_LOGD(kCoapGovernorTag, "attrWriteHandle remote(%s:%d) role is %s, request uri:%s", address.c_str(), port,
           Clip(parsed.role).c_str(), name.c_str());
  std::shared_ptr<RequestMessage> record;
  if (sliceProcessor_->CombinePackage(request, response, name, address, port, &record, NowMs()) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    RUX_LOGI(kCoapGovernorTag, "expect to continue receive block");
    return;
  }
  RUX_LOGD(kCoapGovernorTag, "1. remote request big package size:%zu", record->data.size());
  int status;
  if (compliant) {
    status = DispatchWrite(parsed.role, handle, record->data, address, parsed.port);
  } else {
    RUX_LOGE(kCoapGovernorTag, "non compliant roles(%s)", Clip(parsed.role).c_str());
    status = 404;
  }
  RUX_LOGI(kCoapGovernorTag, "5. response %d", status);
  sliceProcessor_->RespondAndRemove(request, response, status, record->key, std::string());
}

void CoapGovernor::attrNotifySetHandle(const coap::Message&, const std::string& name, const std::string& query,
                                       const std::string& address, int, coap::Message* response) {
  RUX_LOGI(kCoapGovernorTag, "attrNotifySetHandle");
  int handle = coapgov::ParseNotifyResourceHandle(name);
  RUX_LOGD(kCoapGovernorTag, "client(%s) request uri:%s", address.c_str(), name.c_str());
  int notify = 0;
  int status;
  if (handle < 0) {
    status = 404;
    RUX_LOGE(kCoapGovernorTag, "1. response %d", status);
  } else if (!coapgov::ParseNotifyQuery(query, &notify)) {
    status = 406;
    RUX_LOGE(kCoapGovernorTag, "2. response %d", status);
  } else if (!GetAttributeFromLocalGattServerByHandle(static_cast<uint32_t>(handle))) {
    status = 404;
    RUX_LOGE(kCoapGovernorTag, "3. response %d", status);
  } else {
    status = 205;
    RUX_LOGI(kCoapGovernorTag, "4. response %d", status);
  }
  response->code = coap::StatusToCode(status);
}

void CoapGovernor::OnRequestProtoMessagesHandle(const coap::Message& request, const std::string& name,
                                                const std::string& address, int port, coap::Message* response) {
  std::shared_ptr<RequestMessage> record;
  if (sliceProcessor_->CombinePackage(request, response, name, address, port, &record, NowMs()) !=
      CoapSliceProcessing::COMBINNATION_COMPLETE_PACKAGE) {
    RUX_LOGI(kCoapGovernorTag, "result != COMBINNATION_COMPLETE_PACKAGE, need to return early");
    return;
  }
  CoapMessageProto::CoapMessages messages;
  if (!messages.ParseFromString(record->data)) {
    RUX_LOGW(kCoapGovernorTag, "batch of %zu bytes from %s:%d does not decode, answered 4.00", record->data.size(),
             address.c_str(), port);
    sliceProcessor_->RespondAndRemove(request, response, 400, record->key, std::string());
    return;
  }
  CoapMessageProto::CoapResponses responses;
  // A batch whose list is empty (only fields of other numbers) has nothing to refuse.
  int status = 204;
  IAttributeCallback* callback = callback_;
  for (const auto& message : messages.messages()) {
    const int32_t target = message.coapmessagetargetid();
    const uint32_t app_id = static_cast<uint32_t>(target) >> 16;
    const uint32_t attr_id = static_cast<uint32_t>(target) & 0xFFFF;
    RUX_LOGD(kCoapGovernorTag,
             "%s, coapMessageType = %d, coapMessageTargetId = 0x%x, coapMessageIp = %d, coapMessagePort = %d, "
             "coapMessageValue size = %lu",
             "OnRequestProtoMessagesHandle", message.coapmessagetype(), static_cast<unsigned>(target),
             message.coapmessageip(), message.coapmessageport(),
             static_cast<unsigned long>(message.coapmessagevalue().size()));
    auto attribute = std::make_shared<Attribute>(MakeAttrUuid(app_id, attr_id));
    attribute->setValue(message.coapmessagevalue());
    auto peer = MakeRequester(address, std::to_string(message.coapmessageport()));
    peer->setIdHash(message.coapmessageidhash());
    auto* answer = responses.add_responses();
    answer->set_coapresponsetype(message.coapmessagetype());
    answer->set_coapresponsetargetid(target);
    answer->set_coapresponseanswered(true);
    // Any message from a joined client keeps it alive.
    ConnEndpoint sender(kRemoteClient, static_cast<int>(app_id), address, std::string(), std::string());
    RefreshConnectedRemote(sender);
    if (attr_id == kHeartbeatAttrId) {
      if (FindConnectedRemote(sender)) {
        status = 204;
      } else {
        status = 405;
        RUX_LOGW(kCoapGovernorTag, "not found the connected remote %s", address.c_str());
      }
      break;
    }
    switch (message.coapmessagetype()) {
      case 0:
        if (callback) callback->OnAttributeReadRequest(attribute, peer);
        answer->set_coapresponsehasvalue(true);
        answer->set_coapresponsevalue(std::string(attribute->value.begin(), attribute->value.end()));
        RUX_LOGD(kCoapGovernorTag, "value size:%zu", attribute->value.size());
        status = 204;
        break;
      case 1:
        if (callback)
          RUX_LOGD(kCoapGovernorTag, "OnAttributeWriteRequest ret = %d",
                   callback->OnAttributeWriteRequest(attribute, peer));
        status = 204;
        break;
      case 2:
        if (callback) callback->OnAttributeNotification(attribute, peer);
        status = 204;
        break;
      default:
        status = 408;
        break;
    }
  }
  sliceProcessor_->RespondAndRemove(request, response, status, record->key, responses.SerializeAsString());
}

}  // namespace rux
