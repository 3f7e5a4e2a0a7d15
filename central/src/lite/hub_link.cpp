// The hub link at bind address 128: connect, bind and registrations, the home id from the cloud
// side, the subscription to the gateway application's device traffic while this gateway is linked
// to its primary, and that traffic forwarded to the primary as publications. Methods are rows of
// one table, tried in order.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <json-c/json.h>

#include "brivel/schema.h"
#include "hovo_util/log.h"
#include "lite/agent.h"
#include "loop.h"

namespace {

// The extra byte leaves room for the terminator after a packet of exactly READ_PACKET_MAX bytes.
// The next recv overwrites the buffer, so a handler must not keep hub_msg.text.
char hub_read_buffer[READ_PACKET_MAX + 1];

// What one hub message carries into its handler.
struct hub_msg {
    // Borrowed: hub_message_handle releases it after the dispatch, so whatever a handler puts into
    // another object needs a reference of its own.
    json_object *obj;
    const char *text;  // as received
    size_t len;
    int32_t id;
    int64_t sender;  // _from, 0 for the cloud side
    const char *method;
};

// A text of a fixed form, at most HUB_PACKET_MAX bytes, sent to the hub.
__attribute__((format(printf, 2, 3))) int hub_sendf(brivel_agent *a, const char *format, ...)
{
    char text[HUB_PACKET_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the length the full text would have had, so a larger n means the text was
    // cut. A cut text would be broken JSON, so it is not sent.
    if (n < 0 || n > HUB_PACKET_MAX) {
        log_err("message too long, dropped");
        return -1;
    }
    return hub_send(a, text, static_cast<size_t>(n));
}

// A request of ours that the reply routing waits for.
__attribute__((format(printf, 3, 4))) void hub_send_kept(brivel_agent *a, int32_t id, const char *format, ...)
{
    char text[HUB_PACKET_MAX + 1];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0 || n > HUB_PACKET_MAX) return;
    // The entry is made before the send and the send's result is not looked at, so the id, socket
    // and text are on record even when the hub did not take the message.
    send_retry_add(a, id, a->agent_client.sock, text, static_cast<size_t>(n), nullptr, 0);
    hub_send(a, text, static_cast<size_t>(n));
    send_retry_timer_start(a);
}

void publish_dev_msg(brivel_agent *a, const char *text, size_t len)
{
    publish(a, brivel::TOPIC_DEV_MSG, static_cast<uint32_t>(message_id_take()), nullptr, text, len);
}

// {"homeid":"..","uid":".."} as numbers: false unless both are decimal texts of at most 31 digits.
bool identity_pair(json_object *obj, uint64_t *homeid, uint64_t *uid)
{
    char h[IDENTITY_TEXT_MAX + 1], u[IDENTITY_TEXT_MAX + 1];
    if (json_member_string(obj, "homeid", h, sizeof h) != 0 || json_member_string(obj, "uid", u, sizeof u) != 0)
        return false;
    char *end;
    // strtoull sets errno on overflow but does not clear it on success, so it is zeroed first. The
    // second conversion can rely on it still being 0, as the check in between returns otherwise.
    errno = 0;
    unsigned long long hv = strtoull(h, &end, 10);
    // The first character is tested because strtoull also takes leading blanks and a sign: "-1"
    // would otherwise become 18446744073709551615. The same test refuses an empty text, whose
    // first character is the terminator.
    if (errno != 0 || *end != '\0' || h[0] < '0' || h[0] > '9') {
        log_warning("homeid not decimal: %s", log_text(h).c_str());
        return false;
    }
    unsigned long long uv = strtoull(u, &end, 10);
    if (errno != 0 || *end != '\0' || u[0] < '0' || u[0] > '9') {
        log_warning("uid not decimal: %s", log_text(u).c_str());
        return false;
    }
    *homeid = hv;
    *uid = uv;
    return true;
}

// --- the method table ---------------------------------------------------------------------------------

bool homeid_reply(brivel_agent *a, const hub_msg &m)
{
    // The answer is known by its shape, not by its id: no method, and a result object holding both
    // numbers. A result of another form leaves homeid_received as it was.
    if (m.method != nullptr) return false;
    json_object *result;
    if (!json_object_object_get_ex(m.obj, "result", &result) || !json_object_is_type(result, json_type_object))
        return false;
    uint64_t homeid, uid;
    if (!identity_pair(result, &homeid, &uid)) return false;
    // Set even when the home id is the one already held, since the question has been answered
    // either way. Only a different home id goes on to homeid_update.
    a->self.homeid_received = true;
    if (homeid != a->homeid) homeid_update(a, homeid, uid);
    return true;
}

void on_query_central_status(brivel_agent *a, const hub_msg &m)
{
    if (m.sender != GATEWAY_APP_ADDRESS) {
        log_err("local addr err: %d", static_cast<int>(m.sender));
        return;
    }
    if (a->role == ROLE_CONNECTED) {
        // The old entries go before the device list is asked for again, so devices that have left
        // don't linger. The subscribe request reuses the id of the query, while the list request
        // takes a new one.
        dev_list_clear(a);
        hub_sendf(a, "{\"id\":%d, \"_to\":%u, \"method\":\"local.subscribe_all_dev\",\"params\":{}}", m.id,
                  GATEWAY_APP_ADDRESS);
        hub_sendf(a, "{\"id\":%d,\"_to\":%d,\"method\":\"local.get_dev_list\",\"params\":{}}", message_id_take(),
                  GATEWAY_APP_ADDRESS);
    } else {
        hub_sendf(a, "{\"id\":%d, \"_to\":%u, \"method\":\"local.unsubscribe_all_dev\",\"params\":{}}", m.id,
                  GATEWAY_APP_ADDRESS);
    }
}

void on_get_gateway_role(brivel_agent *a, const hub_msg &m)
{
    if (m.sender != AUTOMATION_ADDRESS) {
        log_err("local addr err: %d", static_cast<int>(m.sender));
        return;
    }
    // The role goes out as the number of its enum value, so renumbering the roles would change
    // what the receiver reads.
    hub_sendf(a, "{\"id\":%d, \"_to\":%u, \"result\":{\"role\":%u}}", m.id, AUTOMATION_ADDRESS, a->role);
}

void on_update_homeid(brivel_agent *a, const hub_msg &m)
{
    json_object *params;
    uint64_t homeid, uid;
    if (!json_object_object_get_ex(m.obj, "params", &params) || !json_object_is_type(params, json_type_object) ||
        !identity_pair(params, &homeid, &uid)) {
        log_warning("%s: params without homeid and uid", "hoVO.update_homeid");
        return;
    }
    // A repeated home id skips the update but is still answered from homeid_stored. A sender that
    // repeats it after a failed write therefore hears OK only once the write has succeeded.
    if (homeid != a->homeid) homeid_update(a, homeid, uid);
    // OK says the home id is stored; one held but not yet written is answered as a failure (its
    // write goes on being tried).
    if (homeid_stored(a))
        hub_sendf(a, "{\"id\":%d,\"result\":[\"OK\"]}", m.id);
    else
        hub_sendf(a, "{\"id\":%d,\"error\":{\"code\":-1,\"message\":\"homeid not stored: %s\"}}", m.id,
                  homeid_save_reason(a));
}

void on_local_status(brivel_agent *a, const hub_msg &m)
{
    json_object *params;
    if (!json_object_object_get_ex(m.obj, "params", &params) || !json_object_is_type(params, json_type_string))
        return;
    if (strcmp(json_object_get_string(params), "cloud_connected") != 0) return;
    // A new cloud connection makes the earlier answer count as outdated: the flag is cleared
    // before the timer starts, and homeid_reply sets it again.
    a->self.homeid_received = false;
    hovo_get_homeid_timer_start(a);
}

void on_add_dev(brivel_agent *a, const hub_msg &m)
{
    json_object *params;
    char did[DID_MAX + 1];
    int32_t ttl;
    if (!json_object_object_get_ex(m.obj, "params", &params) || !json_object_is_type(params, json_type_object) ||
        json_member_string(params, "did", did, sizeof did) != 0 || !json_member_int32(params, "ttl", &ttl)) {
        log_warning("%s: params without did and ttl", "local.add_dev");
        return;
    }
    // The ttl decides the direction. With ttl 0 the did is added unless it is already listed; with
    // another value, say 5, a listed did is published as offline and removed. An unlisted did with
    // a nonzero ttl causes no publication.
    dev_entry *found = dev_list_find(a, did);
    if (ttl == 0) {
        if (found == nullptr) dev_list_add(a, did);
        return;
    }
    if (found == nullptr) return;
    // {"did":["<did>"]}, the did escaped as JSON wants it.
    json_object *offline = json_object_new_object();
    json_object *list = json_object_new_array();
    json_object_array_add(list, json_object_new_string(found->did));
    json_object_object_add(offline, "did", list);
    size_t len;
    const char *text = json_plain(offline, &len);
    publish(a, brivel::TOPIC_DEV_OFFLINE, static_cast<uint32_t>(message_id_take()), nullptr, text, len);
    json_object_put(offline);
    // Removal comes last because the offline message is built from found->did.
    dev_list_remove(a, found);
}

void on_delete_dev(brivel_agent *a, const hub_msg &m)
{
    json_object *params;
    char did[DID_MAX + 1];
    if (!json_object_object_get_ex(m.obj, "params", &params) || !json_object_is_type(params, json_type_object) ||
        json_member_string(params, "did", did, sizeof did) != 0)
        return;
    // Unlike a nonzero ttl in on_add_dev, a deletion takes the entry out without publishing that
    // the device is offline. An unlisted did is ignored.
    dev_entry *found = dev_list_find(a, did);
    if (found != nullptr) dev_list_remove(a, found);
}

// Returns a new reference because json_object_object_add takes over the one it is given; without
// it the sid would be released twice. With no sid the result is nullptr, which json-c writes as
// null.
json_object *sid_or_null(json_object *obj)
{
    json_object *sid;
    return json_object_object_get_ex(obj, "sid", &sid) ? json_object_get(sid) : nullptr;
}

void on_props(brivel_agent *a, const hub_msg &m)
{
    json_object *params;
    if (a->role != ROLE_CONNECTED || !json_object_object_get_ex(m.obj, "params", &params) ||
        !json_object_is_type(params, json_type_object))
        return;
    // Each property becomes a publication of its own. A message with id 7, sid "s1" and params
    // {"power":"on","bright":50} gives {"id":7,"did":"s1","method":"prop.power","params":"on"} and
    // a second one with method "prop.bright" and params 50.
    json_object_object_foreach(params, name, value)
    {
        json_object *one = json_object_new_object();
        json_object_object_add(one, "id", json_object_new_int(m.id));
        json_object_object_add(one, "did", sid_or_null(m.obj));
        char method[DID_MAX + 1];
        snprintf(method, sizeof method, "prop.%s", name);
        json_object_object_add(one, "method", json_object_new_string(method));
        // The value still belongs to params, so it gets a reference that the json_object_put of
        // one gives back.
        json_object_object_add(one, "params", json_object_get(value));
        size_t len;
        const char *text = json_plain(one, &len);
        publish_dev_msg(a, text, len);
        json_object_put(one);
    }
}

void on_device_event(brivel_agent *a, const hub_msg &m)
{
    if (a->role != ROLE_CONNECTED || strcmp(m.method, "event.keepalive") == 0) return;
    // The received object is edited in place: sid is renamed to did. The did has to be added
    // first, as it reads sid; the reference it takes keeps the value alive when sid is deleted on
    // the next line.
    json_object_object_add(m.obj, "did", sid_or_null(m.obj));
    json_object_object_del(m.obj, "sid");
    size_t len;
    const char *text = json_plain(m.obj, &len);
    publish_dev_msg(a, text, len);
}

void on_device_report(brivel_agent *a, const hub_msg &m)
{
    if (a->role != ROLE_CONNECTED) return;
    // Here sid is not turned into did, unlike in on_props and on_device_event; the original text
    // is forwarded without being written out again.
    publish_dev_msg(a, m.text, m.len);  // as received
}

// Answers in every role and to every sender, with the id of the request. The line is cut at 255
// characters if the versions are longer.
void on_get_version(brivel_agent *a, const hub_msg &m)
{
    char line[256];
    snprintf(line, sizeof line, "%s ver: %s, central-ruxrt-ruxsdk ver: %s", BRIVEL_COMMON_NAME, BRIVEL_VERSION,
             central_version(a));
    json_object *answer = json_object_new_object();
    json_object_object_add(answer, "id", json_object_new_int(m.id));
    json_object *result = json_object_new_array();
    json_object_array_add(result, json_object_new_string(line));
    json_object_object_add(answer, "result", result);
    size_t len;
    const char *text = json_plain(answer, &len);
    hub_send(a, text, len);
    json_object_put(answer);
}

enum method_match { MATCH_EXACT, MATCH_PREFIX };

struct hub_method {
    const char *name;
    method_match match;
    void (*handle)(brivel_agent *a, const hub_msg &m);
};

// The first matching row wins, but no name here fits two rows. The dot in the prefixes keeps them
// apart: "props" and "prop_sync" do not start with "prop.", nor "event_occured" with "event.". A
// new prefix row without such a mark could hide exact rows below it.
const hub_method HUB_METHODS[] = {
    {"local.query_central_status", MATCH_EXACT, on_query_central_status},
    {"local.get_gateway_role", MATCH_EXACT, on_get_gateway_role},
    {"hoVO.update_homeid", MATCH_EXACT, on_update_homeid},
    {"local.status", MATCH_EXACT, on_local_status},
    {"local.add_dev", MATCH_EXACT, on_add_dev},
    {"local.delete_dev", MATCH_EXACT, on_delete_dev},
    {"props", MATCH_EXACT, on_props},
    {"prop_sync", MATCH_EXACT, on_props},
    {"event.", MATCH_PREFIX, on_device_event},
    {"prop.", MATCH_PREFIX, on_device_event},
    {"event_occured", MATCH_EXACT, on_device_report},
    {"properties_changed", MATCH_EXACT, on_device_report},
    {"test.central_get_version", MATCH_EXACT, on_get_version},
};

void hub_dispatch(brivel_agent *a, const hub_msg &m)
{
    // A message without a method can only be the home id answer, so it stops here. The rows below
    // may then compare m.method without a null check. A method that no row matches is dropped
    // silently.
    if (homeid_reply(a, m) || m.method == nullptr) return;
    for (const hub_method &row : HUB_METHODS) {
        bool hit = row.match == MATCH_EXACT ? strcmp(m.method, row.name) == 0
                                            : strncmp(m.method, row.name, strlen(row.name)) == 0;
        if (hit) {
            row.handle(a, m);
            return;
        }
    }
}

}  // namespace

