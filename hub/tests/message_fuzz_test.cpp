// Random packets from a few local programs and random bytes from the cloud client, through the
// hub's own socket callbacks over real socket pairs. Under the sanitizers this looks for leaks,
// double puts and stray frees; the checks here are that everything the hub delivers is one whole
// JSON object, that forwarded messages carry the hub's `_from` only, and that no key, address or
// session outlives the client it names (descriptor 0 is one of the clients).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent.h"
#include "agent_log.h"
#include "key_map.h"
#include "loop.h"

namespace {

const int CLIENTS = 4;

// Packets a local program may send; they are mutated before use.
const char *const CLIENT_TEMPLATES[] = {
    R"({"method":"bind","address":%N})",
    R"({"method":"register","key":"k%K"})",
    R"({"method":"registerX","key":"k%K"})",
    R"({"method":"unregister","key":"k%K"})",
    R"({"method":"unregister","key":""})",
    R"({"_from":9,"_to":%N,"x":"a/b"})",
    R"({"method":"m%K","id":%I,"params":{"a":[1,"\u00e9",null]}})",
    R"({"id":%N,"result":"r"})",
    R"({"method":"note","v":true})",
    R"({"method":"bind","address":"1"})",
    R"({"method":7,"id":1})",
    R"({"method":"m","id":"x"})",
};

// Bytes the cloud client may send (several may follow each other in one write).
const char *const CLOUD_TEMPLATES[] = {
    R"({"id":%A,"result":{"ok":1}})",
    R"({"method":"k%K","params":[%N]})",
    R"({"id":%A,"method":"k%K"})",
    R"({"id":"x","method":"k%K"})",
    R"( 42 )",
    R"(junk{)",
    R"({"method":5})",
};

// Request ids a client uses are its own: 1000000 + 1000 * incarnation + n, so an answer meant for
// a client that went away cannot pass for one meant for whoever got its descriptor next.
const int32_t OWN_ID_BASE = 1000000;

struct Client {
    int hub = -1;   // the hub's end
    int peer = -1;  // the program's end
    int32_t incarnation = 0;
    int32_t requests = 0;
    std::set<int32_t> ids;  // request ids this incarnation sent
};

class Harness {
public:
    Harness()
    {
        null_log = fopen("/dev/null", "w");
        agent_log_set_output(null_log, true);  // every format runs, nothing is shown
        agent_log_set_level(LOG_LEVEL_VERBOSE);
        EXPECT_EQ(loop_init(), 0);
        agent.listen_fd = -1;
        for (int &slot : agent.addr_slots) slot = -1;
        agent.key_map.node = nullptr;
        session_map_init(&agent.sessions);
        agent.ot_client.fd = -1;
        agent.ot_client.retry_timer_fd = -1;
        EXPECT_EQ(cloud_stream_init(&agent.ot_client.in, CLOUD_OBJECT_MAX), 0);
        send_queue_init(&agent.ot_client.out, SEND_QUEUE_MAX);
        close(0);  // the first client's end of the hub becomes descriptor 0
        for (Client &c : clients) open_client(c);
        EXPECT_EQ(clients[0].hub, 0);
        link_cloud();
    }

    ~Harness()
    {
        for (Client &c : clients) {
            if (c.peer >= 0) close(c.peer);
            if (c.hub >= 0) close(c.hub);
        }
        key_map_clear(&agent.key_map);
        session_map_clear(&agent.sessions);
        if (cloud_peer >= 0) close(cloud_peer);
        loop_stop();
        loop_run();  // frees the slots (and the re-dial timer, if a lost link made one)
        ot_client_close(&agent);
        agent_log_set_output(nullptr, false);
        fclose(null_log);
    }

    void open_client(Client &c)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
        c.hub = sv[0];
        c.peer = sv[1];
        c.incarnation = ++incarnations;
        c.ids.clear();
        ASSERT_EQ(loop_add_fd(c.hub, EPOLLIN | EPOLLET, local_message_consume, &agent, nullptr), 0);
    }

