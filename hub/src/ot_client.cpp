// The link to the cloud client: one TCP connection re-dialled every 5 seconds while it is down,
// objects back to back in both directions. Answers go back to the asking client by session;
// requests and notifications go to every client registered for their method.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent.h"
#include "agent_log.h"
#include "json_msg.h"
#include "key_map.h"
#include "log_limit.h"
#include "log_mask.h"
#include "loop.h"

namespace {

enum {
    SITE_CONNECT = 201,
    SITE_CONFIG,
    SITE_MODIFY_TIMER,
    SITE_READ,
    SITE_CLOSED,
    SITE_RECV,
    SITE_SOCK,
    SITE_TOO_BIG,
    SITE_REGISTER = 210,
    SITE_SEND,
};

const uint32_t OT_EVENTS = EPOLLIN | EPOLLET;

// A cloud client that stays away fails every re-dial: the first failure is logged whole, the
// rest counted once a minute, and a new reason is logged at once.
#define OT_FAILURE_LOG_PERIOD_MS 60000
log_limit connect_failed = log_limit_init(OT_FAILURE_LOG_PERIOD_MS);
int connect_errno = 0;             // the reason of the last failure logged in full
unsigned failed_since_connected = 0;

void log_connect_count(unsigned count)
{
    agent_log(LOG_LEVEL_ERROR, "%d connect: " OT_PEER ": %s, %u more attempts; retrying every %d s\n", SITE_CONNECT,
              strerror(connect_errno), count, OT_RETRY_MS / 1000);
}

void log_connect_failure(int err)
{
    int64_t now = agent_now_ms();
    if (err != connect_errno) {  // a new reason: the count so far was for the old one
        if (connect_failed.suppressed > 0) log_connect_count(connect_failed.suppressed);
        connect_failed = log_limit_init(OT_FAILURE_LOG_PERIOD_MS);
        connect_errno = err;
    } else if (unsigned missed = log_limit_due(&connect_failed, now)) {
        log_connect_count(missed);
    }
    if (log_limit_take(&connect_failed, now))
        agent_log(LOG_LEVEL_ERROR, "%d connect: " OT_PEER ": %s; retrying every %d s (-O runs without a cloud link)\n",
                  SITE_CONNECT, strerror(err), OT_RETRY_MS / 1000);
}

void ot_link_lost(agent_ctx *agent)
{
    ot_client_ctx *ot = &agent->ot_client;
    agent_log(LOG_LEVEL_ERROR, "%d sock: link to " OT_PEER " lost; re-dialling in %d s\n", SITE_SOCK,
              OT_RETRY_MS / 1000);
    int fd = ot->fd;
    ot->connected = 0;
    ot->fd = -1;
    loop_del_fd(fd);
    close(fd);
    // Half an object from the old connection must not prefix the next one's stream.
    cloud_stream_reset(&ot->in);
    send_queue_clear(&ot->out);
    ot_timer_reconnect(agent);
}

void ot_route(agent_ctx *agent, json_object *msg)
{
    // The cloud numbers its own requests, so their ids can equal the ids of requests we sent and
    // it has not yet answered: an object with a method is a request, never such an answer.
    int32_t id;
    if (json_msg_get_id(msg, &id) == JSON_MSG_OK) {
        local_sessions_purge(agent);
        json_object *method_member;
        bool request = json_object_object_get_ex(msg, "method", &method_member);
        session_node *s = request ? nullptr : session_find(&agent->sessions, id);
        if (s) {
            int32_t client_id = s->client_id;
            int client_fd = s->client_fd;
            session_remove(&agent->sessions, s);
            json_object_object_del(msg, "id");
            json_object_object_add(msg, "id", json_object_new_int(client_id));
            size_t len;
            const char *text = json_msg_text(msg, &len);
            send_to_client(agent, client_fd, text, len);
            agent_log(LOG_LEVEL_DEBUG, "D:ACK, new_id:%d, old_id:%d, fd:%d,len: %d\n", id, client_id, client_fd,
                      static_cast<int>(len));
            return;
        }
    }
    size_t len;
    const char *text = json_msg_text(msg, &len);
    char method[KEY_MAX_LEN];
    json_msg_result rc = json_msg_get_string(msg, "method", method, sizeof method);
    if (rc == JSON_MSG_ABSENT || rc == JSON_MSG_WRONG_TYPE) {
        agent_log(LOG_LEVEL_WARNING, "invaild msg, drop: %s\n", log_mask_message(msg).c_str());
        return;
    }
    key_node *k = rc == JSON_MSG_OK ? key_map_find(&agent->key_map, method) : nullptr;  // too long for any key
    if (k == nullptr) {
        agent_log(LOG_LEVEL_WARNING, "no sockfd is registered, msg is %s\n", log_mask_message(msg).c_str());
        return;
    }
    // Copy the list first: it is the registry's, and nothing here may change while we walk it.
    int fds[KEY_MAX_FDS];
    memcpy(fds, k->fds, sizeof fds);
    for (int i = 0; i < KEY_MAX_FDS && fds[i] != KEY_FD_EMPTY; i++) {
        send_to_client(agent, fds[i], text, len);
        agent_log(LOG_LEVEL_DEBUG, "D:CMD %s,fd:%d, len:%d\n", log_text(method).c_str(), fds[i], static_cast<int>(len));
    }
}

// Routes every complete object held by the stream.
void ot_drain(agent_ctx *agent)
{
    cloud_item item;
    for (;;) {
        cloud_item_kind kind = cloud_stream_next(&agent->ot_client.in, &item);
        if (kind == CLOUD_ITEM_MORE) return;
        if (kind == CLOUD_ITEM_JUNK) {
            agent_log(LOG_LEVEL_WARNING, "%s: Not json object: %s\n", "ot_message_consume",
                      log_mask_raw(item.text, item.text_len).c_str());
            continue;
        }
        ot_route(agent, item.obj);
        json_object_put(item.obj);
    }
}

// Reads until the socket runs dry. Returns false when the link was lost.
bool ot_read(agent_ctx *agent, int fd)
{
    cloud_stream *in = &agent->ot_client.in;
    for (;;) {
        char *where;
        size_t room = cloud_stream_space(in, &where);
        if (room == 0) {
            agent_log(LOG_LEVEL_ERROR, "%d cloud object longer than %d bytes from " OT_PEER "\n", SITE_TOO_BIG,
                      CLOUD_OBJECT_MAX);
            ot_link_lost(agent);
            return false;
        }
        ssize_t n = read(fd, where, room < OT_READ_CHUNK ? room : OT_READ_CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // an unfinished object waits
            agent_log(LOG_LEVEL_ERROR, "%d read: " OT_PEER ": %m\n", SITE_READ);
            ot_link_lost(agent);
            return false;
        }
        if (n == 0) {
            agent_log(LOG_LEVEL_ERROR, "%d connect: " OT_PEER " closed the link\n", SITE_CLOSED);
            ot_link_lost(agent);
            return false;
        }
        agent_log(LOG_LEVEL_DEBUG, "%d ot recv: %d\n", SITE_RECV, static_cast<int>(n));
        cloud_stream_commit(in, static_cast<size_t>(n));
        ot_drain(agent);
    }
}

void ot_retry_timer_cleanup(void *user)
{
    static_cast<agent_ctx *>(user)->ot_client.retry_timer_fd = -1;
}

}  // namespace

