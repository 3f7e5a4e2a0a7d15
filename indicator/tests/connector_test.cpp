// Socket tasks and the connector against a unix socket in a temporary directory: retry every
// 3000 ms (virtual) while the peer is missing, framing, writes, link loss and reconnection, and
// the loop wake-up other threads use.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connector_task.h"
#include "ev_port.h"
#include "logger.h"
#include "virtual_timers.h"

namespace {

// line_task gives connector_task a unix socket to dial and frames that end in a newline, and
// records frames and link changes for the tests to compare. The connector fixture adds a temporary
// socket path, a log tap and a port whose timers run on a virtual clock. Time-outs therefore fire
// inside clock->advance(), while socket traffic needs pump() to turn the event loop in real time.
// A test decides when the peer exists by calling listen_now(), then uses the accepted end itself.
struct line_task : connector_task {
    line_task(ev_port &port, std::string path, bool reconnect) : connector_task(port, reconnect), path(path) {}
    int open_socket(int &fd) override
    {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : -1;
    }
    const char *name() const override { return path.c_str(); }
    // Reads data[0] unchecked, so at least one byte must be passed. The result is the frame size
    // including its newline, 0 while no newline has come, or -1 for a refused frame: "hello\nwor"
    // gives 5 + 1 = 6.
    int frame_length(const uint8_t *data, size_t length) override
    {
        if (data[0] == '!') return -1;
        const void *nl = memchr(data, '\n', length);
        return nl ? static_cast<int>(static_cast<const uint8_t *>(nl) - data + 1) : 0;
    }
    void deliver(const uint8_t *data, size_t length) override
    {
        frames.emplace_back(reinterpret_cast<const char *>(data), length);
    }
    void on_link_state(bool up) override { links.push_back(up); }
    std::string path;
    std::vector<std::string> frames;
    std::vector<bool> links;
};

struct connector : ::testing::Test {
    void SetUp() override
    {
        char tmpl[] = "/tmp/plovix-conn-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/hub.socket";
        // The port's unique_ptr owns the clock; this pointer is borrowed and valid only while the
        // port lives.
        clock = new virtual_timers;
        port.reset(new ev_port(std::unique_ptr<timer_backend>(clock)));
        logger::instance().set_level(LOG_DEBUG);
        logger::instance().set_tap([this](int, const std::string &l) { lines.push_back(l); });
    }
    void TearDown() override
    {
        // The tap captures this fixture and the logger is shared, so it must be removed before the
        // fixture is destroyed.
        logger::instance().set_tap(nullptr);
        if (server >= 0) close(server);
        for (int fd : peers) close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    void listen_now()
    {
        server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(server, 4), 0);
    }
    // Blocks until a dial is queued, and the loop does not run meanwhile, so the task must have
    // connected already. TearDown closes the descriptor.
    int accept_one()
    {
        int fd = accept(server, nullptr, nullptr);
        peers.push_back(fd);
        return fd;
    }
    // Runs the loop until pred holds (two seconds at most).
    bool pump(const std::function<bool()> &pred)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            event_base_loop(port->base(), EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Compares whole lines, so a line that goes on with "after 4 failed attempts" is not counted
    // as the plain "connected with" line.
    int count(const std::string &line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }

    std::string dir, path;
    virtual_timers *clock;
    std::unique_ptr<ev_port> port;
    std::vector<std::string> lines;
    int server = -1;
    std::vector<int> peers;
};

TEST_F(connector, missing_peer_is_retried_every_3000_ms_until_it_listens)
{
    line_task t(*port, path, true);
    EXPECT_EQ(t.connect(), 1);
    EXPECT_TRUE(t.connecting());
    EXPECT_EQ(t.connect(), 0);  // already connecting
    clock->advance(2999);
    EXPECT_EQ(count("connection timeout at " + path), 0);
    clock->advance(1);
    // Time-outs fall at 3000, 6000 and 9000 ms and each dials again; with the dial at 0 that makes
    // three time-outs and four dials.
    clock->advance(3000 * 2);
    EXPECT_EQ(count("connection timeout at " + path), 3);
    EXPECT_EQ(count("connecting to " + path), 4);
    // Four failed dials, one line with the peer and the reason.
    EXPECT_EQ(count("can't connect to " + path + ": No such file or directory"), 1);
    EXPECT_TRUE(t.links.empty());
    listen_now();
    clock->advance(3000);
    EXPECT_TRUE(t.connected());
    EXPECT_FALSE(t.connecting());
    EXPECT_EQ(count("connected with " + path), 1);
    EXPECT_EQ(count("connected with " + path + " after 4 failed attempts"), 1);
    EXPECT_EQ(t.links, std::vector<bool>{true});
    clock->advance(30000);  // the time-out ticker is stopped once linked
    EXPECT_EQ(count("connection timeout at " + path), 4);
}

TEST_F(connector, without_reconnect_a_failed_connect_gives_up)
{
    line_task t(*port, path, false);
    EXPECT_EQ(t.connect(), 0);
    EXPECT_EQ(count("can't connect to " + path + ": No such file or directory"), 1);
    EXPECT_FALSE(t.connecting() || t.connected());
    clock->advance(10000);
    EXPECT_EQ(count("connecting to " + path), 1);
}

TEST_F(connector, a_peer_away_long_is_logged_with_a_count_per_hundred_dials)
{
    line_task t(*port, path, true);
    t.connect();
    // One dial from connect() and 250 from time-outs make 251 failures: a full line for the first
    // and summaries at 100 and 200, so three lines in all.
    for (int i = 0; i < 250; i++) clock->advance(3000);
    EXPECT_EQ(count("can't connect to " + path + ": No such file or directory"), 1);
    EXPECT_EQ(count("still can't connect to " + path + ": No such file or directory (100 failed attempts)"), 1);
    EXPECT_EQ(count("still can't connect to " + path + ": No such file or directory (200 failed attempts)"), 1);
    size_t failures = 0;
    for (const std::string &l : lines) failures += l.find("connect to " + path + ":") != std::string::npos;
    EXPECT_EQ(failures, 3u);
}

TEST_F(connector, frames_writes_loss_and_reconnection)
{
    listen_now();
    line_task t(*port, path, true);
    t.write("lost\n", 5);  // not attached: dropped
    ASSERT_EQ(t.connect(), 1);
    ASSERT_TRUE(t.connected());
    int peer = accept_one();
    send(peer, "hello\nwor", 9, 0);
    // The packet boundary falls inside "world\n", so "wor" has to be kept until "ld\n" arrives.
    // The "!junk\n" behind it makes frame_length return -1 and is not delivered.
    send(peer, "ld\n!junk\n", 9, 0);
    ASSERT_TRUE(pump([&] { return t.frames.size() == 2; }));
    EXPECT_EQ(t.frames, (std::vector<std::string>{"hello\n", "world\n"}));
    t.set_write_mode(false);
    // The recv below blocks while the loop stands still, so these bytes must leave within write()
    // itself.
    t.write("abc", 3);
    char buf[64];
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 3);  // nothing sent before the link came up
    EXPECT_EQ(std::string(buf, 3), "abc");