void hub_message_handle(brivel_agent *a, const char *data, size_t len)
{
    json_object *obj = json_parse_object(data, len);
    if (obj == nullptr) {
        log_warning("%d %s: Not json object: %s\n", a->agent_client.sock, "hovo_agent_message_consume",
                    log_text(data, len).c_str());
        return;
    }
    hub_msg m{obj, data, len, 0, 0, nullptr};
    json_object *from;
    if (json_object_object_get_ex(obj, "_from", &from) && json_object_is_type(from, json_type_int)) {
        // A message with an integer _from must carry a valid id, or it is dropped here. One
        // without _from is kept with id 0, which also bars it from the reply routing below.
        m.sender = json_object_get_int64(from);
        if (!json_member_int32(obj, "id", &m.id)) {
            log_debug("invaild id");
            json_object_put(obj);
            return;
        }
    } else {
        log_debug("ot message");
        if (!json_member_int32(obj, "id", &m.id)) {
            log_debug("invaild id");
            m.id = 0;
        }
    }
    char method[METHOD_MAX + 1];
    json_object *v;
    if (json_object_object_get_ex(obj, "method", &v) && json_object_is_type(v, json_type_string)) {
        // The name is copied into a local array and cut at METHOD_MAX characters. m.method points
        // into that array, so it is valid only until this function returns.
        snprintf(method, sizeof method, "%s", json_object_get_string(v));
        m.method = method;
    }
    // Only a message without a method is a reply: a request whose id happens to equal one of ours
    // (the senders count on their own) is never taken for the answer.
    bool taken = m.method == nullptr && !json_object_object_get_ex(obj, "method", nullptr) && m.id != 0 &&
                 reply_route(a, a->agent_client.sock, m.id, obj, data, len);
    // A reply that reply_route does not claim still reaches hub_dispatch, where homeid_reply looks
    // at its content.
    if (!taken) hub_dispatch(a, m);
    json_object_put(obj);
}

