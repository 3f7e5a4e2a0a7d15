/*
 * Dials the hub's unix socket through a framework connector and, once that hands over a
 * connection, passes the connection's buffer through the JSON scanner to the owner's message
 * callback. The public class only forwards to Impl, which owns connector and connection and keeps
 * the state that both sending and framing consult. Call initialize before start, since it makes
 * the connector. A lost connection is dialled again as long as stop has not been called.
 */
#include "cloud/zeb/agent_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include "components/base/json_framer.h"
#include "components/base/logger.h"
#include "components/network/buffer.h"
#include "components/network/deferred_delete.h"
#include "components/network/sock_addr.h"
#include "components/network/tcp_connection.h"
#include "components/network/tcp_connector.h"

namespace velk {

namespace {

// Smallest readable amount for which framing can find an object ("{}").
constexpr uint32_t kMinReadable = 2;

// The connector of the framework, opening the hub's packet socket instead of a stream socket.
class AgentTcpConnector : public network::TcpConnector {
 public:
  using network::TcpConnector::TcpConnector;

 protected:
  int createSocket() override {
    // Packet sockets keep message boundaries, and onMessage relies on them when it drops an
    // unfinished tail. Non-blocking mode keeps the loop thread from stalling in a socket call, and
    // close-on-exec keeps the descriptor out of programs this process starts.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      VLOGE("create socket failed!");
      return fd;
    }
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      VLOGE("set socketopt SO_REUSEADDR failed");
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

}  // namespace

class AgentConnection::Impl {
 public:
  explicit Impl(event_cpp::Loop* loop) : loop_(loop) {}

  ~Impl() {
    connection_.reset();
    connector_.reset();
    messageCallback_ = nullptr;
    connectedCallback_ = nullptr;
  }

  bool initialize(const std::string& path) {
    connector_.reset(new AgentTcpConnector(loop_));
    connector_->setServerAddr(network::SockAddr::FromString(path));
    connector_->setNewConnectionCallback([this](network::TcpConnection* c) { onTcpConnected(c); });
    return true;
  }

  bool start() {
    VLOGD("AgentConnection start.");
    // Set before dialling, because onTcpDisconnected redials only while it is true. Without
    // initialize there is no connector and the result is false.
    started_ = true;
    return connector_ && connector_->start();
  }

  bool stop() {
    VLOGD("AgentConnection stop.");
    // Cleared before the connection is closed: should close run the close callback,
    // onTcpDisconnected finds the flag false and does not start the connector again.
    started_ = false;
    state_ = kStopped;
    if (connector_) connector_->stop();
    if (connection_) connection_->close();
    return true;
  }

  bool send(const void* data, size_t length) {
    if (state_ != kConnected || !connection_) return false;
    return connection_->send(data, static_cast<uint32_t>(length));
  }

  void onTcpConnected(network::TcpConnection* connection) {
    VLOGD("AgentConnection connected.");
    // The state and the ownership taken below must both be in place before connectedCallback_
    // runs: the owner may send from inside that callback, and send refuses without either.
    state_ = kConnected;
    connection->setCloseCallback([this] { onTcpDisconnected(); });
    connection->setReceiveCallback([this](network::Buffer& b) { onMessage(b); }, kMinReadable);
    connection_.reset(connection);
    if (connectedCallback_) connectedCallback_();
  }

  void onTcpDisconnected() {
    VLOGW("AgentConnection disconnected!");
    state_ = kDisconnected;
    // We are inside the connection's own callback: it is deleted later, by the loop.
    network::DeleteInLoop(loop_, connection_.release());
    if (started_ && connector_) connector_->start();
  }

  void onMessage(network::Buffer& buffer) {
    // Each pass takes one object. A newline followed by {"a":1}{} gives skipped 1 and length 7,
    // then skipped 0 and length 2; the third pass finds nothing readable and returns.
    for (;;) {
      const FrameScan scan = ScanJsonObject(buffer.peek(), buffer.readableBytes());
      buffer.consume(static_cast<uint32_t>(scan.skipped));
      if (buffer.readableBytes() == 0) return;
      if (scan.length == 0) {
        // Whole packets only reach us: this object was broken when it was sent.
        VLOGW("incomplete message of %u bytes dropped", buffer.readableBytes());
        buffer.clear();
        return;
      }
      if (messageCallback_) messageCallback_(buffer.peek(), scan.length);
      // The callback may have stopped the link; the buffer belongs to the connection's reader,
      // which the loop deletes later, so it is still ours to empty.
      if (state_ != kConnected) {
        buffer.clear();
        return;
      }
      // Consumed only after the callback, which was given a pointer into this buffer; an owner
      // that needs the bytes later must copy them.
      buffer.consume(static_cast<uint32_t>(scan.length));
    }
  }

  event_cpp::Loop* loop_;
  std::unique_ptr<network::TcpConnector> connector_;
  std::unique_ptr<network::TcpConnection> connection_;
  bool started_ = false;
  int state_ = kIdle;
  MessageCallback messageCallback_;
  ConnectedCallback connectedCallback_;
};

AgentConnection::AgentConnection(event_cpp::Loop* loop) : impl_(new Impl(loop)) {}

AgentConnection::~AgentConnection() = default;

bool AgentConnection::initialize(const std::string& path) { return impl_->initialize(path); }

void AgentConnection::setConnectedCallback(ConnectedCallback cb) { impl_->connectedCallback_ = std::move(cb); }

void AgentConnection::setMessageCallback(MessageCallback cb) { impl_->messageCallback_ = std::move(cb); }

bool AgentConnection::start() { return impl_->start(); }

bool AgentConnection::stop() { return impl_->stop(); }

bool AgentConnection::cleanup() {
  VLOGD("AgentConnection cleanup.");
  return true;
}

bool AgentConnection::send(const void* data, size_t length) { return impl_->send(data, length); }

bool AgentConnection::send(const std::string& text) { return impl_->send(text.data(), text.size()); }

bool AgentConnection::send(const nlohmann::json& msg) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would
  // throw. Indent -1 keeps the text on one line.
  return send(msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

int AgentConnection::state() const { return impl_->state_; }

}  // namespace velk
