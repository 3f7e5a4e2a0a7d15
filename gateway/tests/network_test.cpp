// Buffered descriptor on stream and packet sockets; connector re-dial, delivery, stop and close.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/event_cpp/loop.h"
#include "components/network/buffered_fd.h"
#include "components/network/tcp_connection.h"
#include "components/network/tcp_connector.h"
#include "support/net_test_util.h"

using velk::event_cpp::Loop;
using velk::network::Buffer;
using velk::network::BufferedFd;
using velk::network::SockAddr;
using velk::network::TcpConnection;
using velk::network::TcpConnector;
using velk::test::LogCapture;
using velk::test::RunFor;
using velk::test::RunUntil;

namespace {

// Gives each test its own loop, a private folder under /tmp and a list of descriptors to close. A
// test puts a BufferedFd or a connector on one end of a socket and plays the peer on the other
// with plain system calls, then turns the loop with RunFor or RunUntil so that callbacks can run.
// Everything happens in one thread, so nothing is read or delivered by the loop between those
// calls. The locals of a test body are destroyed before TearDown, so readers and connectors go
// before their descriptors are closed, and the loop goes last.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_.reset(Loop::New(velk::event_cpp::kLibeventLoop));
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/gnet_net_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Closes only what is still listed. A test that closes a descriptor itself or hands it to an
    // owner must take it off the list first, or it would be closed twice.
    for (int fd : fds_) ::close(fd);
    // "s" is the one name the tests create in the folder. It has to go first because rmdir removes
    // only an empty folder; when no test file exists the unlink fails and its result is ignored.
    std::string cmd = dir_ + "/s";
    ::unlink(cmd.c_str());
    ::rmdir(dir_.c_str());
  }
  // Lists a first and b second. Tests rely on that order: fds_.pop_back() drops b, and erasing
  // fds_.begin() drops a.
  void pair(int type, int& a, int& b) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
    fds_.push_back(a);
    fds_.push_back(b);
  }
  // Reads what the peer descriptor holds now (non-blocking), one element per read call.
  static std::vector<std::string> drain(int fd) {
    std::vector<std::string> out;
    // Larger than any packet the tests drain (the biggest is 4000 bytes). On a packet socket, recv
    // cuts off what does not fit, so a small buffer would hide the end of a packet.
    char buf[100000];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Binds the folder's "s" path, so it works once per test unless the path is unlinked. It checks
  // with EXPECT because gtest's ASSERT macros need a function that returns void. Clients can
  // connect as soon as listen() returns, without an accept, which several tests use.
  int listenUnix(int type) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    std::string path = dir_ + "/s";
    std::strncpy(un.sun_path, path.c_str(), sizeof(un.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    fds_.push_back(fd);
    return fd;
  }

  std::unique_ptr<Loop> loop_;
  std::string dir_;
  std::vector<int> fds_;
};

TEST_F(NetTest, SendBeforeEnableIsWrittenAfterEnableThenSendCompleteRuns) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  int completes = 0;
  bfd.setSendCompleteCallback([&] { ++completes; });
  ASSERT_TRUE(bfd.send("hello ", 6));
  ASSERT_TRUE(bfd.send("world", 5));
  RunFor(loop_.get(), 20);
  EXPECT_TRUE(drain(b).empty());  // nothing leaves before enable
  ASSERT_TRUE(bfd.enable());
  // Two sends give one completion: the callback tells that the queue has emptied, not that a
  // single send() is done.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return completes == 1; }, 1000));
  auto got = drain(b);
  std::string all;
  for (auto& s : got) all += s;
  EXPECT_EQ(all, "hello world");
  RunFor(loop_.get(), 20);
  EXPECT_EQ(completes, 1);  // the write event disabled itself
}