int hovo_agent_connect(brivel_agent *a)
{
    // A second call while the link is up changes nothing and sends no second bind. Until the loop
    // watches the new descriptor it is held only in fd, so every failure below closes it and
    // leaves sock at -1 for the next try.
    if (a->agent_client.sock != -1) return HUB_CONNECTED;
    // SOCK_SEQPACKET keeps message borders, so one recv yields one whole message and no framing is
    // needed.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_err("agent client creating fd.");
        return HUB_NO_SOCKET;
    }
    // Non-blocking before the connect: a hub whose backlog is full refuses instead of holding us.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        log_err("agent client config");
        close(fd);
        return HUB_CONFIG_FAILED;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", HOVO_AGENT_SOCKET);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        log_err("agent client connect");
        close(fd);
        return HUB_CONNECT_FAILED;
    }
    // With EPOLLET the loop reports new arrivals, not packets still waiting.
    // hovo_agent_message_consume must therefore read until EAGAIN or re-arm the descriptor before
    // it returns.
    if (loop_add_fd(fd, EPOLLIN | EPOLLET, hovo_agent_message_consume, a, nullptr) < 0) {
        log_err("agent client mainloop add");
        close(fd);
        return HUB_LOOP_REFUSED;
    }
    // Set before the messages below, since hub_send_kept records this socket with its request.
    a->agent_client.sock = fd;
    log_info("hovo_agent connected.\n");
    hub_sendf(a, "{\"id\":%d, \"method\":\"bind\",\"address\":%u}", message_id_take(), BRIVEL_BIND_ADDRESS);
    hub_sendf(a, "{\"id\":%d, \"method\":\"register\",\"key\":\"local.status\"}", message_id_take());
    hub_sendf(a, "{\"id\":%d, \"method\":\"register\",\"key\":\"hoVO.update_homeid\"}", message_id_take());
    hub_sendf(a, "{\"id\":%d, \"method\":\"register\",\"key\":\"test.central_get_version\"}", message_id_take());
    subscribe_all_dev_send(a);
    a->self.homeid_received = false;
    hovo_get_homeid_timer_start(a);
    return HUB_CONNECTED;
}

