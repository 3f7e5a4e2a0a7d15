// The hub link over a real sequenced-packet socket in a temporary directory: whole packets up to
// 64 KiB, several objects in one packet, cut and oversized packets dropped with later ones served,
// one reply per packet, registration on every link up.
#include <gtest/gtest.h>
#include <event2/event.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "command_runner.h"
#include "ev_port.h"
#include "hovo_task.h"
#include "logger.h"
#include "recording_device.h"
#include "virtual_timers.h"

namespace {

// The link fixture plays the hub: it listens on a socket, lets a hovo_task connect, and reads what
// the task sends from the accepted end. Commands go to a runner that does nothing and device calls
// to a recording device, so the tests compare packets and log lines. SetUp drains the five packets
// that a new link starts with, so the first recv_packet() in a test returns the answer to its own
// request.
struct no_runner : command_runner {
    int run(const std::vector<std::string> &, bool) override { return 0; }
};

struct link : ::testing::Test {
    void SetUp() override
    {
        char tmpl[] = "/tmp/plovix-link-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/hub.socket";
        server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        // Listening starts before the task exists, so connect() links at once and the blocking
        // accept below finds it queued.
        ASSERT_EQ(listen(server, 4), 0);
        clock = new virtual_timers;
        port.reset(new ev_port(std::unique_ptr<timer_backend>(clock)));
        device.reset(new recording_device([this] { return clock->now_ms(); }));
        previous = use_board_device(device.get());
        logger::instance().set_level(LOG_DEBUG);
        logger::instance().set_tap([this](int, const std::string &l) { lines.push_back(l); });
        msg_settings s;
        s.bind_dir = dir + "/plovix";
        s.wifi_conf = dir + "/wifi.conf";
        s.wpa_conf = dir + "/wpa.conf";
        s.factory_marker = dir + "/start_fac";
        task.reset(new hovo_task(*port, runner, s, path));
        ASSERT_EQ(task->connect(), 1);
        ASSERT_TRUE(task->connected());
        peer = accept(server, nullptr, nullptr);
        for (int i = 0; i < 5; i++) recv_packet();  // three registers, bind, status query
    }
    void TearDown() override
    {
        // The task goes before the port it was built on, and the recording device stays in use
        // until the task is gone.
        task.reset();
        port.reset();
        use_board_device(previous);
        logger::instance().set_tap(nullptr);
        close(peer);
        close(server);
        system(("rm -rf " + dir).c_str());
    }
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
    // One recv takes one packet, and whatever exceeds 4096 bytes would be cut off. MSG_DONTWAIT
    // lets pump() turn the loop between tries, since the task runs on this same thread. After two
    // seconds without a packet the result is an empty string.
    std::string recv_packet()
    {
        std::string got;
        pump([&] {
            char buf[4096];
            ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.assign(buf, static_cast<size_t>(n));
            return n > 0;
        });
        return got;
    }
    void send_packet(const std::string &p) { ASSERT_EQ(send(peer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size())); }
    bool logged_prefix(const std::string &prefix)
    {
        for (auto &l : lines)
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    std::string dir, path;
    int server = -1, peer = -1;
    virtual_timers *clock;
    std::unique_ptr<ev_port> port;
    std::unique_ptr<recording_device> device;
    board_device *previous = nullptr;
    no_runner runner;
    std::unique_ptr<hovo_task> task;
    std::vector<std::string> lines;
};

TEST_F(link, several_objects_in_one_packet_get_one_reply_packet_each)
{
    // The second params is the string "}{", which would split the packet wrongly if braces inside
    // strings counted. It is no known status word, hence the error reply.
    send_packet(R"({"method":"local.status","params":"wifi_ready","id":1}{"method":"local.status","params":"}{","id":2})");
    EXPECT_EQ(recv_packet(), R"({"id":1,"result":["ok"]})");
    EXPECT_EQ(recv_packet(), R"({"error":{"code":-4004,"message":"Unknown error"},"id":2})");
}

TEST_F(link, cut_and_oversized_packets_are_dropped_and_the_next_is_served)
{
    // The closing brace is missing, so no object ends in this packet. Ids 3 and 4 get no reply:
    // the first packet read below already belongs to id 5.
    send_packet(R"({"method":"local.status","params":"wifi_ready","id":3)");
    ASSERT_TRUE(pump([&] { return logged_prefix("dropping "); }));
    std::string big = R"({"method":"local.status","params":")" + std::string(70000, 'x') + R"(","id":4})";
    send_packet(big);
    ASSERT_TRUE(pump([&] { return logged_prefix("dropping a packet of "); }));
    // 60000 characters and the text around them stay below 65536 bytes; the 70000 above exceed it.
    std::string large = R"({"method":"local.status","params":")" + std::string(60000, 'x') + R"(","id":5})";
    send_packet(large);
    EXPECT_EQ(recv_packet(), R"({"error":{"code":-4004,"message":"Unknown error"},"id":5})");
    send_packet(R"({"method":"local.status","params":"wifi_ready","id":6})");
    EXPECT_EQ(recv_packet(), R"({"id":6,"result":["ok"]})");
}

TEST_F(link, a_lost_link_registers_again_on_the_next)
{
    close(peer);
    ASSERT_TRUE(pump([&] { return logged_prefix("disconnected with "); }));
    // This accept blocks with the loop stopped, so the new dial must be queued by the time the
    // disconnect is logged.
    peer = accept(server, nullptr, nullptr);
    EXPECT_EQ(recv_packet(), R"({"key":"local.status","method":"register"})");
    recv_packet();
    recv_packet();
    EXPECT_EQ(recv_packet(), R"({"address":1,"method":"bind"})");
}

}  // namespace