TEST_F(NetTest, ReadsABurstCompletelyInOneCallback) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  std::vector<size_t> calls;
  std::string received;
  bfd.setReceiveCallback(
      [&](Buffer& in) {
        calls.push_back(in.readableBytes());
        received.append(in.peek(), in.readableBytes());
        in.consume(in.readableBytes());
      },
      0);
  std::string burst(3000, '\0');
  // The bytes step by 7 modulo 256 and so take all 256 values before repeating, which makes
  // misplaced or overwritten data show in the comparison.
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7);
  // Written before enable(), so the whole burst is waiting in the socket when the first read turn
  // comes. One callback with 3000 bytes then proves that the reader did not hand it over in
  // pieces.
  ASSERT_EQ(::write(b, burst.data(), burst.size()), 3000);
  ASSERT_TRUE(bfd.enable());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return !calls.empty(); }, 1000));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], 3000u);
  EXPECT_EQ(received, burst);
}

TEST_F(NetTest, MinimumReadableHoldsBackTheCallbackAndEndOfStreamComesAfterData) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  std::string received;
  int closes = 0;
  bfd.setReceiveCallback(
      [&](Buffer& in) {
        received.append(in.peek(), in.readableBytes());
        in.consume(in.readableBytes());
      },
      2);
  bfd.setCloseCallback([&] {
    EXPECT_EQ(received, "xy");  // data first
    ++closes;
  });
  ASSERT_TRUE(bfd.enable());
  // One byte is below the minimum of 2 given above, so it is kept without a callback until "y"
  // makes it two.
  ASSERT_EQ(::write(b, "x", 1), 1);
  RunFor(loop_.get(), 50);
  EXPECT_EQ(received, "");
  // The second byte and the end of the stream are both waiting before the loop turns again, so the
  // reader meets them together and must still deliver "xy" before it reports the close.
  ASSERT_EQ(::write(b, "y", 1), 1);
  ::shutdown(b, SHUT_WR);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return closes == 1; }, 1000));
  RunFor(loop_.get(), 30);
  EXPECT_EQ(closes, 1);  // the read event is off after the end of the stream
}

TEST_F(NetTest, MisuseIsRefusedAndLogged) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  LogCapture log;
  BufferedFd bfd(loop_.get());
  EXPECT_FALSE(bfd.enable());
  EXPECT_TRUE(log.contains("you need invoke initialize() before enable()"));
  EXPECT_FALSE(bfd.disable());
  EXPECT_TRUE(log.contains("not in running state"));
  // The events value is nonzero here and the descriptor is valid in the next call, so each refusal
  // has a single cause. Neither refusal uses up the object: the proper initialize() after them
  // succeeds.
  EXPECT_FALSE(bfd.initialize(-1, 3));
  EXPECT_TRUE(log.contains("fd < 0, fd = -1"));
  EXPECT_FALSE(bfd.initialize(a, 0));
  EXPECT_TRUE(log.contains("events == 0"));
  ASSERT_TRUE(bfd.initialize(a, BufferedFd::kRead));
  EXPECT_FALSE(bfd.initialize(a, BufferedFd::kRead));
  EXPECT_TRUE(log.contains("can't reinitialize"));
  // Only kRead was asked for, so sending is refused although the descriptor itself could be
  // written.
  EXPECT_FALSE(bfd.send("x", 1));
  EXPECT_TRUE(log.contains("send is disabled"));
}

TEST_F(NetTest, WriteToAVanishedPeerIsLoggedNotFatal) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  ASSERT_TRUE(bfd.enable());
  RunFor(loop_.get(), 10);
  ::close(b);
  // b is the last entry and was closed by hand, so it leaves the list before TearDown.
  fds_.pop_back();
  LogCapture log;
  // The result is true although the byte is lost; the log is where the failure shows. No loop turn
  // lies between the two checks, so the write is tried inside send() itself.
  EXPECT_TRUE(bfd.send("x", 1));  // EPIPE, without SIGPIPE ending the process
  EXPECT_TRUE(log.contains("send fail, some data drop"));
}

