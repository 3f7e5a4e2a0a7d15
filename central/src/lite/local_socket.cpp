// The local socket /tmp/brivel_lite.socket for one local program (role notices and queries, the
// primary's requests for it and its replies, its own requests for the primary), and the client's
// three notifications as the main loop carries them out: role changes and the primary's
// publications, dispatched by topic.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json-c/json.h>

#include "brivel/schema.h"
#include "hovo_util/log.h"
#include "lite/agent.h"
#include "lite/log_repeat.h"
#include "loop.h"

namespace {

// Serves local programs over a packet socket and carries JSON between them, the primary and the
// hub. local_server_start puts local_client_accept on the loop, which puts local_message_consume
// on each new connection; that one drains the socket and hands packets to local_message_handle. A
// request whose reply must travel back is entered in the retry list before it is sent, and
// reply_route finds it there when the answer comes. client_sock names the newest connection, the
// target of role notices and primary requests, while a->role decides whether a local request is
// published.
char local_read_buffer[READ_PACKET_MAX + 1];
// What the local program sends, packet by packet: a flood of it makes a line or two per period.
log_repeat local_recv_line = log_repeat_of(LOG_LEVEL_DEBUG, "local server recv");
// Each kind of line has its own record, so a flood of one does not hide the first line of another.
log_repeat local_not_json_line = log_repeat_of(LOG_LEVEL_WARNING, "local_message_consume: Not json object");
log_repeat local_bad_id_line = log_repeat_of(LOG_LEVEL_ERR, "invaild id");
log_repeat local_too_long_line = log_repeat_of(LOG_LEVEL_WARNING, "local_message_consume: packet too long");

bool set_nonblocking(int fd)
{
    int on = 1;
    return ioctl(fd, FIONBIO, &on) == 0;
}

// --- the primary's publications, by topic --------------------------------------------------------------

// For the local program: passed on unchanged; with a return topic its reply is routed back.
void rpc_for_local(brivel_agent *a, const central_mips_msg *msg, const char *payload, size_t len)
{
    log_debug("primary rpc to %d:%s[%d]", 0, log_text(payload, len).c_str(), static_cast<int>(len));
    json_object *obj = json_parse_object(payload, len);
    int32_t id;
    if (obj == nullptr || !json_member_int32(obj, "id", &id)) {
        log_err("primary rpc without id");
        // json_object_put accepts null, so this covers both an unreadable payload and a missing
        // id.
        json_object_put(obj);
        return;
    }
    // The object was needed only for its id; the original bytes are what gets forwarded.
    json_object_put(obj);
    int sock = a->local.client_sock;
    // Two ids are kept: the one inside the payload recognises the reply, and msg->id labels its
    // publication. With payload id 7 and msg->id 900, a reply with id 7 on this socket is
    // published to ret_topic as message 900.
    if (msg->ret_topic != nullptr && msg->ret_topic[0] != '\0')
        send_retry_add(a, id, sock, payload, len, msg->ret_topic, msg->id);
    sock_send(sock, payload, len);
    send_retry_timer_start(a);
}

// For the gateway application: the "RPC" object with an id of ours, sid for did and _to 4.
void rpc_for_gateway(brivel_agent *a, const central_mips_msg *msg, const char *payload, size_t len)
{
    log_debug("primary rpc to %d:%s[%d]", static_cast<int>(GATEWAY_APP_ADDRESS), log_text(payload, len).c_str(),
              static_cast<int>(len));
    json_object *obj = json_parse_object(payload, len);
    json_object *rpc;
    if (obj == nullptr || !json_object_object_get_ex(obj, "RPC", &rpc) || !json_object_is_type(rpc, json_type_object)) {
        log_err("primary rpc without RPC");
        json_object_put(obj);
        return;
    }
    int32_t id = message_id_take();
    // Adding a key that exists replaces its value, so an id sent by the primary gives way to ours,
    // the one the reply will be matched by.
    json_object_object_add(rpc, "id", json_object_new_int(id));
    json_object *did;
    // The extra reference is needed because deleting "did" below drops the one rpc holds. Without
    // a did, sid becomes JSON null.
    json_object_object_add(rpc, "sid", json_object_object_get_ex(rpc, "did", &did) ? json_object_get(did) : nullptr);
    json_object_object_del(rpc, "did");
    json_object_object_add(rpc, "_to", json_object_new_int(static_cast<int32_t>(GATEWAY_APP_ADDRESS)));
    size_t text_len;
    const char *text = json_plain(rpc, &text_len);
    // hub_send has the same bound, but testing it here keeps a request that cannot go out from
    // leaving an entry in the retry list.
    if (text_len > HUB_PACKET_MAX) {
        log_err("primary rpc of %d bytes, more than the hub takes: dropped", static_cast<int>(text_len));
        json_object_put(obj);
        return;
    }
    if (msg->ret_topic != nullptr && msg->ret_topic[0] != '\0')
        send_retry_add(a, id, a->agent_client.sock, text, text_len, msg->ret_topic, msg->id);
    hub_send(a, text, text_len);
    send_retry_timer_start(a);
    // text lives in a buffer owned by rpc, and rpc is borrowed from obj, so obj goes only after
    // the text was copied and sent.
    json_object_put(obj);
}

// Answers with the announced dids as empty objects: entries "12" and "123" give
// {"devices":{"123":{},"12":{}}} if "123" came last, and an empty list gives {"devices":{}}.
void dev_list_answer(brivel_agent *a, const central_mips_msg *msg)
{
    if (msg->ret_topic == nullptr || msg->ret_topic[0] == '\0') {
        log_warning("getDevList without a return topic");
        return;
    }
    json_object *devices = json_object_new_object();
    // Newest first, as the list keeps them; a did announced twice is one member.
    for (dev_entry *d = a->dev_list; d != nullptr; d = d->next)
        if (!json_object_object_get_ex(devices, d->did, nullptr))
            json_object_object_add(devices, d->did, json_object_new_object());
    json_object *answer = json_object_new_object();
    // answer takes over devices here, so the single put at the end releases both.
    json_object_object_add(answer, "devices", devices);
    size_t len;
    const char *text = json_plain(answer, &len);
    publish(a, msg->ret_topic, msg->id, nullptr, text, len);
    json_object_put(answer);
}

}  // namespace

