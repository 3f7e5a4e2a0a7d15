// The peer address each level's CoAP heartbeat was joined with, kept so that the heartbeat is left
// with that same address although the endpoint's address may have changed since. Both sides of an
// app connection (remote app client and server) keep one; any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace rux {

class HeartbeatPeers {
 public:
  void Keep(int level, const std::string& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    ips_[level] = ip;
  }
  // The address joined at level, forgotten; empty when none was.
  std::string Take(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ips_.find(level);
    if (it == ips_.end()) return std::string();
    std::string ip = std::move(it->second);
    ips_.erase(it);
    return ip;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::string> ips_;
};

}  // namespace rux
