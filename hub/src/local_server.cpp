// The listening socket and everything local programs send: registration verbs, forwarding
// between programs by bind address, and requests and other messages for the cloud client.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent.h"
#include "agent_log.h"
#include "client_out.h"
#include "json_msg.h"
#include "key_map.h"
#include "local_client.h"
#include "log_limit.h"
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
    SITE_NOT_JSON = 126,
    SITE_BAD_METHOD,
    SITE_SEND_UP,
    SITE_BAD_ID,
    SITE_SEND_REQUEST,
    SITE_REGISTER_KEY = 141,
    SITE_UNREGISTER_KEY,
    SITE_BIND_ADDR,
    SITE_FORWARD_ADDR,
    SITE_FORWARD,
    SITE_TAKEOVER,
    SITE_IDLE_CLIENT,
    SITE_PROBE,
    SITE_PROCESS_MAX,
};

// Refusals and accept failures come in floods when they come: one line, then a count per period.
#define REFUSAL_LOG_PERIOD_MS 10000
log_limit refused_full = log_limit_init(REFUSAL_LOG_PERIOD_MS);
log_limit refused_idle = log_limit_init(REFUSAL_LOG_PERIOD_MS);
log_limit evicted_idle = log_limit_init(REFUSAL_LOG_PERIOD_MS);
log_limit accept_failed = log_limit_init(REFUSAL_LOG_PERIOD_MS);
log_limit cloud_send_failed = log_limit_init(REFUSAL_LOG_PERIOD_MS);
log_limit over_process = log_limit_init(REFUSAL_LOG_PERIOD_MS);
// Packets that are no JSON object: the first few of a period in full (each may show a different
// fault), the rest counted.
#define BAD_PACKET_LOG_BURST 5
int64_t bad_packets_since_ms = -1;  // start of the period; -1 while quiet
unsigned bad_packets_shown = 0;
unsigned bad_packets_counted = 0;

void admission_arm(agent_ctx *agent);

// A message for the cloud client that could not be sent or queued (errno says why).
void cloud_send_failed_log(agent_ctx *agent, int site, int fd)
{
    int err = errno;
    if (!log_limit_take(&cloud_send_failed, agent_now_ms())) {
        admission_arm(agent);  // for the count when the period ends
        return;
    }
    char name[CLIENT_NAME_MAX];
    agent_log(LOG_LEVEL_ERROR, "%d send: message from client %s to the " OT_PEER " dropped: %s\n", site,
              local_client_name(agent, fd, name, sizeof name),
              err == ENOBUFS ? "the queue towards it is full" : strerror(err));
}

void client_drop(agent_ctx *agent, int fd)
{
    client_out_forget(agent, fd);
    local_client_remove(fd);
    loop_del_fd(fd);
    key_tree_remove_fd(&agent->key_map, fd);
    for (int i = 0; i < AGENT_ADDR_SLOTS; i++)
        if (agent->addr_slots[i] == fd) agent->addr_slots[i] = -1;
    // Answers still pending for this client must not reach whoever gets the descriptor next.
    session_remove_fd(&agent->sessions, fd);
    close(fd);
}

