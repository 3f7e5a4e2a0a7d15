/*
 * Holds the mutex-guarded tables of local service servers and IoT services and carries requests to
 * them. A LocalServiceClient tries its own list of servers first; if none offers the service, it
 * posts the request to the thread pool kept by ServiceManager, and a worker runs it.
 * LocalServiceServer::handleRequest then records who asked and calls the listener. The pool has to
 * be set before such a request is made, otherwise the client finds nothing to run it on and
 * returns -7.
 */
#include "rmi_framework/rmi_service_registry.h"

#include "base/log/rux_log.h"

namespace rux {

namespace threading {

FixedThreadPool::FixedThreadPool(size_t workers) : data_(std::make_shared<Data>()) {
  for (size_t i = 0; i < workers; ++i) {
    // Each worker holds its own reference to the shared queue state rather than a pointer to the
    // pool.
    workers_.emplace_back([data = data_] {
      std::unique_lock<std::mutex> lock(data->mutex);
      for (;;) {
        // Shutdown is tested before the queue, so tasks still waiting when the pool is destroyed
        // are dropped without being run.
        if (data->shutdown) break;
        if (data->tasks.empty()) {
          // The wait has no condition of its own; the loop tests shutdown and the queue again
          // after each wake-up, so a spurious one does no harm.
          data->cv.wait(lock);
          continue;
        }
        std::function<void()> task = std::move(data->tasks.front());
        data->tasks.pop_front();
        // The task runs without the lock, so other workers can go on and the task may itself call
        // post. A task must not throw: an exception leaving the thread ends the program.
        lock.unlock();
        task();
        lock.lock();
      }
      RUX_LOGI("SMGR_ServiceManager", "shutdown, break");
    });
  }
}

FixedThreadPool::~FixedThreadPool() {
  {
    std::lock_guard<std::mutex> lock(data_->mutex);
    data_->shutdown = true;
  }
  data_->cv.notify_all();
  // Waits for the tasks now running. The pool must not be destroyed from one of its own workers,
  // since a thread cannot join itself.
  for (auto& w : workers_) w.join();
}

void FixedThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(data_->mutex);
    data_->tasks.push_back(std::move(task));
  }
  data_->cv.notify_one();
}

}  // namespace threading

int LocalServiceServer::handleRequest(RUXServiceProto::RUXRequest& request) {
  RUX_LOGI("SMGR_LocalServiceServer", "rux_request: service %s client %s", request.serviceid().c_str(),
           request.clientid().c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A reference into the map, so filling an empty slot stores the new client at once. Later
    // requests of the same client reuse the object and only refresh its address.
    std::shared_ptr<RemoteServiceClient>& slot = byClient_[request.clientid()];
    if (!slot) {
      slot = std::make_shared<RemoteServiceClient>();
      slot->handOver = handOver;
      slot->id = request.clientid();
      slot->listener = listener;
      // shared_from_this requires that the server is already owned by a shared_ptr.
      slot->server = shared_from_this();
    }
    slot->ip = request.ip();
    slot->port = request.port();
    byRequest_[request.requestid()] = slot;
  }
  // Called after the lock is released, so the listener can look up the sender with clientById or
  // clientByRequest from inside onRequest.
  if (listener) listener->onRequest(serviceId, request);
  return 0;
}

std::shared_ptr<RemoteServiceClient> LocalServiceServer::clientById(const std::string& clientId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byClient_.find(clientId);
  return it == byClient_.end() ? nullptr : it->second;
}

std::shared_ptr<RemoteServiceClient> LocalServiceServer::clientByRequest(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byRequest_.find(requestId);
  return it == byRequest_.end() ? nullptr : it->second;
}

ServiceManager* ServiceManager::GetInstance() {
  static ServiceManager manager;
  return &manager;
}

std::shared_ptr<LocalServiceServer> ServiceManager::findLocalServiceServer(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = servers_.find(serviceId);
  return it == servers_.end() ? nullptr : it->second;
}

void ServiceManager::addLocalServiceServer(const std::shared_ptr<LocalServiceServer>& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second server with the same service id replaces the first.
  servers_[server->serviceId] = server;
}

void ServiceManager::setThreadPool(const std::shared_ptr<threading::FixedThreadPool>& pool) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_ = pool;
}

std::shared_ptr<threading::FixedThreadPool> ServiceManager::threadPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pool_;
}

IotServiceManager* IotServiceManager::GetInstance() {
  static IotServiceManager manager;
  return &manager;
}

std::shared_ptr<ServiceBase> IotServiceManager::getService(const std::string& serviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With duplicate ids the first one added wins, unlike the server table above, where the last one
  // does.
  for (const auto& s : services_)
    if (s->serviceId == serviceId) return s;
  return nullptr;
}

void IotServiceManager::addService(const std::shared_ptr<ServiceBase>& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  services_.push_back(service);
}

int LocalServiceClient::request(RUXServiceProto::RUXRequest& req) {
  constexpr const char* kTag = "SMGR_LocalServiceClient";
  RUX_LOGI(kTag, "request enter, service %s\n", req.serviceid().c_str());
  bool matched = false;
  for (const auto& server : servers_) {
    if (server->serviceId != req.serviceid()) continue;
    matched = true;
    if (server->connected && !server->ip.empty()) {
      // The return address is this client's own and goes into a copy, so the caller's request
      // stays as it was.
      RUXServiceProto::RUXRequest copy(req);
      copy.set_ip(ip);
      copy.set_port(port);
      return server->request(copy);
    }
    RUX_LOGD(kTag, "ruxRequest: this server is not connected, idHash %s\n", server->idHash.c_str());
  }
  // A service that is known but has no connected server ends here and is not looked for among the
  // IoT or local services.
  if (matched) {
    RUX_LOGE(kTag, "ruxRequest: no server is connected, abort rmi request.");
    return -6;
  }
  std::shared_ptr<threading::FixedThreadPool> pool = manager_->threadPool();
  if (std::shared_ptr<ServiceBase> iot = IotServiceManager::GetInstance()->getService(req.serviceid())) {
    if (pool) {
      // The request is captured by value because the caller's object may be gone when a worker
      // gets to it. The 1 returned means queued, not answered.
      pool->post([iot, req]() mutable { iot->request(req); });
      return 1;
    }
  }
  if (std::shared_ptr<LocalServiceServer> server = manager_->findLocalServiceServer(req.serviceid())) {
    if (pool) {
      pool->post([server, req]() mutable { server->handleRequest(req); });
      return 1;
    }
  }
  RUX_LOGE(kTag, "request exit, service is not found");
  return -7;
}

int LocalServiceClient::response(RUXServiceProto::RUXResponse& response) {
  if (listener) listener->onResponse(id, response);
  return 0;
}

}  // namespace rux