int ot_connect(agent_ctx *agent)
{
    ot_client_ctx *ot = &agent->ot_client;
    if (ot->fd < 0) {
        ot->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (ot->fd < 0) {
            ot->fd = -1;
            return -1;
        }
    }
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OT_PORT);
    inet_pton(AF_INET, OT_HOST, &addr.sin_addr);
    if (connect(ot->fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        failed_since_connected++;
        log_connect_failure(errno);
        return -2;
    }
    int on = 1;
    int rcvbuf = OT_RCVBUF;
    if (ioctl(ot->fd, FIONBIO, &on) < 0 || setsockopt(ot->fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0) {
        agent_log(LOG_LEVEL_ERROR, "%d config: " OT_PEER ": %m\n", SITE_CONFIG);
        close(ot->fd);
        ot->fd = -1;
        return -3;
    }
    if (loop_add_fd(ot->fd, OT_EVENTS, ot_message_consume, agent, nullptr) < 0) {
        // A connected socket the loop does not watch would never be read: start afresh next time.
        agent_log(LOG_LEVEL_ERROR, "%d register link: " OT_PEER ": all %d event-loop slots in use\n", SITE_REGISTER,
                  LOOP_MAX_SLOTS);
        close(ot->fd);
        ot->fd = -1;
        return -4;
    }
    cloud_stream_reset(&ot->in);
    send_queue_clear(&ot->out);
    ot->connected = 1;
    if (failed_since_connected > 0)
        agent_log(LOG_LEVEL_INFO, "connected to " OT_PEER " after %u failed attempts\n", failed_since_connected);
    connect_failed = log_limit_init(OT_FAILURE_LOG_PERIOD_MS);
    connect_errno = 0;
    failed_since_connected = 0;
    agent_log(LOG_LEVEL_INFO, "ot connected.\n");
    return 0;
}

void ot_timer_reconnect(agent_ctx *agent)
{
    ot_client_ctx *ot = &agent->ot_client;
    // The timer lives as long as the link exists, so a lost link can always be re-dialled even
    // when clients hold every other loop slot.
    if (ot->retry_timer_fd >= 0) {
        if (loop_timer_restart(ot->retry_timer_fd, OT_RETRY_MS) < 0)
            agent_log(LOG_LEVEL_ERROR, "%d modify timer.\n", SITE_MODIFY_TIMER);
        return;
    }
    ot->retry_timer_fd = loop_timer_add(OT_RETRY_MS, ot_retry_timer_cb, agent, ot_retry_timer_cleanup);
    if (ot->retry_timer_fd < 0) {
        agent_abort("!(agent->ot_client.retry_timer_fd < 0)");
    }
}

void ot_retry_timer_cb(int timer_fd, void *user)
{
    agent_ctx *agent = static_cast<agent_ctx *>(user);
    if (agent->ot_client.connected) return;  // stays idle until the link is lost again
    // Every 5 s while the cloud client is away: only the first try after a loss is news.
    agent_log(failed_since_connected == 0 ? LOG_LEVEL_INFO : LOG_LEVEL_DEBUG, "ot reconnecting...\n");
    ot_connect(agent);
    if (loop_timer_restart(timer_fd, OT_RETRY_MS) < 0)
        agent_log(LOG_LEVEL_ERROR, "%d modify timer.\n", SITE_MODIFY_TIMER);
}

int ot_send(agent_ctx *agent, const char *text, size_t len)
{
    ot_client_ctx *ot = &agent->ot_client;
    if (ot->fd < 0 || !ot->connected) return 0;  // no link: counts as done
    if (send_queue_pending(&ot->out) > 0) {
        if (send_queue_push(&ot->out, text, len) == 0) return 0;
        errno = ENOBUFS;
        return -1;
    }
    size_t sent = 0;
    while (sent < len) {
        ssize_t n = send(ot->fd, text + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    if (sent == len) return 0;
    // The socket is full: the rest goes out when it is writable, before anything newer.
    if (sent > 0)
        agent_log(LOG_LEVEL_WARNING, "Partial written, total: size: %d,send: %d\n", static_cast<int>(len - sent),
                  static_cast<int>(sent));
    if (send_queue_push(&ot->out, text + sent, len - sent) < 0) {  // only when nothing went out
        errno = ENOBUFS;
        return -1;
    }
    if (loop_mod_fd(ot->fd, OT_EVENTS | EPOLLOUT) < 0) return -1;
    return 0;
}

void ot_message_consume(int fd, uint32_t events, void *user)
{
    agent_ctx *agent = static_cast<agent_ctx *>(user);
    ot_client_ctx *ot = &agent->ot_client;
    if (events & EPOLLOUT) {
        int rc = send_queue_flush(&ot->out, fd);
        if (rc < 0) {
            agent_log(LOG_LEVEL_ERROR, "%d send: " OT_PEER ": %m\n", SITE_SEND);
            ot_link_lost(agent);
            return;
        }
        if (rc == 0) loop_mod_fd(fd, OT_EVENTS);
    }
    // Objects that came before a hang-up are routed before the link is given up.
    if ((events & EPOLLIN) && !(events & EPOLLERR)) {
        if (!ot_read(agent, fd)) return;
    }
    if ((events & (EPOLLERR | EPOLLHUP)) || !(events & (EPOLLIN | EPOLLOUT))) ot_link_lost(agent);
}

void ot_client_close(agent_ctx *agent)
{
    ot_client_ctx *ot = &agent->ot_client;
    if (ot->fd >= 0) close(ot->fd);
    ot->fd = -1;
    ot->connected = 0;
    if (ot->retry_timer_fd >= 0) loop_del_fd(ot->retry_timer_fd);
    cloud_stream_free(&ot->in);
    send_queue_free(&ot->out);
}