// Whether the client may start working with the hub (bind, register, send a message the hub routes):
// always once it works, else only while its process has fewer than CLIENT_PROCESS_MAX working
// clients. A client past that is marked, and closed once its packet has been handled; whatever it
// asked for is not done.
bool may_work(agent_ctx *agent, int fd)
{
    local_client *c = local_client_find(fd);
    if (c == nullptr) return true;
    if (c->over) return false;
    if (local_client_is_working(*c)) return true;
    if (c->pid <= 0 || local_client_working_count(c->pid) < CLIENT_PROCESS_MAX) return true;
    c->over = true;
    if (log_limit_take(&over_process, agent_now_ms())) {
        char name[CLIENT_NAME_MAX];
        agent_log(LOG_LEVEL_WARNING, "%d client %s closed: its process holds %d connections that bound, registered or "
                  "sent already, the most one process may hold\n",
                  SITE_PROCESS_MAX, local_client_name(agent, fd, name, sizeof name), CLIENT_PROCESS_MAX);
    } else {
        admission_arm(agent);  // for the count when the period ends
    }
    return false;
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
    if (!may_work(agent, fd)) return;
    agent_log(LOG_LEVEL_INFO, "register key: %s, fd: %d\n", log_text(key).c_str(), fd);
    int displaced;
    if (key_insert(&agent->key_map, key, fd, &displaced) != 0) return;
    local_client_hold(fd, 1);
    // The full key's last entry changed hands: its holder may hold nothing any more.
    if (displaced != KEY_FD_EMPTY) local_client_hold(displaced, -1);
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
        local_client_hold(fd, -key_tree_remove_fd(&agent->key_map, fd));
        return;
    }
    // A key too long for the field cannot have been registered; the log still names it whole.
    const char *name = rc == JSON_MSG_OK ? key : json_object_get_string(json_object_object_get(msg, "key"));
    std::string shown = log_text(name);
    agent_log(LOG_LEVEL_INFO, "unregister key: %s, fd: %d\n", shown.c_str(), fd);
    key_node *k = rc == JSON_MSG_OK ? key_map_find(&agent->key_map, key) : nullptr;
    if (k == nullptr) {
        agent_log(LOG_LEVEL_WARNING, "Key not found: %s\n", shown.c_str());
        return;
    }
    if (key_node_remove_fd(&agent->key_map, k, fd) < 0)
        agent_log(LOG_LEVEL_WARNING, "fd %d not found with the key %s\n", fd, shown.c_str());
    else
        local_client_hold(fd, -1);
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
    if (!may_work(agent, fd)) return;
    int bit = __builtin_ctz(mask);
    int holder = agent->addr_slots[bit];
    if (holder != -1 && holder != fd) {
        // The design lets the last binder win; a live program losing its address is still worth
        // a line, since its messages go to the newcomer from now on.
        char was[CLIENT_NAME_MAX], now[CLIENT_NAME_MAX];
        agent_log(LOG_LEVEL_WARNING, "%d bind addr: %8.8X taken over by client %s from client %s\n", SITE_TAKEOVER,
                  1u << bit, local_client_name(agent, fd, now, sizeof now),
                  local_client_name(agent, holder, was, sizeof was));
    }
    if (holder != fd) {
        local_client_hold(fd, 1);
        if (holder != -1) local_client_hold(holder, -1);
    }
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
    bool reaches = false;
    for (int i = 0; i < AGENT_ADDR_SLOTS && !reaches; i++)
        reaches = (mask & (1u << i)) && agent->addr_slots[i] != -1;
    if (!reaches) return;
    if (!may_work(agent, fd)) return;
    local_client_routed(fd);  // a message that reaches a program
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
    if (!may_work(agent, fd)) return;
    int32_t agent_id = session_take_id(&agent->sessions);
    json_object_object_del(msg, "id");
    json_object_object_add(msg, "id", json_object_new_int(agent_id));
    size_t len;
    const char *text = json_msg_text(msg, &len);
    if (ot_send(agent, text, len) < 0) {
        cloud_send_failed_log(agent, SITE_SEND_REQUEST, fd);
        return;
    }
    local_client_routed(fd);
    if (agent_log_get_level() >= LOG_LEVEL_DEBUG)
        agent_log(LOG_LEVEL_DEBUG, "U:new id:%d, old_id:%d, fd:%d: len: %d msg: %s\n", agent_id, client_id, fd,
                  static_cast<int>(len), log_mask_message(msg).c_str());
    int64_t now = agent_now();
    // Unanswered sessions age out here too, so they cannot pile up while the cloud is silent.
    local_sessions_purge(agent);
    json_object *method;
    session_insert(&agent->sessions, agent_id, client_id, fd, now,
                   json_object_object_get_ex(msg, "method", &method) ? json_object_get_string(method) : nullptr);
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
        if (!may_work(agent, fd)) return;
        size_t len;
        const char *text = json_msg_text(msg, &len);
        if (ot_send(agent, text, len) < 0) {
            cloud_send_failed_log(agent, SITE_SEND_UP, fd);
        } else {
            local_client_routed(fd);
            agent_log(LOG_LEVEL_DEBUG, "U:fd:%d, len:%d\n", fd, static_cast<int>(len));
        }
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
        int64_t now = agent_now_ms();
        if (bad_packets_since_ms < 0 || now - bad_packets_since_ms >= REFUSAL_LOG_PERIOD_MS) {
            bad_packets_since_ms = now;
            bad_packets_shown = 0;
        }
        if (bad_packets_shown < BAD_PACKET_LOG_BURST) {
            bad_packets_shown++;
            agent_log(LOG_LEVEL_WARNING, "%d %s: Not json object: %s\n", fd, "local_message_consume",
                      log_mask_raw(buf, n).c_str());
        } else {
            bad_packets_counted++;
            admission_arm(agent);  // for the count when the period ends
        }
        return;
    }
    local_route(agent, fd, msg);
    json_object_put(msg);
}

