// Test helpers of remote method invocation: an in-memory network of loopback governors that
// carries every message between the runtimes of one process by the peer's IP text, on one
// delivery thread of its own (as a governor's client thread reports), and keeps what went over it;
// and one device, an app manager with a recording app layer, an RMI controller over that network
// and a service manager with its own event station.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_env.h"
#include "rmi_framework/event_station.h"
#include "rmi_framework/rmi_controller.h"
#include "service_manager/service_manager.h"

struct Captured {
  std::string to;  // the peer's IP text
  bool async;      // the asynchronous service (blocks), else RPC over IP
  unsigned cmd;
  std::string payload;
};

class LoopbackNet {
 public:
  LoopbackNet() : thread_([this] { Run(); }) {}
  ~LoopbackNet() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  // Waits until every message sent so far, and all they caused, has been delivered.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return tasks_.empty() && !busy_; });
  }
  void Listen(const std::string& ip, bool async, rux::rmi::MessageHandler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    (async ? async_ : ip_)[ip] = std::move(h);
  }
  // The handler at ip, or an empty one; the message is kept either way.
  rux::rmi::MessageHandler Route(const std::string& ip, bool async, unsigned cmd, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.push_back({ip, async, cmd, payload});
    auto& table = async ? async_ : ip_;
    auto it = table.find(ip);
    return it == table.end() ? rux::rmi::MessageHandler() : it->second;
  }
  bool Knows(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_.count(ip) != 0;
  }
  std::vector<Captured> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Captured> out;
    out.swap(captured_);
    return out;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      busy_ = true;
      lock.unlock();
      task();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool busy_ = false;
  bool stop_ = false;
  std::map<std::string, rux::rmi::MessageHandler> ip_;
  std::map<std::string, rux::rmi::MessageHandler> async_;
  std::vector<Captured> captured_;
  std::thread thread_;
};

class LoopIpGovernor : public rux::rmi::IRpcIpGovernor {
 public:
  LoopIpGovernor(LoopbackNet& net, std::string ownIp) : net_(net), ip_(std::move(ownIp)) {}
  int StartServer(rux::rmi::MessageHandler h) override {
    net_.Listen(ip_, false, std::move(h));
    return 55683;
  }
  // An unknown address fails at once, as a first send that found no peer.
  int SendRequest(const std::string& ip, unsigned, int, int cmd, int id, const std::string& payload,
                  ResultFn done) override {
    if (!net_.Knows(ip)) return -1;
    LoopbackNet* net = &net_;
    net_.Post([net, ip, cmd, id, payload, done] {
      rux::rmi::MessageHandler h = net->Route(ip, false, static_cast<unsigned>(cmd), payload);
      if (h) h(payload, static_cast<unsigned>(cmd));
      done(h ? 205 : 506, id);
    });
    return 0;
  }

 private:
  LoopbackNet& net_;
  std::string ip_;
};

class LoopAsyncGovernor : public rux::rmi::IRpcAsyncGovernor {
 public:
  LoopAsyncGovernor(LoopbackNet& net, std::string ownIp) : net_(net), ip_(std::move(ownIp)) {}
  int StartService(bool dtls, rux::rmi::MessageHandler h) override {
    dtls_ = dtls;
    net_.Listen(ip_, true, std::move(h));
    return 0;
  }
  int SendMsg(const std::string&, const std::string&, const std::string& ip, uint32_t, uint32_t cmd,
              const std::string& payload, Completion done) override {
    LoopbackNet* net = &net_;
    net_.Post([net, ip, cmd, payload, done] {
      rux::rmi::MessageHandler h = net->Route(ip, true, cmd, payload);
      if (h) h(payload, cmd);
      done(h ? 204 : 404);
    });
    return 1;
  }
  void DeliverRpcInfo(const rux::rmi::RmiLinkInfo& info) override { links.push_back(info); }
  bool GetCurrentEnableDtls() override { return dtls_; }
  std::vector<rux::rmi::RmiLinkInfo> links;

 private:
  LoopbackNet& net_;
  std::string ip_;
  bool dtls_ = false;
};

// One runtime on the loopback network at ip, with short id hash idHash.
struct Device {
  Device(LoopbackNet& net, const std::string& ip, const std::string& idHash)
      : apps(env), mgr(&apps, &rmi, nullptr), async(net, ip), ip(ip) {
    mgr.setIdentity(idHash, "dev-" + idHash);
    rux::rmi::RmiTransports t;
    t.makeIpGovernor = [&net, ip] { return std::unique_ptr<rux::rmi::IRpcIpGovernor>(new LoopIpGovernor(net, ip)); };
    t.async = &async;
    rmi.init(&mgr, &apps, t);
  }
  rux::event::EventStation& station() { return static_cast<rux::event::EventStation&>(mgr.eventStation()); }

  RecordingEnv env;
  rux::AppManager apps;
  rux::rmi::RMIController rmi;
  rux::ServiceManagerV2 mgr;
  LoopAsyncGovernor async;
  const std::string ip;
};