// Returns 0 with listen_sock set, or -1 with the descriptor closed; a failure after bind also
// removes the socket file.
int local_server_start(brivel_agent *a, const char *path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_err("create socket : %s", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        log_err("setsockopt(SO_REUSEADDR): %s", strerror(errno));
        close(fd);
        return -1;
    }
    if (!set_nonblocking(fd)) {
        log_err("ioctl FIONBIO failed: %s", strerror(errno));
        close(fd);
        return -1;
    }
    // bind fails when the path already exists, as it does after a run that ended without cleaning
    // up.
    unlink(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        log_err("socket bind (%s) %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    if (listen(fd, 1) < 0) {
        log_err("listen");
        close(fd);
        unlink(path);
        return -1;
    }
    if (loop_add_fd(fd, EPOLLIN, local_client_accept, a, nullptr) < 0) {
        log_err("local server mainloop add");
        close(fd);
        unlink(path);
        return -1;
    }
    a->local.listen_sock = fd;
    // Device and inode identify the file just created, so that local_server_stop can tell it from
    // a later one under the same path.
    struct stat st;
    if (stat(path, &st) == 0) {
        a->local.path = path;
        a->local.dev = st.st_dev;
        a->local.ino = st.st_ino;
    }
    log_info("local server started at %s.\n", path);
    return 0;
}

// Does nothing on a second call, because listen_sock is already -1. The file is removed only if
// the path still leads to the inode recorded at start; a socket that another process has since put
// there stays.
void local_server_stop(brivel_agent *a)
{
    if (a->local.listen_sock == -1) return;
    close(a->local.listen_sock);
    a->local.listen_sock = -1;
    struct stat st;
    if (!a->local.path.empty() && stat(a->local.path.c_str(), &st) == 0 && st.st_dev == a->local.dev &&
        st.st_ino == a->local.ino)
        unlink(a->local.path.c_str());
}

void local_client_accept(int fd, uint32_t events, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    if (events & (EPOLLERR | EPOLLHUP)) {
        log_err("local server poll");
        log_err("shouldn't be here.\n");
        loop_stop();
        return;
    }
    if (!(events & EPOLLIN)) {
        log_err("unkown");
        log_err("shouldn't be here.\n");
        loop_stop();
        return;
    }
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 1) {
        log_err("accept");
        return;
    }
    // On Linux an accepted socket does not inherit the listener's non-blocking mode.
    // local_message_consume reads until EAGAIN, so a blocking socket would hold up the whole loop.
    if (!set_nonblocking(client)) {
        log_err("ioctl FIONBIO");
        close(client);
        return;
    }
    // Edge-triggered: data left unread raises no new event by itself, so the consumer must drain
    // the socket or re-arm it.
    if (loop_add_fd(client, EPOLLIN | EPOLLET, local_message_consume, a, nullptr) < 0) {
        log_err("add newfd");
        close(client);  // never served: not kept open
        return;
    }
    // An earlier connection stays open and its requests are still handled, but notices and primary
    // requests now go to this one.
    a->local.client_sock = client;
    // The new client learns the current role at once, without having to ask.
    gateway_role_notify(a);
}