// Asks whoever listens at the socket path. 1: a live listener (a hub, or another program using the
// path): leave it alone, its pid stored; 0: nothing live there, a stale file was removed.
int probe_socket(const sockaddr_un *addr, pid_t *holder)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
    int err = rc == 0 ? 0 : errno;
    // A full backlog (EAGAIN) is a live listener too; so is one of another socket type.
    bool live = rc == 0 || err == EAGAIN || err == EINPROGRESS || err == EPROTOTYPE;
    if (live) {
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        *holder = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 ? cred.pid : -1;
    }
    close(fd);
    if (live) return 1;
    if (err != ENOENT && err != ECONNREFUSED) {
        errno = err;
        agent_log(LOG_LEVEL_WARNING, "%d probe of %s: %m; replacing it\n", SITE_PROBE, addr->sun_path);
    }
    if (err != ENOENT && unlink(addr->sun_path) < 0 && errno != ENOENT)
        agent_log(LOG_LEVEL_ERROR, "%d remove stale %s: %m\n", SITE_PROBE, addr->sun_path);
    return 0;
}

// Arms the admission timer for the earliest thing due: the end of a bind window or a count to log.
void admission_arm(agent_ctx *agent)
{
    int64_t next = local_client_next_deadline();
    for (const log_limit *l : {&refused_full, &refused_idle, &evicted_idle, &accept_failed, &cloud_send_failed,
                               &over_process, &agent->sessions.timeouts}) {
        int64_t d = log_limit_deadline(l);
        if (d >= 0 && (next < 0 || d < next)) next = d;
    }
    if (bad_packets_counted > 0) {
        int64_t d = bad_packets_since_ms + REFUSAL_LOG_PERIOD_MS;
        if (next < 0 || d < next) next = d;
    }
    if (next < 0) return;
    if (agent->admit_armed_ms >= 0 && agent->admit_armed_ms <= next) return;
    int64_t wait = next - agent_now_ms();
    if (wait < 1) wait = 1;  // 0 would leave the timer unarmed
    if (loop_timer_restart(agent->admit_timer_fd, static_cast<unsigned>(wait)) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d modify admission timer\n", SITE_IDLE_CLIENT);
        return;
    }
    agent->admit_armed_ms = next;
}