    // What ot_connect does once its TCP connect succeeded, over a socket pair.
    void link_cloud()
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        agent.ot_client.fd = sv[0];
        cloud_peer = sv[1];
        ASSERT_EQ(loop_add_fd(sv[0], EPOLLIN | EPOLLET, ot_message_consume, &agent, nullptr), 0);
        cloud_stream_reset(&agent.ot_client.in);
        send_queue_clear(&agent.ot_client.out);
        agent.ot_client.connected = 1;
    }

    std::string fill(const char *tmpl, Client *c = nullptr)
    {
        std::string out;
        for (const char *p = tmpl; *p; p++) {
            if (p[0] != '%' || !p[1]) {
                out += *p;
                continue;
            }
            switch (*++p) {
            case 'N': {
                static const long long numbers[] = {0, 1, 2, 3, 6, 8, -1, 2147483647, 4294967296LL, -2147483648LL};
                out += std::to_string(numbers[rng() % 10]);
                break;
            }
            case 'I': out += std::to_string(OWN_ID_BASE + 1000 * c->incarnation + c->requests++ % 1000); break;
            case 'K': out += std::to_string(rng() % 3); break;
            case 'A': out += std::to_string(agent_ids.empty() ? 1 : agent_ids[rng() % agent_ids.size()]); break;
            }
        }
        return out;
    }

    std::string mutate(std::string s)
    {
        switch (rng() % 8) {
        case 0: if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng()); break;
        case 1: s.resize(rng() % (s.size() + 1)); break;
        case 2: s.insert(rng() % (s.size() + 1), 1, "{}[]\":,\\\0 x1"[rng() % 12]); break;
        case 3: s += std::string(rng() % 1100, ' '); break;  // near and past the packet bound
        default: break;  // most go as they are
        }
        return s;
    }

    void client_step(int i)
    {
        Client &c = clients[i];
        uint32_t events = EPOLLIN;
        if (rng() % 40 == 0) {
            if (rng() % 2) send(c.peer, "{\"method\":\"last\"}", 17, 0);  // routed before the drop
            close(c.peer);
            c.peer = -1;
            if (rng() % 2) events |= EPOLLHUP;
        } else {
            std::string pkt = mutate(fill(CLIENT_TEMPLATES[rng() % std::size(CLIENT_TEMPLATES)], &c));
            send(c.peer, pkt.data(), pkt.size(), 0);  // may fail for an over-long one: fine
            note_request_id(c, pkt);
        }
        local_message_consume(c.hub, events, &agent);
        if (fcntl(c.hub, F_GETFD) < 0) {  // the hub dropped it (end of stream or an empty packet)
            if (c.peer >= 0) close(c.peer);
            c.hub = c.peer = -1;
            open_client(c);  // likely the same descriptor again
        }
    }

    // The id as the hub will read it (the first value of the packet), mutations and all.
    static void note_request_id(Client &c, const std::string &pkt)
    {
        json_tokener *tok = json_tokener_new();
        json_object *obj = json_tokener_parse_ex(tok, pkt.data(), static_cast<int>(pkt.size()));
        json_tokener_free(tok);
        json_object *id;
        if (obj && json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, "id", &id) &&
            json_object_is_type(id, json_type_int))
            c.ids.insert(json_object_get_int(id));
        json_object_put(obj);
    }

    void cloud_step()
    {
        std::string bytes;
        for (unsigned n = 1 + rng() % 3; n > 0; n--) bytes += mutate(fill(CLOUD_TEMPLATES[rng() % std::size(CLOUD_TEMPLATES)]));
        size_t cut = rng() % (bytes.size() + 1);  // two reads with the link served between them
        for (const std::string &part : {bytes.substr(0, cut), bytes.substr(cut)}) {
            if (!part.empty()) {
                ASSERT_EQ(write(cloud_peer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
            }
            ot_message_consume(agent.ot_client.fd, EPOLLIN | EPOLLOUT, &agent);
            if (agent.ot_client.fd < 0) {  // an unfinished value filled the buffer: link given up
                close(cloud_peer);
                link_cloud();
                return;
            }
        }
    }

    // Reads what the hub delivered and checks it.
    void drain()
    {
        char buf[70000];
        for (Client &c : clients) {
            ssize_t n;
            while (c.peer >= 0 && (n = recv(c.peer, buf, sizeof buf, 0)) > 0) {
                json_object *obj = whole_object(buf, static_cast<size_t>(n));
                ASSERT_NE(obj, nullptr) << std::string(buf, static_cast<size_t>(n));
                json_object *v;
                if (json_object_object_get_ex(obj, "_from", &v)) {  // forwarded: the hub's _from, last
                    EXPECT_FALSE(json_object_object_get_ex(obj, "_to", nullptr));
                    const char *last = nullptr;
                    json_object_object_foreach(obj, name, value) {
                        (void)value;
                        last = name;
                    }
                    EXPECT_STREQ(last, "_from");
                    EXPECT_NE(json_object_get_int(v), 9);  // the client's own never survives
                }
                if (json_object_object_get_ex(obj, "id", &v) && json_object_get_int(v) >= OWN_ID_BASE) {
                    EXPECT_TRUE(c.ids.count(json_object_get_int(v))) << "answer for another client";
                }
                json_object_put(obj);
            }
        }
        ssize_t n;
        while ((n = read(cloud_peer, buf, sizeof buf)) > 0) cloud_rx.append(buf, static_cast<size_t>(n));
        // The cloud gets objects back to back, never a cut one; remember the hub's request ids.
        while (!cloud_rx.empty()) {
            json_tokener *tok = json_tokener_new();
            json_object *obj = json_tokener_parse_ex(tok, cloud_rx.data(), static_cast<int>(cloud_rx.size()));
            size_t end = json_tokener_get_parse_end(tok);
            bool more = json_tokener_get_error(tok) == json_tokener_continue;
            json_tokener_free(tok);
            if (more) break;  // the rest is still queued in the hub
            ASSERT_TRUE(obj && json_object_is_type(obj, json_type_object)) << cloud_rx;
            json_object *id, *method;  // a request with a method carries the hub's own id
            if (json_object_object_get_ex(obj, "id", &id) && json_object_is_type(id, json_type_int) &&
                json_object_object_get_ex(obj, "method", &method) && json_object_is_type(method, json_type_string))
                agent_ids.push_back(json_object_get_int(id));
            if (agent_ids.size() > 16) agent_ids.erase(agent_ids.begin());
            json_object_put(obj);
            cloud_rx.erase(0, end);
        }
    }

    static json_object *whole_object(const char *data, size_t len)
    {
        json_tokener *tok = json_tokener_new();
        json_object *obj = json_tokener_parse_ex(tok, data, static_cast<int>(len));
        bool whole = json_tokener_get_parse_end(tok) == len;
        json_tokener_free(tok);
        if (obj && whole && json_object_is_type(obj, json_type_object)) return obj;
        json_object_put(obj);
        return nullptr;
    }

    // Every descriptor the registry, the address slots and the sessions hold is a live client.
    void check_registry()
    {
        std::set<int> live;
        for (const Client &c : clients) live.insert(c.hub);
        for (int slot : agent.addr_slots) EXPECT_TRUE(slot == -1 || live.count(slot)) << slot;
        for (key_node *k = key_map_first(&agent.key_map); k; k = key_map_next(k))
            for (int i = 0; i < KEY_MAX_FDS && k->fds[i] != KEY_FD_EMPTY; i++) EXPECT_TRUE(live.count(k->fds[i])) << k->key;
        for (session_node *s = agent.sessions.oldest; s; s = s->newer) EXPECT_TRUE(live.count(s->client_fd));
    }

    std::mt19937 rng{2024};
    agent_ctx agent = {};
    Client clients[CLIENTS];
    int cloud_peer = -1;
    int32_t incarnations = 0;
    std::string cloud_rx;
    std::vector<int32_t> agent_ids;
    FILE *null_log = nullptr;
};

TEST(MessageFuzz, RandomClientAndCloudTrafficKeepsTheHubSound)
{
    Harness h;
    for (int step = 0; step < 20000; step++) {
        if (h.rng() % 4)
            h.client_step(static_cast<int>(h.rng() % CLIENTS));
        else
            h.cloud_step();
        h.drain();
        h.check_registry();
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) FAIL() << "at step " << step;
    }
    EXPECT_GT(h.agent_ids.size(), 0u);  // requests did reach the cloud
}

}  // namespace