void local_connection_close(brivel_agent *a, int fd)
{
    // An older connection going away leaves the newest one alone.
    if (fd == a->local.client_sock) a->local.client_sock = -1;
    // Taken off the loop before close, since afterwards the kernel may give the same number to a
    // new connection.
    loop_del_fd(fd);
    close(fd);
}

// Handles one packet in a fixed order: it must be an object with an int32 id, then it may be a
// reply to an entry in the retry list, then the role query answered here. What remains is
// published to the primary, but only while the role is ROLE_CONNECTED.
void local_message_handle(brivel_agent *a, int fd, const char *data, size_t len)
{
    json_object *obj = json_parse_object(data, len);
    if (obj == nullptr) {
        if (log_repeat_take(&local_not_json_line))
            log_warning("%d %s: Not json object: %s\n", fd, "local_message_consume", log_text(data, len).c_str());
        return;
    }
    int32_t id;
    if (!json_member_int32(obj, "id", &id)) {
        if (log_repeat_take(&local_bad_id_line)) log_err("invaild id");
        json_object_put(obj);
        return;
    }
    json_object *v;
    bool has_method = json_object_object_get_ex(obj, "method", &v);
    // Replies are matched only on the newest connection, and only for messages without a method.
    if (!has_method && fd == a->local.client_sock && reply_route(a, fd, id, obj, data, len)) {
        json_object_put(obj);
        return;
    }
    char method[METHOD_MAX + 1] = "";
    // A method that is not a string leaves the name empty, so the message is treated like one with
    // an unknown method.
    if (has_method && json_object_is_type(v, json_type_string))
        snprintf(method, sizeof method, "%s", json_object_get_string(v));
    if (strcmp(method, "local.get_gateway_role") == 0) {
        char text[128];
        int n = snprintf(text, sizeof text, "{\"id\":%d, \"result\":{\"role\":%u}}", id, a->role);
        // Answered on the connection that asked, which need not be the newest one.
        sock_send(fd, text, static_cast<size_t>(n));
    } else if (a->role == ROLE_CONNECTED) {
        size_t text_len;
        const char *text = json_plain(obj, &text_len);
        // The publication gets a fresh id of its own; the sender's id stays inside the text.
        publish(a, brivel::TOPIC_BT_RPC_REQ, static_cast<uint32_t>(message_id_take()), brivel::TOPIC_BT_RESPONSE_RET,
                text, text_len);
    }
    json_object_put(obj);
}

