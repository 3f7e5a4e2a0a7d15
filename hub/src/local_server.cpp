// The listening socket and everything local programs send: registration verbs, forwarding
// between programs by bind address, and requests and other messages for the cloud client.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent.h"
#include "agent_log.h"
#include "client_out.h"
#include "json_msg.h"
#include "key_map.h"
#include "log_mask.h"
#include "loop.h"

namespace {

// Site numbers: tell the reporting places apart in the log.
enum {
    SITE_CREATE = 101,
    SITE_REUSEADDR,
    SITE_FIONBIO,
    SITE_BIND,
    SITE_LISTEN,
    SITE_SERVER_POLL,
    SITE_SERVER_UNKNOWN,
    SITE_ACCEPT,
    SITE_CLIENT_FIONBIO,
    SITE_ADD_NEWFD,
    SITE_LISTEN_ADD,
    SITE_CLIENT_EPOLL = 121,
    SITE_CLIENT_UNKNOWN,
    SITE_CLIENT_READ,
    SITE_CLIENT_CLOSED,
    SITE_CLIENT_DROP,
    SITE_NOT_JSON,
    SITE_BAD_METHOD,
    SITE_SEND_UP,
    SITE_BAD_ID,
    SITE_SEND_REQUEST,
    SITE_REGISTER_KEY = 141,
    SITE_UNREGISTER_KEY,
    SITE_BIND_ADDR,
    SITE_FORWARD_ADDR,
    SITE_FORWARD,
};

void client_drop(agent_ctx *agent, int fd)
{
    client_out_forget(agent, fd);
    loop_del_fd(fd);
    key_tree_remove_fd(&agent->key_map, fd);
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++)
        if (agent->addr_slots[i] == fd) agent->addr_slots[i] = -1;
    // Answers still pending for this client must not reach whoever gets the descriptor next.
    session_remove_fd(&agent->sessions, fd);
    close(fd);
}

void handle_register(agent_ctx *agent, int fd, json_object *msg)
{
    char key[KEY_MAX_LEN];
    json_msg_result rc = json_msg_get_string(msg, "key", key, sizeof key);
    if (rc == JSON_MSG_TOO_LONG) {
        agent_log(LOG_LEVEL_WARNING, "%s|%d: invaild key, longer than %d bytes\n", "local_msg_handler",
                  SITE_REGISTER_KEY, KEY_MAX_LEN - 1);
        return;
    }
    if (rc != JSON_MSG_OK) {
        agent_log(LOG_LEVEL_WARNING, "%s|%d: invaild key\n", "local_msg_handler", SITE_REGISTER_KEY);
        return;
    }
    agent_log(LOG_LEVEL_INFO, "register key: %s, fd: %d\n", key, fd);
    key_insert(&agent->key_map, key, fd);
}

void handle_unregister(agent_ctx *agent, int fd, json_object *msg)
{
    char key[KEY_MAX_LEN];
    json_msg_result rc = json_msg_get_string(msg, "key", key, sizeof key);
    if (rc == JSON_MSG_ABSENT || rc == JSON_MSG_WRONG_TYPE) {
        agent_log(LOG_LEVEL_ERROR, "%d invaild key\n", SITE_UNREGISTER_KEY);
        return;
    }
    if (rc == JSON_MSG_OK && key[0] == '\0') {
        agent_log(LOG_LEVEL_INFO, "unregister all,fd: %d\n", fd);
        key_tree_remove_fd(&agent->key_map, fd);
        return;
    }
    // A key too long for the field cannot have been registered; the log still names it whole.
    const char *name = rc == JSON_MSG_OK ? key : json_object_get_string(json_object_object_get(msg, "key"));
    agent_log(LOG_LEVEL_INFO, "unregister key: %s, fd: %d\n", name, fd);
    key_node *k = rc == JSON_MSG_OK ? key_map_find(&agent->key_map, key) : nullptr;
    if (k == nullptr) {
        agent_log(LOG_LEVEL_WARNING, "Key not found: %s\n", name);
        return;
    }
    if (key_node_remove_fd(&agent->key_map, k, fd) < 0)
        agent_log(LOG_LEVEL_WARNING, "fd %d not found with the key %s\n", fd, key);
}

void handle_bind(agent_ctx *agent, int fd, json_object *msg)
{
    int64_t address;
    if (json_msg_get_int64(msg, "address", &address) != JSON_MSG_OK) {
        agent_log(LOG_LEVEL_WARNING, "%s|%d: invaild addr\n", "local_msg_handler", SITE_BIND_ADDR);
        return;
    }
    uint32_t mask = static_cast<uint32_t>(address);
    if (mask == 0) return;
    int bit = __builtin_ctz(mask);
    agent->addr_slots[bit] = fd;
    agent_log(LOG_LEVEL_INFO, "bind addr: %8.8X, fd: %d\n", mask, fd);
}