TEST_F(NetTest, PacketSocketSendsOneMessagePerPacketNeverMerged) {
  int a, b;
  pair(SOCK_SEQPACKET, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  EXPECT_TRUE(bfd.isPacketMode());
  const std::vector<std::string> msgs = {"{\"method\":\"bind\",\"address\":4}", "{\"method\":\"register\",\"key\":\"a\"}",
                                         "{\"method\":\"register\",\"key\":\"b\"}"};
  int completes = 0;
  bfd.setSendCompleteCallback([&] { ++completes; });
  for (auto& m : msgs) ASSERT_TRUE(bfd.send(m.data(), m.size()));  // queued before enable
  ASSERT_TRUE(bfd.enable());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return completes == 1; }, 1000));
  EXPECT_EQ(drain(b), msgs);

  // Fill the socket until a send has to queue, then check the queued packets stay whole.
  std::string big(4000, 'q');
  // These packets go straight to the descriptor, past the BufferedFd, until the kernel takes no
  // more. The count tells later how many packets on the peer's side are filler.
  int sent = 0;
  while (::send(a, big.data(), big.size(), MSG_DONTWAIT) > 0) ++sent;
  ASSERT_TRUE(bfd.send("one", 3));
  ASSERT_TRUE(bfd.send("two", 3));
  // Finding exactly the filler packets shows that "one" and "two" were still queued in the
  // BufferedFd. Draining them also makes room, so the next loop turns can send the queue.
  EXPECT_EQ(drain(b).size(), static_cast<size_t>(sent));
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return completes == 2; }, 1000));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"one", "two"}));
}

TEST_F(NetTest, PacketSocketReadsWholePacketsAndDropsAnOversizedOne) {
  int a, b;
  pair(SOCK_SEQPACKET, a, b);
  // The peer's sends below block when its buffer is full, and the reader runs in this same thread,
  // so a full buffer would hang the test. Hence the request for 1 MiB.
  int sz = 1 << 20;
  ::setsockopt(b, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  std::string received;
  bfd.setReceiveCallback(
      [&](Buffer& in) {
        received.append(in.peek(), in.readableBytes());
        in.consume(in.readableBytes());
      },
      0);
  const std::string first(5000, 'a');  // longer than the stream read's buffer and spill area
  // The two sizes sit on either side of the limit: kMaxPacketSize + 1 must be dropped,
  // kMaxPacketSize itself must arrive whole.
  const std::string oversized(BufferedFd::kMaxPacketSize + 1, 'x');
  const std::string largest(BufferedFd::kMaxPacketSize, 'z');
  ASSERT_EQ(::send(b, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  ASSERT_EQ(::send(b, oversized.data(), oversized.size(), 0), static_cast<ssize_t>(oversized.size()));
  ASSERT_EQ(::send(b, largest.data(), largest.size(), 0), static_cast<ssize_t>(largest.size()));
  ASSERT_EQ(::send(b, "{}", 2, 0), 2);
  LogCapture log;
  ASSERT_TRUE(bfd.enable());
  // The oversized packet is sent second, so reaching this total shows that the reader carries on
  // after dropping it.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return received.size() >= first.size() + largest.size() + 2; }, 1000));
  EXPECT_EQ(received, first + largest + "{}");
  EXPECT_EQ(log.count("dropped"), 1u);
}

TEST_F(NetTest, PacketSocketDeliversEachPacketAloneAndStopsWhenTheCallbackCloses) {
  int a, b;
  pair(SOCK_SEQPACKET, a, b);
  BufferedFd bfd(loop_.get());
  ASSERT_TRUE(bfd.initialize(a));
  std::vector<std::string> calls;
  bool stopAtClose = false;
  bfd.setReceiveCallback(
      [&](Buffer& in) {
        calls.emplace_back(in.peek(), in.readableBytes());
        in.consume(1);  // the rest of the packet is discarded, never joined to the next
        if (stopAtClose && calls.back() == "close") bfd.disable();
      },
      2);
  // Four packets give three calls. If "z" were held back like a short stream read, the next call
  // would see "z1}"; if the rest after consume(1) were kept, the second call would begin with the
  // tail of the first packet.
  for (const char* p : {"{\"a\"", "z", "1}", "{}"}) ASSERT_GT(::send(b, p, std::strlen(p), 0), 0);
  ASSERT_TRUE(bfd.enable());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return calls.size() == 3; }, 1000));
  EXPECT_EQ(calls, (std::vector<std::string>{"{\"a\"", "1}", "{}"}));  // "z" is shorter than 2

  // A callback that stops the reader in the middle of a read turn gets no later packet.
  calls.clear();
  stopAtClose = true;
  for (const char* p : {"one", "close", "after"}) ASSERT_GT(::send(b, p, std::strlen(p), 0), 0);
  // All three packets are waiting, and the callback disables the reader at "close". "after" must
  // stay unread in the socket, so that the later enable() can still deliver it.
  RunFor(loop_.get(), 100);
  EXPECT_EQ(calls, (std::vector<std::string>{"one", "close"}));
  ASSERT_TRUE(bfd.enable());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return calls.size() == 3; }, 1000));
  EXPECT_EQ(calls.back(), "after");
}