void hovo_agent_close(brivel_agent *a)
{
    int fd = a->agent_client.sock;
    if (fd == -1) return;
    log_err("sock");
    // Cleared first, so a further call returns at the check above and does not close the
    // descriptor or start the reconnect timer twice.
    a->agent_client.sock = -1;
    // Taken off the loop while the number is still ours; after the close it could already belong
    // to another descriptor.
    loop_del_fd(fd);
    close(fd);
    dev_list_clear(a);
    hovo_agent_timer_reconnect(a);
}

void subscribe_all_dev_send(brivel_agent *a)
{
    // The same id goes into the text and into the retry record, because the reply is matched by
    // it. The device list request further down is sent once and not kept.
    int32_t id = message_id_take();
    if (a->role == ROLE_CONNECTED) {
        hub_send_kept(a, id, "{\"id\":%d, \"_to\":%u, \"method\":\"local.subscribe_all_dev\",\"params\":{}}", id,
                      GATEWAY_APP_ADDRESS);
        hub_sendf(a, "{\"id\":%d,\"_to\":%d,\"method\":\"local.get_dev_list\",\"params\":{}}", message_id_take(),
                  GATEWAY_APP_ADDRESS);
    } else {
        hub_send_kept(a, id, "{\"id\":%d, \"_to\":%u, \"method\":\"local.unsubscribe_all_dev\",\"params\":{}}", id,
                      GATEWAY_APP_ADDRESS);
    }
}