    close(peer);
    // The peer was closed by hand, so it leaves the list; otherwise TearDown would close that
    // number again, perhaps after another socket had taken it.
    peers.clear();
    ASSERT_TRUE(pump([&] { return t.links.size() == 3; }));
    EXPECT_EQ(t.links, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(count("disconnected with " + path), 1);
    EXPECT_EQ(count("connected with " + path), 2);
    peer = accept_one();
    t.cancel();
    EXPECT_FALSE(t.connected());
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 0);  // shut down: the peer sees the end
    EXPECT_EQ(count("disconnected with " + path), 2);
}

TEST_F(connector, cancel_while_connecting)
{
    line_task t(*port, path, true);
    t.connect();
    t.cancel();
    EXPECT_EQ(count("connection cancelled at " + path), 1);
    // Leaves time for dials at 3000, 6000 and 9000 ms, had the retry survived cancel().
    clock->advance(10000);
    EXPECT_EQ(count("connecting to " + path), 1);
}

TEST(port, other_threads_reach_the_loop_in_order)
{
    ev_port port;
    std::vector<int> done;
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        for (int i = 0; i < 100; i++) port.post([&done, i] { done.push_back(i); });
        // Posted last, so the loop stops only after the 100 callbacks before it. They fill the
        // vector on the thread that runs the loop, which is this one, so it needs no lock.
        port.post([&port] { port.stop(); });
        posted = true;
    });
    port.run();
    worker.join();
    ASSERT_EQ(done.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(done[static_cast<size_t>(i)], i);
}

}  // namespace