// Two packets are waiting when the callback deletes its reader. The read loop must therefore not
// touch the object after the callback returns: a second call would raise the count and delete it
// again. Deleting the reader does not count as a close either.
TEST_F(NetTest, PacketReaderMayBeDeletedByItsOwnCallback) {
  int a, b;
  pair(SOCK_SEQPACKET, a, b);
  auto* bfd = new BufferedFd(loop_.get());
  ASSERT_TRUE(bfd->initialize(a));
  int calls = 0;
  bool closed = false;
  bfd->setReceiveCallback(
      [&](Buffer&) {
        ++calls;
        delete bfd;
      },
      0);
  bfd->setCloseCallback([&] { closed = true; });
  ASSERT_EQ(::send(b, "{}", 2, 0), 2);
  ASSERT_EQ(::send(b, "{}", 2, 0), 2);
  ASSERT_TRUE(bfd->enable());
  RunFor(loop_.get(), 100);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(closed);
}

// A connector for a unix sequenced-packet socket, as the hub link derives it.
class SeqpacketConnector : public TcpConnector {
 public:
  using TcpConnector::TcpConnector;
  int failSockets = 0;  // createSocket fails this many times first

 protected:
  // Fails failSockets times with the errno of a process that has run out of descriptors, then
  // opens real sockets. With failSockets = 2, the first two dials fail here and the third goes on
  // to connect.
  int createSocket() override {
    if (failSockets > 0) {
      --failSockets;
      errno = EMFILE;
      return -1;
    }
    return ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
};

TEST_F(NetTest, ConnectorRedialsMissingUnixSocketEverySecondThenDeliversWholePackets) {
  SeqpacketConnector connector(loop_.get());
  std::unique_ptr<TcpConnection> conn;
  std::string received;
  connector.setServerAddr(SockAddr::FromString(dir_ + "/s"));
  // The callback receives a raw pointer and must take ownership of it. The test never calls
  // enable() on the connection, yet packets flow both ways, so it has to arrive already running.
  connector.setNewConnectionCallback([&](TcpConnection* c) {
    conn.reset(c);
    c->setReceiveCallback(
        [&](Buffer& in) {
          received.append(in.peek(), in.readableBytes());
          in.consume(in.readableBytes());
        },
        0);
    c->send("{\"a\":1}", 7);
    c->send("{\"b\":2}", 7);
    c->send("{\"c\":3}", 7);
  });
  ASSERT_EQ(connector.state(), TcpConnector::kReady);

  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  // start() returns true even though the first dial fails inside it; the result says that the
  // connector is working, not that it is connected.
  ASSERT_TRUE(connector.start());
  EXPECT_EQ(connector.state(), TcpConnector::kReconnectDelay);  // ENOENT at once
  EXPECT_EQ(connector.failureCount(), 1);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return connector.failureCount() == 3; }, 5000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  // Attempts at 0 s, 1 s and 2 s. Only the lower bound is checked: a busy machine may run late.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
  EXPECT_EQ(log.count("connect fail, errno:2"), 3u);
  // A connector waiting to redial counts as started, so a second start() is refused.
  EXPECT_FALSE(connector.start());
  EXPECT_TRUE(log.contains("not in ready state"));

