// What the cloud link cannot send at once waits, in order, and is sent whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "send_queue.h"

namespace {

TEST(SendQueue, BackedUpBytesGoOutInOrderAndTheBoundRefusesWholeMessages)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Small socket buffers fill quickly, so flushes leave bytes pending.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The reading end must not block: the inner read loop ends when the socket is empty.
    fcntl(sv[1], F_SETFL, O_NONBLOCK);

    send_queue q;
    send_queue_init(&q, 64 * 1024);
    std::string expect;
    int i = 0;
    // Each message is a little over 900 bytes, so stopping 1000 short of the bound means no push
    // here may be refused.
    for (; send_queue_pending(&q) + 1000 < 64 * 1024; i++) {
        std::string msg = "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + std::string(900, 'p') + "\"}";
        ASSERT_EQ(send_queue_push(&q, msg.data(), msg.size()), 0);
        expect += msg;
        send_queue_flush(&q, sv[0]);
    }
    EXPECT_GT(send_queue_pending(&q), 0u);
    // This message alone is as large as the bound, so it cannot fit beside the pending bytes.
    std::string huge(64 * 1024, 'x');
    EXPECT_EQ(send_queue_push(&q, huge.data(), huge.size()), -1);  // refused whole, nothing cut

    std::string got;
    char buf[8192];
    // The cap on rounds turns a stalled queue into a failed comparison instead of an endless loop.
    for (int rounds = 0; rounds < 10000 && (send_queue_pending(&q) > 0 || got.size() < expect.size()); rounds++) {
        int rc = send_queue_flush(&q, sv[0]);
        ASSERT_GE(rc, 0);
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    }
    // Equality also shows that no byte of the refused message entered the queue.
    EXPECT_EQ(got, expect);
    EXPECT_EQ(send_queue_flush(&q, sv[0]), 0);
    close(sv[1]);
    ASSERT_EQ(send_queue_push(&q, "x", 1), 0);
    EXPECT_EQ(send_queue_flush(&q, sv[0]), -1);  // peer gone
    send_queue_free(&q);
    close(sv[0]);
}

}  // namespace