// "register", "unregister" and "bind", recognised by prefix. Returns false for any other method.
bool local_msg_handler(agent_ctx *agent, int fd, json_object *msg, const char *method)
{
    if (strncmp(method, "register", 8) == 0)
        handle_register(agent, fd, msg);
    else if (strncmp(method, "unregister", 10) == 0)
        handle_unregister(agent, fd, msg);
    else if (strncmp(method, "bind", 4) == 0)
        handle_bind(agent, fd, msg);
    else
        return false;
    return true;
}

void local_forward(agent_ctx *agent, int fd, json_object *msg)
{
    int64_t to;
    if (json_msg_get_int64(msg, "_to", &to) != JSON_MSG_OK) {
        agent_log(LOG_LEVEL_ERROR, "%d invaild addr\n", SITE_FORWARD_ADDR);
        return;
    }
    uint32_t mask = static_cast<uint32_t>(to);
    uint32_t from = 0;
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++) {
        if (agent->addr_slots[i] == fd) {
            from = 1u << i;
            break;
        }
    }
    json_object_object_del(msg, "_to");
    json_object_object_del(msg, "_from");  // only the hub says who sent it
    json_object_object_add(msg, "_from", json_object_new_int(static_cast<int32_t>(from)));
    if (mask == from) return;
    size_t len;
    const char *text = json_msg_text(msg, &len);
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++) {
        if (!(mask & (1u << i)) || agent->addr_slots[i] == -1) continue;
        send_to_client(agent, agent->addr_slots[i], text, len);
        if (agent_log_get_level() >= LOG_LEVEL_DEBUG)
            agent_log(LOG_LEVEL_DEBUG, "%d local forward from:%d to:%d, json=%s\n", SITE_FORWARD,
                      static_cast<int32_t>(from), static_cast<int32_t>(mask), log_mask_message(msg).c_str());
    }
}

void cloud_request(agent_ctx *agent, int fd, json_object *msg, int32_t client_id)
{
    int32_t agent_id = session_take_id(&agent->sessions);
    json_object_object_del(msg, "id");
    json_object_object_add(msg, "id", json_object_new_int(agent_id));
    size_t len;
    const char *text = json_msg_text(msg, &len);
    if (ot_send(agent, text, len) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d send\n", SITE_SEND_REQUEST);
        return;
    }
    if (agent_log_get_level() >= LOG_LEVEL_DEBUG)
        agent_log(LOG_LEVEL_DEBUG, "U:new id:%d, old_id:%d, fd:%d: len: %d msg: %s\n", agent_id, client_id, fd,
                  static_cast<int>(len), log_mask_message(msg).c_str());
    int64_t now = agent_now();
    // Unanswered sessions age out here too, so they cannot pile up while the cloud is silent.
    session_purge(&agent->sessions, now);
    session_insert(&agent->sessions, agent_id, client_id, fd, now);
}

void local_route(agent_ctx *agent, int fd, json_object *msg)
{
    json_object *v;
    if (json_object_object_get_ex(msg, "_to", &v)) {
        local_forward(agent, fd, msg);
        return;
    }
    const char *method = nullptr;
    if (json_object_object_get_ex(msg, "method", &v)) {
        if (!json_object_is_type(v, json_type_string)) {
            agent_log(LOG_LEVEL_ERROR, "%d invaild method\n", SITE_BAD_METHOD);
            return;
        }
        method = json_object_get_string(v);
        if (local_msg_handler(agent, fd, msg, method)) return;
    }
    int32_t id;
    json_msg_result id_rc = json_msg_get_id(msg, &id);
    if (method == nullptr || id_rc == JSON_MSG_ABSENT) {
        size_t len;
        const char *text = json_msg_text(msg, &len);
        if (ot_send(agent, text, len) < 0)
            agent_log(LOG_LEVEL_ERROR, "%d send\n", SITE_SEND_UP);
        else
            agent_log(LOG_LEVEL_DEBUG, "U:fd:%d, len:%d\n", fd, static_cast<int>(len));
        return;
    }
    if (id_rc == JSON_MSG_WRONG_TYPE) {
        agent_log(LOG_LEVEL_ERROR, "%d invaild id\n", SITE_BAD_ID);
        return;
    }
    cloud_request(agent, fd, msg, id);
}

void local_packet(agent_ctx *agent, int fd, char *buf, size_t n)
{
    buf[n] = '\0';
    size_t consumed;
    json_object *msg = json_msg_parse(buf, n, &consumed);
    if (msg == nullptr) {
        agent_log(LOG_LEVEL_WARNING, "%d %s: Not json object: %s\n", fd, "local_message_consume",
                  log_mask_raw(buf, n).c_str());
        return;
    }
    local_route(agent, fd, msg);
    json_object_put(msg);
}

}  // namespace