void flush_refusal_counts(int64_t now)
{
    unsigned n;
    if ((n = log_limit_due(&refused_full, now)) > 0)
        agent_log(LOG_LEVEL_ERROR, "%d add newfd: %u more clients refused in the last %d s: all %d event-loop slots in use\n",
                  SITE_ADD_NEWFD, n, REFUSAL_LOG_PERIOD_MS / 1000, LOOP_MAX_SLOTS);
    if ((n = log_limit_due(&refused_idle, now)) > 0)
        agent_log(LOG_LEVEL_WARNING, "%d %u more clients closed in the last %d s: no bind or register within %d s\n",
                  SITE_IDLE_CLIENT, n, REFUSAL_LOG_PERIOD_MS / 1000, CLIENT_BIND_WINDOW_MS / 1000);
    if ((n = log_limit_due(&evicted_idle, now)) > 0)
        agent_log(LOG_LEVEL_WARNING, "%d %u more idle clients closed in the last %d s for newcomers: all %d event-loop slots in use\n",
                  SITE_IDLE_CLIENT, n, REFUSAL_LOG_PERIOD_MS / 1000, LOOP_MAX_SLOTS);
    if ((n = log_limit_due(&over_process, now)) > 0)
        agent_log(LOG_LEVEL_WARNING, "%d %u more clients refused or closed in the last %d s: their process held %d "
                  "connections that bound, registered or sent already\n",
                  SITE_PROCESS_MAX, n, REFUSAL_LOG_PERIOD_MS / 1000, CLIENT_PROCESS_MAX);
    if ((n = log_limit_due(&cloud_send_failed, now)) > 0)
        agent_log(LOG_LEVEL_ERROR, "%d send: %u more messages to the " OT_PEER " dropped in the last %d s\n",
                  SITE_SEND_UP, n, REFUSAL_LOG_PERIOD_MS / 1000);
    if (bad_packets_counted > 0 && now - bad_packets_since_ms >= REFUSAL_LOG_PERIOD_MS) {
        agent_log(LOG_LEVEL_WARNING, "%u more packets that are no json object in the last %d s\n",
                  bad_packets_counted, REFUSAL_LOG_PERIOD_MS / 1000);
        bad_packets_counted = 0;
        bad_packets_since_ms = -1;
    }
    if ((n = log_limit_due(&accept_failed, now)) > 0)
        agent_log(LOG_LEVEL_ERROR, "%d accept: %u more failures in the last %d s\n", SITE_ACCEPT, n,
                  REFUSAL_LOG_PERIOD_MS / 1000);
}

void admission_timer_cb(int timer_fd, void *user)
{
    (void)timer_fd;
    agent_ctx *agent = static_cast<agent_ctx *>(user);
    agent->admit_armed_ms = -1;
    int64_t now = agent_now_ms();
    int fds[LOOP_MAX_SLOTS];
    size_t n = local_client_expired(now, fds, LOOP_MAX_SLOTS);
    flush_refusal_counts(now);
    session_timeouts_flush(&agent->sessions, now);
    for (size_t i = 0; i < n; i++) {
        if (log_limit_take(&refused_idle, now)) {
            char name[CLIENT_NAME_MAX];
            agent_log(LOG_LEVEL_WARNING, "%d client %s sent no bind or register within %d s: closed\n",
                      SITE_IDLE_CLIENT, local_client_name(agent, fds[i], name, sizeof name),
                      CLIENT_BIND_WINDOW_MS / 1000);
        }
        client_drop(agent, fds[i]);
    }
    admission_arm(agent);
}

// The table is full: the newcomer takes the slot of the oldest client that has not yet bound,
// registered or sent a message the hub routed (bytes alone do not hold a slot), so a peer that
// keeps idle connections open cannot lock out a program that reconnects. The result is the
// newcomer's registration.
int make_room(agent_ctx *agent, int client, int64_t now)
{
    int idle = local_client_evictable(client);
    if (idle < 0) return -EINVAL;
    if (log_limit_take(&evicted_idle, now)) {
        char was[CLIENT_NAME_MAX], name[CLIENT_NAME_MAX];
        const local_client *c = local_client_find(idle);
        agent_log(LOG_LEVEL_WARNING, "%d client %s closed for client %s: all %d event-loop slots in use, it %s in %lld ms\n",
                  SITE_IDLE_CLIENT, local_client_name(agent, idle, was, sizeof was),
                  local_client_name(agent, client, name, sizeof name), LOOP_MAX_SLOTS,
                  c != nullptr && c->worked ? "holds no address or key any more and sent no message the hub could route"
                  : c != nullptr && c->spoke ? "sent no bind, registration or message the hub could route"
                                             : "sent nothing",
                  static_cast<long long>(c != nullptr ? now - c->since_ms : 0));
    }
    client_drop(agent, idle);
    return loop_add_fd(client, EPOLLIN | EPOLLET, local_message_consume, agent, nullptr);
}

