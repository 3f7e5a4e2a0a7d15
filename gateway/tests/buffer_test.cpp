// Buffer growth and compaction, SockAddr parsing and forms.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "components/network/buffer.h"
#include "components/network/sock_addr.h"
#include "support/net_test_util.h"

using velk::network::Buffer;
using velk::network::SockAddr;

namespace {

// Appends n copies of c in a single append() call, so each call makes one decision between using
// the tail, compacting and growing.
void fill(Buffer& b, uint32_t n, char c) {
  std::string s(n, c);
  b.append(s.data(), n);
}

// Growth takes (written + appended) * 3 / 2, here (0 + 10) * 3 / 2 = 15.
TEST(Buffer, ZeroCapacityGrowsToOneAndAHalfOfFirstAppend) {
  Buffer b(0);
  EXPECT_EQ(b.capacity(), 0u);
  fill(b, 10, 'x');
  EXPECT_EQ(b.capacity(), 15u);
  EXPECT_EQ(b.readableBytes(), 10u);
  EXPECT_EQ(std::string(b.peek(), 10), std::string(10, 'x'));
}

TEST(Buffer, CompactsWhenThatIsEnough) {
  // Free tail 56 + read 60 >= the append: compaction, also when it is exactly enough (116).
  for (uint32_t n : {100u, 116u}) {
    SCOPED_TRACE(n);
    Buffer b(256);
    fill(b, 60, 'a');
    fill(b, 140, 'b');
    // Leaves 140 readable bytes and a free tail of 256 - 200 = 56, too short for either n, so the
    // append has to reclaim the 60 read bytes.
    b.consume(60);  // read 60, write 200
    ASSERT_EQ(b.readPos(), 60u);
    ASSERT_EQ(b.writePos(), 200u);
    fill(b, n, 'c');
    EXPECT_EQ(b.capacity(), 256u);
    EXPECT_EQ(b.readPos(), 0u);
    // Compaction moves the 140 unread bytes to offset 0; with n = 116 the write position lands
    // exactly on the capacity, 256.
    EXPECT_EQ(b.writePos(), 140u + n);
    EXPECT_EQ(std::string(b.peek(), 140 + n), std::string(140, 'b') + std::string(n, 'c'));
  }
}

TEST(Buffer, GrowsAndKeepsReadableBytesAtTheirOffsets) {
  Buffer b(256);
  fill(b, 60, 'a');
  fill(b, 140, 'b');
  b.consume(60);
  fill(b, 130, 'c');  // 56 + 60 < 130: grow to (200 + 130) * 3 / 2
  EXPECT_EQ(b.capacity(), 495u);
  // Growing does not compact: the read bytes stay in front, so the write position is 200 + 130 =
  // 330 and 270 bytes are readable.
  EXPECT_EQ(b.readPos(), 60u);
  EXPECT_EQ(b.writePos(), 330u);
  EXPECT_EQ(std::string(b.peek(), 270), std::string(140, 'b') + std::string(130, 'c'));
}

TEST(Buffer, ConsumeBeyondReadableEmptiesAndHasWrittenPastCapacityThrows) {
  Buffer b(16);
  fill(b, 8, 'x');
  // Asking for more than the 8 readable bytes is no error; both positions return to 0.
  b.consume(100);
  EXPECT_EQ(b.readableBytes(), 0u);
  EXPECT_EQ(b.readPos(), 0u);
  EXPECT_EQ(b.writePos(), 0u);

  fill(b, 8, 'x');
  // 8 + 9 = 17 exceeds 16. The write position has moved by the time the exception arrives, so a
  // caller that catches it finds a changed buffer.
  EXPECT_THROW(b.hasWritten(9), std::range_error);
  EXPECT_EQ(b.writePos(), 16u);  // clamped at the capacity
  b.clear();
  EXPECT_EQ(b.readableBytes(), 0u);
  EXPECT_EQ(b.capacity(), 16u);
}

TEST(SockAddr, UnixPath) {
  SockAddr a = SockAddr::FromString("/tmp/x.socket");
  EXPECT_EQ(a.kind(), SockAddr::kUnix);
  EXPECT_EQ(a.ToString(), "/tmp/x.socket");
  struct sockaddr_un un;
  // Two bytes of family plus 13 of path; the length leaves out the terminating zero.
  EXPECT_EQ(a.toUnix(&un), 15u);
  EXPECT_STREQ(un.sun_path, "/tmp/x.socket");
  struct sockaddr_in in;
  EXPECT_EQ(a.toIpv4(&in), 0u);
}

TEST(SockAddr, UnixPathTooLongIsRefusedNotCut) {
  velk::test::LogCapture log;
  // 108 characters would fill sun_path and leave no room for the zero.
  SockAddr a = SockAddr::FromString("/" + std::string(107, 'p'));
  EXPECT_EQ(a.kind(), SockAddr::kNone);
  EXPECT_TRUE(log.contains("parse SockAddr from string"));
  SockAddr ok = SockAddr::FromString("/" + std::string(106, 'p'));  // 107 bytes + zero fit
  EXPECT_EQ(ok.kind(), SockAddr::kUnix);
  EXPECT_EQ(ok.ToString().size(), 107u);
}

TEST(SockAddr, Ipv4Texts) {
  struct Case {
    const char* text;
    int kind;
    const char* asText;
    bool logsFailure;
  };
  // The port is read from its leading number: trailing text is ignored, a missing or far too large
  // number is refused, and 65537 keeps its low 16 bits, 1. A host that is no dotted address reads
  // as 255.255.255.255.
  const Case cases[] = {
      {"127.0.0.1:54322", SockAddr::kIpv4, "127.0.0.1:54322", false},
      {"127.0.0.1:", SockAddr::kNone, "", true},
      {"127.0.0.1:abc", SockAddr::kNone, "", true},
      {"127.0.0.1:80x", SockAddr::kIpv4, "127.0.0.1:80", false},
      {"127.0.0.1: 81", SockAddr::kIpv4, "127.0.0.1:81", false},
      {"localhost:80", SockAddr::kIpv4, "255.255.255.255:80", false},
      {"10.0.0.1:99999999999", SockAddr::kNone, "", true},
      {"10.0.0.1:65537", SockAddr::kIpv4, "10.0.0.1:1", false},
  };
  for (const Case& c : cases) {
    // A fresh capture per row keeps one row's failure message from counting for the next.
    velk::test::LogCapture log;
    SockAddr a = SockAddr::FromString(c.text);
    EXPECT_EQ(a.kind(), c.kind) << c.text;
    EXPECT_EQ(a.ToString(), c.asText) << c.text;
    EXPECT_EQ(log.contains("parse SockAddr from string"), c.logsFailure) << c.text;
  }
  struct sockaddr_in in;
  SockAddr a = SockAddr::FromString("127.0.0.1:1883");
  // Asserted because the checks below read a struct that only a successful call fills.
  ASSERT_EQ(a.toIpv4(&in), sizeof(in));
  EXPECT_EQ(in.sin_family, AF_INET);
  EXPECT_EQ(ntohs(in.sin_port), 1883);
  EXPECT_EQ(in.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(SockAddr, ZeroedAddressHasKindNone) {
  SockAddr a;
  EXPECT_EQ(a.kind(), SockAddr::kNone);
  EXPECT_EQ(a.ToString(), "");
  a = SockAddr::FromString("/tmp/s");
  a.zero();
  EXPECT_EQ(a.kind(), SockAddr::kNone);
}

}  // namespace
