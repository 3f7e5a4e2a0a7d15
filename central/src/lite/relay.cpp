// Sending on the two sockets, publishing to the primary, the JSON helpers over (bytes, length),
// and the reply routing both sockets share. Texts for the primary are json-c's plain form in
// json-c's own growing buffer; only packets for the hub keep the hub's bound of 1024 bytes.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <json-c/json.h>

#include "hovo_util/log.h"
#include "lite/agent.h"
#include "lite/log_repeat.h"

namespace {
// A local program that stops reading makes every answer for it a drop: one line, then a count.
log_repeat relay_send_dropped_line = log_repeat_of(LOG_LEVEL_ERR, "send: bytes dropped");
}  // namespace

int sock_send(int fd, const char *text, size_t len)
{
    if (fd < 0) return -1;
    ssize_t n;
    do {
        n = send(fd, text, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // A peer that does not read is not waited for: the loop serves everyone else.
        if (log_repeat_take(&relay_send_dropped_line))
            log_err("send %d: %s, %d bytes dropped", fd, strerror(errno), static_cast<int>(len));
        return -1;
    }
    return 0;
}

int hub_send(brivel_agent *a, const char *text, size_t len)
{
    if (len > HUB_PACKET_MAX) {
        log_err("%d bytes for the hub, more than %d: dropped: %s", static_cast<int>(len), HUB_PACKET_MAX,
                log_text(text, len).c_str());
        return -1;
    }
    return sock_send(a->agent_client.sock, text, len);
}

int publish(brivel_agent *a, const char *topic, uint32_t id, const char *ret_topic, const char *text, size_t len)
{
    log_debug("send to %s:%s[%d]", log_text(topic).c_str(), log_text(text, len).c_str(), static_cast<int>(len));
    central_mips_msg msg{};
    msg.id = id;
    msg.ret_topic = ret_topic;
    msg.payload = reinterpret_cast<const uint8_t *>(text);
    msg.payload_len = static_cast<int>(len);
    return central_send(a, topic, &msg);
}

const char *json_plain(json_object *obj, size_t *len)
{
    return json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, len);
}

json_object *json_parse_object(const char *data, size_t len)
{
    if (data == nullptr || len == 0 || len > static_cast<size_t>(INT32_MAX)) return nullptr;
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) {
        log_err("create parser failed.");
        return nullptr;
    }
    json_object *obj = json_tokener_parse_ex(tok, data, static_cast<int>(len));
    size_t end = json_tokener_get_parse_end(tok);
    bool whole = json_tokener_get_error(tok) == json_tokener_success;
    json_tokener_free(tok);
    // One object and nothing after it but blanks.
    while (whole && end < len && strchr(" \t\r\n", data[end]) != nullptr && data[end] != '\0') end++;
    if (!whole || end != len || !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

int json_member_string(json_object *obj, const char *name, char *buffer, size_t size)
{
    json_object *v;
    if (!json_object_object_get_ex(obj, name, &v)) return -1;
    if (!json_object_is_type(v, json_type_string)) return -2;
    size_t len = static_cast<size_t>(json_object_get_string_len(v));
    const char *s = json_object_get_string(v);
    if (memchr(s, '\0', len) != nullptr) return -2;
    if (len + 1 > size) return -3;
    memcpy(buffer, s, len + 1);
    return 0;
}

bool json_member_int32(json_object *obj, const char *name, int32_t *value)
{
    json_object *v;
    if (!json_object_object_get_ex(obj, name, &v) || !json_object_is_type(v, json_type_int)) return false;
    errno = 0;
    int64_t n = json_object_get_int64(v);
    if (errno != 0 || n < INT32_MIN || n > INT32_MAX) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

bool reply_route(brivel_agent *a, int sock, int32_t id, json_object *msg, const char *, size_t)
{
    send_retry_entry *e = send_retry_match(a, id, sock);
    if (e == nullptr) return false;
    if (e->routed) {
        size_t len;
        const char *reply = json_plain(msg, &len);
        publish(a, e->route_topic, e->route_id, nullptr, reply, len);
        send_retry_remove(a, e);
        return true;
    }
    json_object *result, *code;
    if (json_object_object_get_ex(msg, "result", &result) && json_object_is_type(result, json_type_object) &&
        json_object_object_get_ex(result, "code", &code) && json_object_is_type(code, json_type_int) &&
        json_object_get_int64(code) == 0) {
        send_retry_remove(a, e);
        return true;
    }
    return false;  // left to age; the message goes on to the method table
}
