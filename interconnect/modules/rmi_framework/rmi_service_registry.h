// The remote-method framework's registry of local service servers and the classes around it. The
// handler of first-version requests asks ServiceManager for the server of a request's service when
// the service manager does not know the service. In this system nothing registers a server, a
// local service client or an IoT service, so those lookups come back empty; the classes keep the
// framework's behaviour for the day something does.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RUXServiceProto.pb.h"

namespace rux {

namespace threading {

// A fixed number of workers taking tasks from one first-in first-out queue.
class FixedThreadPool {
 public:
  explicit FixedThreadPool(size_t workers);
  ~FixedThreadPool();
  FixedThreadPool(const FixedThreadPool&) = delete;
  FixedThreadPool& operator=(const FixedThreadPool&) = delete;
  void post(std::function<void()> task);

 private:
  struct Data {
    std::mutex mutex;
    std::condition_variable cv;
    bool shutdown = false;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<Data> data_;
  std::vector<std::thread> workers_;
};

}  // namespace threading

class IServiceListener {
 public:
  virtual ~IServiceListener() = default;
  virtual void onRequest(const std::string& serviceId, const RUXServiceProto::RUXRequest& request) = 0;
  virtual void onResponse(const std::string& id, const RUXServiceProto::RUXResponse& response) = 0;
};

class ServiceBase {
 public:
  virtual ~ServiceBase() = default;
  virtual int request(RUXServiceProto::RUXRequest&) { return 0; }
  virtual int response(RUXServiceProto::RUXResponse&) { return 0; }

  std::string id;  // for a remote client its client id
  std::string serviceId;
  std::string idHash;
  std::string ip;
  int32_t port = 0;
  bool connected = false;
  std::shared_ptr<IServiceListener> listener;
};

class LocalServiceServer;

class RemoteServiceClient : public ServiceBase {
 public:
  int32_t handOver = 0;
  std::weak_ptr<LocalServiceServer> server;  // weak: the server holds its clients
};

class LocalServiceServer : public ServiceBase, public std::enable_shared_from_this<LocalServiceServer> {
 public:
  // Files the requesting client under its client id and the request id, hands the request to the
  // listener; always 0.
  int handleRequest(RUXServiceProto::RUXRequest& request);
  std::shared_ptr<RemoteServiceClient> clientById(const std::string& clientId);
  std::shared_ptr<RemoteServiceClient> clientByRequest(const std::string& requestId);

  int32_t handOver = 0;

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceClient>> byClient_;
  std::unordered_map<std::string, std::shared_ptr<RemoteServiceClient>> byRequest_;
};

class ServiceManager {
 public:
  static ServiceManager* GetInstance();
  std::shared_ptr<LocalServiceServer> findLocalServiceServer(const std::string& serviceId);
  void addLocalServiceServer(const std::shared_ptr<LocalServiceServer>& server);
  void setThreadPool(const std::shared_ptr<threading::FixedThreadPool>& pool);
  std::shared_ptr<threading::FixedThreadPool> threadPool();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<LocalServiceServer>> servers_;
  std::shared_ptr<threading::FixedThreadPool> pool_;
};

class IotServiceManager {
 public:
  static IotServiceManager* GetInstance();
  std::shared_ptr<ServiceBase> getService(const std::string& serviceId);
  void addService(const std::shared_ptr<ServiceBase>& service);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ServiceBase>> services_;
};

class LocalServiceClient : public ServiceBase, public std::enable_shared_from_this<LocalServiceClient> {
 public:
  explicit LocalServiceClient(ServiceManager* manager = ServiceManager::GetInstance()) : manager_(manager) {}
  // To a connected server of the service (its answer); -6 when its servers are all unconnected;
  // 1 when posted to an IoT service or a local server on the pool; -7 when nothing serves it.
  int request(RUXServiceProto::RUXRequest& request) override;
  int response(RUXServiceProto::RUXResponse& response) override;
  void addServer(const std::shared_ptr<ServiceBase>& server) { servers_.push_back(server); }

 private:
  ServiceManager* manager_;
  std::vector<std::shared_ptr<ServiceBase>> servers_;
};

}  // namespace rux
