// The hub link's retry: a try that fails is followed by the next one 2 s later by the loop's own
// clock, after every failure and after a lost link's immediate try alike. The delay is read from
// the reconnect timer in the loop pass that made the try, before the loop reads its clock again,
// so it is exact however late a loaded machine runs the pass; only the waits for the tries stretch.
#include <ev.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent.h"
#include "testing/support/peer_process.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr double kRetrySeconds = 2.0;

// A link to a hub socket in a scratch folder under an abstract name of this test's own, so the
// test reaches nothing of the machine's.
struct RetryLink {
    test_support::TempDir dir{"hub-retry"};
    std::string socket_path = dir.path() + "/hub.socket";
    hovo::Agent agent{socket_path, "hub-retry-test-" + std::to_string(getpid())};
};

// Runs loop passes until done() holds or a wait stretched by the time scale has passed; every
// pass ends where the watchers it woke have run. A timer of its own ends the last pass at the
// limit, should nothing else wake the loop.
template <typename Done>
bool RunPassesUntil(Done done, double seconds)
{
    const double limit = seconds * test_support::PeerTimeScale();
    const ev_tstamp end = ev_time() + limit;
    ev_timer guard;
    ev_timer_init(&guard, [](struct ev_loop *, ev_timer *, int) {}, limit, 0.);
    ev_timer_start(EV_DEFAULT_ &guard);
    while (!done() && ev_time() < end) ev_run(EV_DEFAULT_ EVRUN_ONCE);
    ev_timer_stop(EV_DEFAULT_ &guard);
    return done();
}

TEST(HubRetry, EachFailedTryIsFollowedByTheNextTwoSecondsLater)
{
    RetryLink link;
    ASSERT_FALSE(link.dir.path().empty());
    hovo::Agent &agent = link.agent;
    EXPECT_LT(agent.retryDue(), 0);  // built, never tried
    agent.connect();                 // nothing listens at the path
    ASSERT_FALSE(agent.connected());
    EXPECT_EQ(agent.connectFailures(), 1u);
    EXPECT_NEAR(agent.retryDue(), kRetrySeconds, 1e-6);
    // The timer's try fails too and sets the next one, 2 s from its own pass.
    ASSERT_TRUE(RunPassesUntil([&] { return agent.connectFailures() >= 2; }, kRetrySeconds + 10));
    EXPECT_EQ(agent.connectFailures(), 2u);  // one try per expiry
    EXPECT_NEAR(agent.retryDue(), kRetrySeconds, 1e-6);
}

TEST(HubRetry, ALostLinkIsTriedAgainAtOnceThenTwoSecondsLater)
{
    RetryLink link;
    ASSERT_FALSE(link.dir.path().empty());
    hovo::Agent &agent = link.agent;
    int hub = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(hub, 0);
    struct sockaddr_un at = {};
    at.sun_family = AF_UNIX;
    ASSERT_LT(link.socket_path.size(), sizeof at.sun_path);
    link.socket_path.copy(at.sun_path, link.socket_path.size());
    ASSERT_EQ(::bind(hub, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(hub, 1), 0);
    agent.connect();
    ASSERT_TRUE(agent.connected());
    EXPECT_LT(agent.retryDue(), 0);
    int peer = ::accept(hub, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // The hub goes away: its socket is gone when the link tries again.
    ::close(hub);
    ::unlink(link.socket_path.c_str());
    ::close(peer);
    ASSERT_TRUE(RunPassesUntil([&] { return !agent.connected(); }, 10));
    // The pass that saw the loss also made the next try, which found no hub.
    EXPECT_EQ(agent.connectFailures(), 1u);
    EXPECT_NEAR(agent.retryDue(), kRetrySeconds, 1e-6);
}

}  // namespace