void local_server_start(agent_ctx *agent)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d create socket : %m\n", SITE_CREATE);
        agent_abort("local server socket");
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d setsockopt(SO_REUSEADDR): %m\n", SITE_REUSEADDR);
        agent_abort("local server SO_REUSEADDR");
    }
    if (ioctl(fd, FIONBIO, &on) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d ioctl FIONBIO failed: %m\n", SITE_FIONBIO);
        agent_abort("local server FIONBIO");
    }
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, AGENT_SOCKET_PATH, sizeof addr.sun_path - 1);
    unlink(AGENT_SOCKET_PATH);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d socket bind (%s) %m\n\n", SITE_BIND, AGENT_SOCKET_PATH);
        agent_abort("local server bind");
    }
    if (listen(fd, AGENT_LISTEN_BACKLOG) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d listen\n", SITE_LISTEN);
        agent_abort("local server listen");
    }
    if (loop_add_fd(fd, EPOLLIN, local_server_accept, agent, nullptr) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d listen\n", SITE_LISTEN_ADD);
        agent_abort("local server registration");
    }
    agent->listen_fd = fd;
    agent_log(LOG_LEVEL_INFO, "local server started at %s.\n", AGENT_SOCKET_PATH);
}

void local_server_accept(int fd, uint32_t events, void *user)
{
    if (events & (EPOLLERR | EPOLLHUP)) {
        agent_log(LOG_LEVEL_ERROR, "%d local server poll\n", SITE_SERVER_POLL);
        agent_log(LOG_LEVEL_WARNING, "shouldn't be here.\n");
        loop_stop();
        return;
    }
    if (!(events & EPOLLIN)) {
        agent_log(LOG_LEVEL_ERROR, "%d unkown\n", SITE_SERVER_UNKNOWN);
        agent_log(LOG_LEVEL_WARNING, "shouldn't be here.\n");
        loop_stop();
        return;
    }
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {  // descriptor 0 is a good one
        agent_log(LOG_LEVEL_ERROR, "%d accept\n", SITE_ACCEPT);
        return;
    }
    int on = 1;
    if (ioctl(client, FIONBIO, &on) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d ioctl FIONBIO\n", SITE_CLIENT_FIONBIO);
        close(client);
        return;
    }
    if (loop_add_fd(client, EPOLLIN | EPOLLET, local_message_consume, user, nullptr) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d add newfd\n", SITE_ADD_NEWFD);
        close(client);
    }
}

void local_message_consume(int fd, uint32_t events, void *user)
{
    agent_ctx *agent = static_cast<agent_ctx *>(user);
    bool hangup = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (hangup && (!(events & EPOLLIN) || (events & EPOLLERR))) {
        agent_log(LOG_LEVEL_ERROR, "%d epoll\n", SITE_CLIENT_EPOLL);
        client_drop(agent, fd);
        return;
    }
    // Room again in the client's socket: its queued packets go first.
    if (events & EPOLLOUT) client_out_flush(agent, fd);
    if (!(events & EPOLLIN)) {
        if (events & EPOLLOUT) return;
        agent_log(LOG_LEVEL_ERROR, "%d unkown\n", SITE_CLIENT_UNKNOWN);
        client_drop(agent, fd);
        return;
    }
    char buf[LOCAL_PACKET_MAX + 1];
    for (int taken = 0;; taken++) {
        // A sender that keeps its socket full must not starve the others: after a fair share the
        // descriptor is re-armed (which reports it again while packets wait) and the loop moves on,
        // so the receivers' queues drain on their EPOLLOUT in between.
        if (taken == LOCAL_PACKETS_PER_TURN) {
            if (loop_mod_fd(fd, client_out_events(fd)) < 0) continue;
            return;
        }
        // MSG_TRUNC: the result is the packet's real length, so an over-long one is seen whole.
        ssize_t n = recv(fd, buf, LOCAL_PACKET_MAX, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (hangup) {
                agent_log(LOG_LEVEL_ERROR, "%d epoll\n", SITE_CLIENT_EPOLL);
                client_drop(agent, fd);
            }
            return;
        }
        if (n <= 0) {
            // A client that hung up has had its last packets routed; drop it now.
            if (hangup) {
                agent_log(LOG_LEVEL_ERROR, "%d epoll\n", SITE_CLIENT_EPOLL);
            } else {
                if (n < 0)
                    agent_log(LOG_LEVEL_ERROR, "%d read\n", SITE_CLIENT_READ);
                else
                    agent_log(LOG_LEVEL_ERROR, "%d connect\n", SITE_CLIENT_CLOSED);
                agent_log(LOG_LEVEL_ERROR, "%d client socket %d\n", SITE_CLIENT_DROP, fd);
            }
            client_drop(agent, fd);
            return;
        }
        if (n > LOCAL_PACKET_MAX) {
            agent_log(LOG_LEVEL_WARNING, "%d %s: packet of %d bytes is longer than %d, dropped\n", fd,
                      "local_message_consume", static_cast<int>(n), LOCAL_PACKET_MAX);
            continue;
        }
        local_packet(agent, fd, buf, static_cast<size_t>(n));
    }
}
