// Test helper: one Transport on the loop thread over one end of a socket pair, the test holding
// the other end as the peer (reads frames, writes bytes), and a callback that records what the
// transport reports.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ipc/trans_message.h"
#include "ipc/transport.h"
#include "loop_thread.h"

class RecordingTransportCallback : public rux::Transport::Callback {
 public:
  void OnTransMsgReceived(rux::Transport*, const std::string& body) override {
    w.Notify([&] { bodies.push_back(body); });
  }
  void OnTransError(rux::Transport*, int status) override {
    w.Notify([&] { errors.push_back(status); });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(w.mutex());
    return bodies;
  }
  std::vector<int> Errors() {
    std::lock_guard<std::mutex> lock(w.mutex());
    return errors;
  }
  Waiter w;
  std::vector<std::string> bodies;
  std::vector<int> errors;
};

class PipePair {
 public:
  explicit PipePair(LoopThread& loop) : loop_(loop) {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    peer_ = fds[1];
    loop_.Run([&] {
      auto* pipe = static_cast<uv_pipe_t*>(calloc(1, sizeof(uv_pipe_t)));
      uv_pipe_init(loop_.loop(), pipe, 0);
      uv_pipe_open(pipe, fds[0]);
      transport = new rux::Transport(reinterpret_cast<uv_stream_t*>(pipe), true);
    });
  }
  ~PipePair() {
    if (transport != nullptr) loop_.Run([&] { transport->Close(); });
    loop_.Run([] {});  // the close callbacks have run
    close(peer_);
  }
  void Write(const std::string& bytes) { (void)!write(peer_, bytes.data(), bytes.size()); }
  void ClosePeer() {
    shutdown(peer_, SHUT_RDWR);
  }
  // The next frame body the transport wrote; empty after 10 s without one or at end of stream.
  std::string ReadFrame() {
    for (;;) {
      if (parser_pending_.size() >= 6) {
        uint32_t n;
        memcpy(&n, parser_pending_.data() + 2, 4);
        if (parser_pending_.size() >= 6 + n) {
          std::string body = parser_pending_.substr(6, n);
          parser_pending_.erase(0, 6 + n);
          return body;
        }
      }
      struct pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return std::string();
      char buf[65536];
      ssize_t r = read(peer_, buf, sizeof(buf));
      if (r <= 0) return std::string();
      parser_pending_.append(buf, static_cast<size_t>(r));
    }
  }
  // True when the peer sees end of stream within 10 s (everything before it is skipped).
  bool PeerSeesEof() {
    for (;;) {
      struct pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[65536];
      ssize_t r = read(peer_, buf, sizeof(buf));
      if (r <= 0) return true;
    }
  }
  rux::Transport* transport = nullptr;

 private:
  LoopThread& loop_;
  int peer_ = -1;
  std::string parser_pending_;
};