void local_message_consume(int fd, uint32_t events, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    if (events & (EPOLLERR | EPOLLHUP)) {
        if (!(events & EPOLLIN)) {
            log_err("epoll");
            local_connection_close(a, fd);
            return;
        }
        // A client that sent and hung up: what it sent is read first, the end of stream follows.
    } else if (!(events & EPOLLIN)) {
        log_err("unkown");
        local_connection_close(a, fd);
        return;
    }
    for (int taken = 0;; taken++) {
        if (taken == PACKETS_PER_TURN) {
            // Gives other descriptors a turn. Modifying the registration makes epoll report data
            // that is still waiting, which the edge trigger alone would not do. If it fails,
            // reading goes on to EAGAIN, as taken has then passed the limit and cannot equal it
            // again.
            if (loop_mod_fd(fd, EPOLLIN | EPOLLET) == 0) return;
        }
        // With MSG_TRUNC the result is the packet's real length even when it exceeds the space
        // offered, which is how the check below notices an oversized packet.
        ssize_t n = recv(fd, local_read_buffer, READ_PACKET_MAX, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // After a hang-up or error no further event may come, so the connection is closed as
            // soon as the queue is empty.
            if (events & (EPOLLERR | EPOLLHUP)) {
                log_err("epoll");
                local_connection_close(a, fd);
            }
            return;
        }
        if (n <= 0) {
            // A client that closed its end is the ordinary end of a local connection: debug; a
            // failed read stays an error.
            if (n < 0) {
                log_err("read");
                log_err("client socket %d", fd);
            } else {
                log_debug("connect");
                log_debug("client socket %d", fd);
            }
            local_connection_close(a, fd);
            return;
        }
        if (n > READ_PACKET_MAX) {
            if (log_repeat_take(&local_too_long_line))
                log_warning("%d %s: packet of %d bytes is longer than %d, dropped\n", fd, "local_message_consume",
                            static_cast<int>(n), READ_PACKET_MAX);
            continue;
        }
        // n is at most READ_PACKET_MAX here and the buffer is one byte larger, so the terminator
        // fits even after a full packet.
        local_read_buffer[n] = '\0';
        if (log_repeat_take(&local_recv_line))
            log_debug("local server recv:%s[%d]", log_text(local_read_buffer, static_cast<size_t>(n)).c_str(),
                      static_cast<int>(n));
        // All connections share this buffer, so the packet must be dealt with before the next recv
        // overwrites it.
        local_message_handle(a, fd, local_read_buffer, static_cast<size_t>(n));
    }
}

void gateway_role_notify(brivel_agent *a)
{
    char text[128];
    int32_t id = message_id_take();
    // The fixed text is 65 characters, an id takes at most 11 and a role at most 10: 86 in all, so
    // nothing is cut and n is the true length.
    int n = snprintf(text, sizeof text, "{\"id\":%d, \"method\":\"local.gateway_role_change\", \"params\":{\"role\":%u}}",
                     id, a->role);
    // Without a return topic the reply is not published: reply_route drops the entry on a result
    // with code 0, and otherwise it ages out.
    send_retry_add(a, id, a->local.client_sock, text, static_cast<size_t>(n), nullptr, 0);
    sock_send(a->local.client_sock, text, static_cast<size_t>(n));
    send_retry_timer_start(a);
}

void primary_connected(brivel_agent *a, uint64_t primary_did)
{
    log_info("The gateway is connected to the primary %llu.", static_cast<unsigned long long>(primary_did));
    // Set before the notice, which reads a->role for its text.
    a->role = ROLE_CONNECTED;
    gateway_role_notify(a);
    subscribe_all_dev_send(a);
}

void primary_disconnected(brivel_agent *a, int code)
{
    log_info("rux disconnected: %d", code);
    // From here on local_message_handle no longer publishes local requests.
    a->role = ROLE_NONE;
    gateway_role_notify(a);
    subscribe_all_dev_send(a);
}

void primary_data(brivel_agent *a, const char *topic, const central_mips_msg *msg)
{
    const char *payload = reinterpret_cast<const char *>(msg->payload);
    // A negative length or a null payload becomes length 0, which json_parse_object rejects.
    size_t len = msg->payload_len > 0 && payload != nullptr ? static_cast<size_t>(msg->payload_len) : 0;
    // Only the five-byte prefix is compared here. The rest must match in full, so a topic ending
    // in /bridge/rpcReq/x reaches the warning.
    const char *rest = strncmp(topic, brivel::TOPIC_LOCAL, 5) == 0 ? topic + 5 : nullptr;
    if (rest != nullptr && (strcmp(rest, "/btGw/rpcReq") == 0 || strcmp(rest, "/bridge/btResponse") == 0))
        rpc_for_local(a, msg, payload, len);
    else if (rest != nullptr && strcmp(rest, "/bridge/rpcReq") == 0)
        rpc_for_gateway(a, msg, payload, len);
    else if (rest != nullptr && strcmp(rest, "/bridge/getDevList") == 0)
        dev_list_answer(a, msg);
    else
        log_warning("unknown topic: %s", log_text(topic).c_str());
}