  const int listener = listenUnix(SOCK_SEQPACKET);
  // The listener appears during a one-second wait, so the next dial should find it well within
  // this limit. Delivery puts the connector back to kReady, which allows the new start further
  // down.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return conn != nullptr; }, 2500));
  EXPECT_EQ(connector.state(), TcpConnector::kReady);
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  fds_.push_back(server);
  RunFor(loop_.get(), 50);
  EXPECT_EQ(drain(server), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}));

  ASSERT_EQ(::send(server, "{\"x\":1}", 7, 0), 7);
  ASSERT_EQ(::send(server, "{\"y\":2}", 7, 0), 7);
  // Two packets of 7 bytes each.
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return received.size() == 14; }, 1000));
  EXPECT_EQ(received, "{\"x\":1}{\"y\":2}");

  // A new start counts its failures afresh.
  ASSERT_EQ(::unlink((dir_ + "/s").c_str()), 0);
  ASSERT_TRUE(connector.start());
  EXPECT_EQ(connector.failureCount(), 1);
  EXPECT_TRUE(connector.stop());
}

TEST_F(NetTest, ConnectorCountsASocketThatCannotBeCreatedAndDialsAgain) {
  SeqpacketConnector connector(loop_.get());
  connector.failSockets = 2;
  TcpConnection* conn = nullptr;
  // The listener is there from the start, so only createSocket can make a dial fail. The dials
  // come at about 0, 1 and 2 seconds, and the third connects within the 3500 ms allowed.
  listenUnix(SOCK_SEQPACKET);
  connector.setServerAddr(SockAddr::FromString(dir_ + "/s"));
  connector.setNewConnectionCallback([&](TcpConnection* c) { conn = c; });
  ASSERT_TRUE(connector.start());
  EXPECT_EQ(connector.state(), TcpConnector::kReconnectDelay);
  EXPECT_EQ(connector.failureCount(), 1);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return conn != nullptr; }, 3500));
  // Success leaves the count as it was; only a new start() clears it.
  EXPECT_EQ(connector.failureCount(), 2);
  EXPECT_EQ(connector.state(), TcpConnector::kReady);
  delete conn;
}

TEST_F(NetTest, ConnectionIsDeliveredOnALaterTurnAndStopReleasesTheAttempt) {
  listenUnix(SOCK_STREAM);
  TcpConnector connector(loop_.get());
  TcpConnection* conn = nullptr;
  connector.setServerAddr(SockAddr::FromString(dir_ + "/s"));
  // An address alone is not enough: the connector turns ready once it also has a callback for new
  // connections.
  EXPECT_EQ(connector.state(), TcpConnector::kNotReady);
  EXPECT_FALSE(connector.stop());
  connector.setNewConnectionCallback([&](TcpConnection* c) { conn = c; });
  EXPECT_FALSE(connector.stop());  // ready: nothing to stop
  ASSERT_TRUE(connector.start());
  // The listener is already there, yet delivery waits for a loop turn, so the caller of start() is
  // not re-entered by its own callback.
  EXPECT_EQ(conn, nullptr);  // never from inside start
  EXPECT_EQ(connector.state(), TcpConnector::kConnecting);
  EXPECT_TRUE(connector.stop());
  EXPECT_EQ(connector.state(), TcpConnector::kReady);
  // These turns would deliver the connection if stop() had left the attempt pending. The second
  // start() then shows that a stopped connector can be used again.
  RunFor(loop_.get(), 50);
  EXPECT_EQ(conn, nullptr);

  ASSERT_TRUE(connector.start());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return conn != nullptr; }, 1000));
  delete conn;
}

TEST_F(NetTest, ConnectorWithAnUnparsableAddressNeverBecomesReady) {
  TcpConnector connector(loop_.get());
  LogCapture log;
  connector.setServerAddr(SockAddr::FromString("127.0.0.1:abc"));
  // With a callback set, the address is the only thing that can keep the connector from being
  // ready.
  connector.setNewConnectionCallback([](TcpConnection* c) { delete c; });
  EXPECT_EQ(connector.state(), TcpConnector::kNotReady);
  EXPECT_FALSE(connector.start());
  EXPECT_TRUE(log.contains("not in ready state"));
}

