// The hub link's socket shared by its reader thread and senders on other threads: a failure on
// one connection closes that connection only, never the one the reader has made since.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "message_handler/message_handler.h"

namespace {

struct CountingPeer : velk::HubPeer {
    std::atomic<int> connects{0};
    std::atomic<int> requests{0};
    void onAgentServerConnected() override { ++connects; }
    void on_request(velk::HubMessage&) override { ++requests; }
    void on_reply(int, const std::string&) override {}
};

int accept_within(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept(listener, nullptr, nullptr);
}

// Packets the link sent on conn, read until none comes for ms.
std::vector<std::string> drain(int conn, int ms)
{
    std::vector<std::string> got;
    char buf[2048];
    pollfd p{conn, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

template <typename F>
bool eventually(F done, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(HubLink, SendFailuresOnOtherThreadsCloseOnlyTheirOwnConnection)
{
    LogCapture quiet;
    char dir[] = "/tmp/pemmis-link-XXXXXX";
    const std::string path = std::string(mkdtemp(dir)) + "/hub.socket";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    // The link runs for the rest of the test process, as in the program.
    static CountingPeer peer;
    auto* link = new velk::HubLink(peer, path);
    std::thread([link] { link->run(); }).detach();

    int conn = accept_within(listener, 5000);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(drain(conn, 200).size(), 3u);  // the three registrations
    for (int round = 0; round < 2; ++round) {
        // Senders on four threads while the hub side goes away: some sends fail, and each
        // failing thread (after its pause) and the reader drop the connection they used.
        std::atomic<bool> go{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t) {
            senders.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 50; ++i) link->send("{\"id\":1}", 8);
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(conn);
        conn = accept_within(listener, 5000);  // the reader connects again
        ASSERT_GE(conn, 0);
        for (auto& s : senders) s.join();  // every late drop of the old connection is done
        drain(conn, 200);
        // The new connection still works both ways.
        const int before = peer.requests;
        ASSERT_EQ(send(conn, "{\"id\":5,\"method\":\"m\"}", 21, MSG_NOSIGNAL), 21);
        EXPECT_TRUE(eventually([&] { return peer.requests == before + 1; }, 3000));
        EXPECT_EQ(link->send("{\"id\":2}", 8), 0);
        EXPECT_EQ(drain(conn, 300), std::vector<std::string>{"{\"id\":2}"});
    }
    EXPECT_EQ(peer.connects.load(), 3);  // one connection per accept: none was closed by mistake
    close(conn);
    close(listener);
    unlink(path.c_str());
    rmdir(dir);
}