void admission_timer_cleanup(void *user) { static_cast<agent_ctx *>(user)->admit_timer_fd = -1; }

// A client leaves: end of stream, or a hang-up once its last packets were read. Not a failure.
void client_left(agent_ctx *agent, int fd)
{
    char name[CLIENT_NAME_MAX];
    agent_log(LOG_LEVEL_INFO, "client %s closed the connection\n", local_client_name(agent, fd, name, sizeof name));
    client_drop(agent, fd);
}

// A client's socket failed: the reason is the socket's pending error or the failed call's.
void client_failed(agent_ctx *agent, int fd, int site, const char *what, int err)
{
    char name[CLIENT_NAME_MAX];
    agent_log(LOG_LEVEL_ERROR, "%d %s: client %s: %s, dropped\n", site, what,
              local_client_name(agent, fd, name, sizeof name), strerror(err));
    client_drop(agent, fd);
}

int socket_error(int fd)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err == 0) return EPIPE;
    return err;
}

}  // namespace

void local_sessions_purge(agent_ctx *agent)
{
    session_purge(&agent->sessions, agent_now());
    if (agent->admit_timer_fd >= 0 && log_limit_deadline(&agent->sessions.timeouts) >= 0) admission_arm(agent);
}

int local_server_start(agent_ctx *agent, pid_t *holder)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, AGENT_SOCKET_PATH, sizeof addr.sun_path - 1);
    if (probe_socket(&addr, holder)) return 1;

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
    // The file gets its mode at bind, from the umask: set one that gives exactly the socket's mode,
    // so there is no moment in which others may connect.
    mode_t old_umask = umask(0777 & ~AGENT_SOCKET_MODE);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    int bind_errno = errno;
    umask(old_umask);
    if (bound < 0) {
        errno = bind_errno;
        agent_log(LOG_LEVEL_ERROR, "%d socket bind (%s) %m\n", SITE_BIND, AGENT_SOCKET_PATH);
        agent_abort("local server bind");
    }
    struct stat st;
    if (stat(AGENT_SOCKET_PATH, &st) == 0) {
        agent->socket_dev = st.st_dev;
        agent->socket_ino = st.st_ino;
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
    agent->admit_armed_ms = -1;
    agent->admit_timer_fd = loop_timer_add(0, admission_timer_cb, agent, admission_timer_cleanup);
    if (agent->admit_timer_fd < 0) agent_abort("admission timer");
    agent_log(LOG_LEVEL_INFO, "local server started at %s.\n", AGENT_SOCKET_PATH);
    return 0;
}

void local_server_stop(agent_ctx *agent)
{
    local_client_clear();
    if (agent->listen_fd == -1) return;
    close(agent->listen_fd);
    agent->listen_fd = -1;
    // A socket file put there by someone else since (a hub started by hand after removing ours)
    // is theirs to keep.
    struct stat st;
    if (stat(AGENT_SOCKET_PATH, &st) == 0 && st.st_dev == agent->socket_dev && st.st_ino == agent->socket_ino)
        unlink(AGENT_SOCKET_PATH);
}