void hovo_agent_message_consume(int fd, uint32_t events, void *user)
{
    brivel_agent *a = static_cast<brivel_agent *>(user);
    // An error or hang-up closes the link even if EPOLLIN is reported along with it.
    // hovo_agent_close then starts the reconnect timer.
    if ((events & (EPOLLERR | EPOLLHUP)) || !(events & EPOLLIN)) {
        hovo_agent_close(a);
        return;
    }
    for (int taken = 0;; taken++) {
        // A busy hub must not starve the local socket and the client's posts: after a share the
        // descriptor is re-armed, which reports it again while packets wait.
        if (taken == PACKETS_PER_TURN) {
            // If re-arming fails, reading goes on until EAGAIN, because returning now could leave
            // waiting packets without another wake-up. The count has then passed PACKETS_PER_TURN,
            // so re-arming is not tried again in this call.
            if (loop_mod_fd(fd, EPOLLIN | EPOLLET) == 0) return;
        }
        // With MSG_TRUNC recv returns the packet's real length even when it stored fewer bytes.
        // That is how the check below detects an overlong packet; at most READ_PACKET_MAX bytes
        // are written to the buffer.
        ssize_t n = recv(fd, hub_read_buffer, READ_PACKET_MAX, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            log_err("read");
            hovo_agent_close(a);
            return;
        }
        // Zero is taken as the hub having closed its end, so the link is closed and the reconnect
        // timer started.
        if (n == 0) {
            log_err("connect");
            hovo_agent_close(a);
            return;
        }
        if (n > READ_PACKET_MAX) {
            log_warning("%d %s: packet of %d bytes is longer than %d, dropped\n", fd, "hovo_agent_message_consume",
                        static_cast<int>(n), READ_PACKET_MAX);
            // The rest of an overlong packet is discarded by the kernel, so the next recv starts
            // at a new message. The dropped packet still counts towards this turn's share.
            continue;
        }
        hub_read_buffer[n] = '\0';
        log_debug("agent client recv:%s[%d]", log_text(hub_read_buffer, static_cast<size_t>(n)).c_str(),
                  static_cast<int>(n));
        hub_message_handle(a, hub_read_buffer, static_cast<size_t>(n));
    }
}
