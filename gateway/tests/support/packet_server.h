// A stand-in for the hub's listening socket in unit tests: a unix sequenced-packet socket that
// accepts clients and exchanges whole packets with the newest one. Everything is non-blocking, so
// tests poll it from RunUntil predicates while the loop under test runs.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace velk {
namespace test {

class PacketServer {
 public:
  explicit PacketServer(const std::string& path) : path_(path) { listen(); }
  ~PacketServer() { close(); }
  PacketServer(const PacketServer&) = delete;
  PacketServer& operator=(const PacketServer&) = delete;

  void listen() {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 8);
  }

  // Closes the client and the listener and removes the socket file, as a hub that went away.
  void close() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
    client_ = listener_ = -1;
    ::unlink(path_.c_str());
  }

  // Takes a waiting client; true when one is connected.
  bool accept() {
    const int fd = listener_ >= 0 ? ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK) : -1;
    if (fd >= 0) {
      if (client_ >= 0) ::close(client_);
      client_ = fd;
      ++accepted_;
    }
    return client_ >= 0;
  }

  int accepted() const { return accepted_; }

  bool send(const std::string& packet) {
    return client_ >= 0 &&
           ::send(client_, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
  }

  // Every packet waiting now, appended to received().
  const std::vector<std::string>& poll() {
    char buf[70000];
    while (client_ >= 0) {
      const ssize_t n = ::recv(client_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    return received_;
  }
  std::vector<std::string>& received() { return received_; }

 private:
  std::string path_;
  int listener_ = -1;
  int client_ = -1;
  int accepted_ = 0;
  std::vector<std::string> received_;
};

}  // namespace test
}  // namespace velk