void local_server_accept(int fd, uint32_t events, void *user)
{
    agent_ctx *agent = static_cast<agent_ctx *>(user);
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
    int64_t now = agent_now_ms();
    flush_refusal_counts(now);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {  // descriptor 0 is a good one
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && log_limit_take(&accept_failed, now))
            agent_log(LOG_LEVEL_ERROR, "%d accept: %s: %m\n", SITE_ACCEPT, AGENT_SOCKET_PATH);
        admission_arm(agent);
        return;
    }
    local_client_add(client, now);
    const local_client *added = local_client_find(client);
    if (added != nullptr && added->pid > 0 && local_client_working_count(added->pid) >= CLIENT_PROCESS_MAX) {
        if (log_limit_take(&over_process, now)) {
            char name[CLIENT_NAME_MAX];
            agent_log(LOG_LEVEL_WARNING, "%d add newfd: client %s refused: its process holds %d connections that bound, "
                      "registered or sent already, the most one process may hold\n",
                      SITE_PROCESS_MAX, local_client_name(agent, client, name, sizeof name), CLIENT_PROCESS_MAX);
        }
        local_client_remove(client);
        close(client);
        admission_arm(agent);
        return;
    }
    int on = 1;
    if (ioctl(client, FIONBIO, &on) < 0) {
        char name[CLIENT_NAME_MAX];
        agent_log(LOG_LEVEL_ERROR, "%d ioctl FIONBIO: client %s: %m\n", SITE_CLIENT_FIONBIO,
                  local_client_name(agent, client, name, sizeof name));
        local_client_remove(client);
        close(client);
        return;
    }
    int rc = loop_add_fd(client, EPOLLIN | EPOLLET, local_message_consume, user, nullptr);
    if (rc < 0 && loop_slots_used() == LOOP_MAX_SLOTS) rc = make_room(agent, client, now);
    if (rc < 0) {
        char name[CLIENT_NAME_MAX];
        local_client_name(agent, client, name, sizeof name);
        if (log_limit_take(&refused_full, now)) {
            if (loop_slots_used() == LOOP_MAX_SLOTS)
                agent_log(LOG_LEVEL_ERROR, "%d add newfd: client %s refused: all %d event-loop slots in use\n",
                          SITE_ADD_NEWFD, name, LOOP_MAX_SLOTS);
            else
                agent_log(LOG_LEVEL_ERROR, "%d add newfd: client %s refused: %s\n", SITE_ADD_NEWFD, name,
                          strerror(-rc));
        }
        local_client_remove(client);
        close(client);
    }
    admission_arm(agent);
}

void local_message_consume(int fd, uint32_t events, void *user)
{
    agent_ctx *agent = static_cast<agent_ctx *>(user);
    bool hangup = (events & (EPOLLERR | EPOLLHUP)) != 0;
    if (events & EPOLLERR) {
        client_failed(agent, fd, SITE_CLIENT_EPOLL, "epoll", socket_error(fd));
        return;
    }
    if (hangup && !(events & EPOLLIN)) {
        client_left(agent, fd);
        return;
    }
    // Room again in the client's socket: its queued packets go first.
    if (events & EPOLLOUT) client_out_flush(agent, fd);
    if (!(events & EPOLLIN)) {
        if (events & EPOLLOUT) return;
        char name[CLIENT_NAME_MAX];
        agent_log(LOG_LEVEL_ERROR, "%d unkown: client %s: events %#x, dropped\n", SITE_CLIENT_UNKNOWN,
                  local_client_name(agent, fd, name, sizeof name), events);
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
            if (hangup) client_left(agent, fd);  // its last packets have been routed
            return;
        }
        if (n < 0) {
            client_failed(agent, fd, SITE_CLIENT_READ, "read", errno);
            return;
        }
        if (n == 0) {
            client_left(agent, fd);
            return;
        }
        local_client_spoke(fd);
        if (n > LOCAL_PACKET_MAX) {
            agent_log(LOG_LEVEL_WARNING, "%d %s: packet of %d bytes is longer than %d, dropped\n", fd,
                      "local_message_consume", static_cast<int>(n), LOCAL_PACKET_MAX);
            continue;
        }
        local_packet(agent, fd, buf, static_cast<size_t>(n));
        const local_client *c = local_client_find(fd);
        if (c != nullptr && c->over) {
            client_drop(agent, fd);
            return;
        }
    }
}