TEST_F(NetTest, TcpRefusedThenReachableOnLoopback) {
  // A port that nothing listens on: take one and release it.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in in = {};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket stays bound
  // but does not listen, so connects to the port are refused until listen() is called on it below.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  socklen_t len = sizeof(in);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&in), &len);
  const int port = ntohs(in.sin_port);
  int one = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

  TcpConnector connector(loop_.get());
  TcpConnection* conn = nullptr;
  connector.setServerAddr(SockAddr::FromString("127.0.0.1:" + std::to_string(port)));
  connector.setNewConnectionCallback([&](TcpConnection* c) { conn = c; });
  ASSERT_TRUE(connector.start());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return connector.failureCount() >= 1; }, 1000));
  EXPECT_EQ(connector.state(), TcpConnector::kReconnectDelay);
  // Opens the same port during the wait between dials. The kernel completes the connection from
  // the backlog, so no accept is needed.
  ASSERT_EQ(::listen(probe, 4), 0);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return conn != nullptr; }, 2500));
  EXPECT_EQ(conn->peerAddr().ToString(), "127.0.0.1:" + std::to_string(port));
  delete conn;
  ::close(probe);
}

TEST_F(NetTest, PeerCloseGivesExactlyOneCloseCallbackThenCloseAndSendFail) {
  const int listener = listenUnix(SOCK_STREAM);
  TcpConnector connector(loop_.get());
  std::unique_ptr<TcpConnection> conn;
  int closes = 0;
  connector.setServerAddr(SockAddr::FromString(dir_ + "/s"));
  connector.setNewConnectionCallback([&](TcpConnection* c) {
    conn.reset(c);
    c->setCloseCallback([&] { ++closes; });
  });
  ASSERT_TRUE(connector.start());
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return conn != nullptr; }, 1000));
  const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // This descriptor stays off fds_ because the test closes it itself to play the leaving peer.
  ASSERT_GE(server, 0);
  LogCapture log;
  ::close(server);
  ASSERT_TRUE(RunUntil(loop_.get(), [&] { return closes == 1; }, 1000));
  RunFor(loop_.get(), 30);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(log.contains(dir_ + "/s closed by peer"));
  // After the peer's close the connection already counts as closed, so close() has nothing left to
  // do and returns false, and send() refuses data.
  EXPECT_FALSE(conn->close());
  EXPECT_FALSE(conn->send("x", 1));
}

TEST_F(NetTest, CloseByOwnerDoesNotCallTheCloseCallback) {
  int a, b;
  pair(SOCK_STREAM, a, b);
  fds_.erase(fds_.begin());  // the connection owns and closes its descriptor
  // The address is only a label here; the descriptor is already connected through the pair.
  TcpConnection conn(loop_.get(), a, SockAddr::FromString("/x"));
  int closes = 0;
  conn.setCloseCallback([&] { ++closes; });
  conn.enable();
  EXPECT_TRUE(conn.close());
  EXPECT_FALSE(conn.close());
  RunFor(loop_.get(), 30);
  EXPECT_EQ(closes, 0);
  char c;
  // A read of 0 is the end of the stream. Had the connection kept its descriptor open, this
  // blocking read would not return.
  EXPECT_EQ(::read(b, &c, 1), 0);  // the socket is closed
}

// A connect error that no wait can mend (here a path through a regular file) stops the connector
// instead of dialling forever: it is no longer ready and a new start is refused.
TEST_F(NetTest, UnexpectedConnectErrorStopsTheConnector) {
  // "s" becomes a regular file, so a path below it fails with ENOTDIR. The temporary stream is
  // closed at the end of the statement, before the connector dials.
  ASSERT_TRUE(static_cast<bool>(std::ofstream(dir_ + "/s") << "not a folder"));
  TcpConnector connector(loop_.get());
  connector.setServerAddr(SockAddr::FromString(dir_ + "/s/sock"));
  connector.setNewConnectionCallback([](TcpConnection* c) { delete c; });
  ASSERT_EQ(connector.state(), TcpConnector::kReady);
  LogCapture log;
  // start() still returns true, so the caller learns of the stop from state(). Unlike a missing
  // socket file, this error is not counted as a failure and no redial is planned.
  EXPECT_TRUE(connector.start());
  EXPECT_EQ(connector.state(), TcpConnector::kNotReady);
  EXPECT_EQ(connector.failureCount(), 0);
  EXPECT_TRUE(log.contains("conn_errno:" + std::to_string(ENOTDIR)));
  EXPECT_FALSE(connector.start());
  EXPECT_TRUE(log.contains("not in ready state"));
}

}  // namespace
