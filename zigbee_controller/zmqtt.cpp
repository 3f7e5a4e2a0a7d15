#include "zmqtt.h"

#include <errno.h>
#include <event2/event.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "file_store.h"
#include "group/group_cluster.h"
#include "links/link.h"
#include "protocol/bacnet/zapi.h"
#include "scene/scene_cluster.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_recv.h"
#include "tool/utility.h"
#include "zconfig.h"
#include "zevent.h"
#include "zcl/zcl_debug.h"
#include "zlog.h"
#include "ztimer.h"

// Longest payload text put into one log line.
#define ZMQTT_LOG_TEXT_MAX 1024
// Pace of reconnect attempts (and their log lines) while the broker is away.
#define ZMQTT_RETRY_MS 1000
// While the broker stays away, one error line per this many attempts (a minute at one a second).
#define ZMQTT_FAILURES_PER_LINE 60

static struct {
    struct mosquitto *psClient;
    int bInitialised;
    int bHousekeepingStarted;
    int bPingStarted;
    int bMessageSeen;
    uint32_t u32PingId;
    int iMissedPings;
    int iReconnectCount;
    uint64_t u64RetryAtMs;  // next reconnect attempt while the loop fails, 0 while it works
    int iLoopFailures;      // failed attempts since the link last worked
    struct event *psSockEvent;  // the broker socket on the controller's loop, or none
    int iWatchedFd;
    short sWatchedWhat;
    struct event *psHousekeeping;  // one-shot, armed for the next time the client needs a step
    int bConnected;                // the broker accepted the current connection
    uint64_t u64LastOutMs;         // last packet handed to the socket
    uint64_t u64LastInMs;          // last packet read from it
} s_sMqtt = {nullptr, 0, 0, 0, 0, 1, 0, 0, 0, 0, nullptr, -1, 0, nullptr, 0, 0, 0};

static void watch_socket(void);
static void unwatch_socket(void);
static void arm_housekeeping(void);

static void sent_now(void)
{
    s_sMqtt.u64LastOutMs = ZTIMER_u64Now();
    arm_housekeeping();
}

int ZMQTT_iGetMissedPings(void) { return s_sMqtt.iMissedPings; }
int ZMQTT_iGetReconnectCount(void) { return s_sMqtt.iReconnectCount; }

// Writes a diagnostic text as the whole content of a file in the data directory.
static void write_diag_file(const char *pcName, const char *pcText)
{
    char path[ZFLS_PATH_SIZE];
    if (ZFLS_iBuildPath(pcName, path, sizeof path) != 0) return;
    ZFLS_iWrite(path, (const uint8_t *)pcText, (int)strlen(pcText));
}

// ---------------------------------------------------------------- publish / subscribe

int ZMQTT_iSubscribe(const char *pcTopic, uint8_t u8Qos)
{
    if (s_sMqtt.psClient == nullptr || pcTopic == nullptr) return 0;
    if (mosquitto_subscribe(s_sMqtt.psClient, nullptr, pcTopic, u8Qos) == MOSQ_ERR_SUCCESS) sent_now();
    return 0;
}

void ZMQTT_iClinetPubMessage(const char *pcTopic, const char *pcPayload, int iLen, uint8_t u8Qos)
{
    if (pcTopic == nullptr || pcPayload == nullptr || iLen < 0) return;
    ZLOG_DEBUG("timestamp:%llu", (unsigned long long)UTLT_u64GetTimeMs());
    // One line per message, pings included: debug only.
    if (log_output_level_get() >= ZLOG_LEVEL_DEBUG) {
        char *text = ZLOG_pcMaskSecrets(pcPayload, (size_t)iLen);
        ZLOG_DEBUG("Topic[%s],Qoc[%d],Message[%.*s]", pcTopic, u8Qos, ZMQTT_LOG_TEXT_MAX, text ? text : "");
        free(text);
    }
    if (s_sMqtt.psClient == nullptr) return;
    if (mosquitto_publish(s_sMqtt.psClient, nullptr, pcTopic, iLen, pcPayload, u8Qos, false) == MOSQ_ERR_SUCCESS) {
        sent_now();
    }
    // Outside the client's callbacks the packet is written at once; what a full socket leaves, the
    // socket's write event sends. Inside them the read step writes it right after.
    if (mosquitto_want_write(s_sMqtt.psClient)) watch_socket();
}

// ---------------------------------------------------------------- broker ping

void ZMQTT_vBrokerPingTask(void)
{
    s_sMqtt.iMissedPings++;
    if (s_sMqtt.iMissedPings < ZMQTT_PING_LIMIT) {
        cJSON *msg = cJSON_CreateObject();
        if (msg == nullptr) {
            ZLOG_INFO("cJSON malloc failed!");
            return;
        }
        cJSON_AddStringToObject(msg, "cmd", "ping");
        cJSON_AddNumberToObject(msg, "id", (double)s_sMqtt.u32PingId++);
        cJSON_AddStringToObject(msg, "did", "velk.0");
        cJSON_AddStringToObject(msg, "dev_src", "0");
        cJSON_AddNumberToObject(msg, "time", (double)UTLT_u64GetTimeMs());
        char *text = cJSON_PrintUnformatted(msg);
        cJSON_Delete(msg);
        if (text == nullptr) {
            ZLOG_INFO("cJSON malloc failed!");
            return;
        }
        BACNET_iMqttPublish(BACNET_MSG_KIND_PING, text, (int)strlen(text));
        cJSON_free(text);
        return;
    }
    // No echo for three pings: the broker or our session is stuck; force a new connection.
    s_sMqtt.iReconnectCount++;
    char line[160];
    snprintf(line, sizeof line, "time:%s,mosquitto reconnect ,reconnetCount:%d ", UTLT_pcGetTimeString(),
             s_sMqtt.iReconnectCount);
    ZLOG_INFO("%s", line);
    write_diag_file(ZMQTT_FILE_RECONNECT, line);
    s_sMqtt.bConnected = 0;  // from here the housekeeping steps once a second until a new connection
    if (s_sMqtt.psClient != nullptr) mosquitto_disconnect(s_sMqtt.psClient);
    arm_housekeeping();
}

static void ping_timer(void) { ZMQTT_vBrokerPingTask(); }

static void start_ping_timer(void)
{
    if (s_sMqtt.bPingStarted) return;
    int status = ZEVENT_iTimerCreate(ZMQTT_PING_MS, ping_timer);
    ZLOG_INFO("create mqtt ping timer status:%d", status);
    if (status == 0) s_sMqtt.bPingStarted = 1;
}

int ZMQTT_iMqttTopicBrokerPingHandle(const cJSON *psMsg)
{
    if (psMsg == nullptr) {
        ZLOG_INFO("broker pong is null!");
        return -1;
    }
    s_sMqtt.iMissedPings = 0;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(psMsg, "id");
    ZLOG_DEBUG("broker pong packetId:%llu", (unsigned long long)UTLT_u64JsonNumber(id));
    return 0;
}

// ---------------------------------------------------------------- debug commands

// A "debug/host" parameter: decimal text, or hexadecimal after "0x"; a missing member reads as 0.
static uint64_t debug_param(const cJSON *psParam, const char *pcName)
{
    const cJSON *it = cJSON_GetObjectItemCaseSensitive(psParam, pcName);
    if (cJSON_IsNumber(it)) return UTLT_u64JsonNumber(it);
    if (!cJSON_IsString(it) || it->valuestring == nullptr) return 0;
    const char *s = it->valuestring;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return UTLT_u64HexStringToU64(s);
    return UTLT_u64DecStringToU64(s);
}

#define DEBUG_SCENE_GROUP 0x0101

// Group commands: add, view, remove and membership.
static void debug_group(const char *mth, const cJSON *param, ZCL_tsAddress dst, uint8_t endpoint)
{
    uint16_t groupId = (uint16_t)debug_param(param, "groupid");
    if (strcmp(mth, "add") == 0) {
        ZLOG_PRINT_AS("debugHandle", ZLOG_LEVEL_INFO, "group add");
        ZclGroupCtrl_vClusterCmdAdd(dst, endpoint, groupId);
    } else if (strcmp(mth, "view") == 0) {
        ZLOG_PRINT_AS("debugHandle", ZLOG_LEVEL_INFO, "group view");
        ZclGroupCtrl_vClusterCmdView(dst, endpoint, groupId);
    } else if (strcmp(mth, "remove") == 0) {
        ZLOG_PRINT_AS("debugHandle", ZLOG_LEVEL_INFO, "group remove");
        ZclGroupCtrl_vClusterCmdRemove(dst, endpoint, groupId);
    } else if (strcmp(mth, "member") == 0) {
        ZLOG_PRINT_AS("debugHandle", ZLOG_LEVEL_INFO, "group get membership");
        ZclGroupCtrl_vClusterCmdGetMembership(dst, endpoint);
    }
}

// Scene commands in the debug scene group: store, recall, view, add, remove all and membership.
static void debug_scene(const char *mth, const cJSON *param, ZCL_tsAddress dst, uint8_t endpoint)
{
    uint16_t address = (uint16_t)dst.u64Value;
    uint8_t sceneId = (uint8_t)debug_param(param, "sceneID");
    uint16_t transTime = (uint16_t)debug_param(param, "transTime");
    // For recall, remove-all and membership an address of 0 means the scene group itself,
    // addressed as a group.
    ZCL_tsAddress groupOrDst = dst;
    if (address == 0) groupOrDst = ZCL_tsAddress{ZCL_ADDR_MODE_GROUP, DEBUG_SCENE_GROUP};
    if (strcmp(mth, "store") == 0) {
        ZclScene_vSendStoreSceneCmd(dst, endpoint, DEBUG_SCENE_GROUP, sceneId);
    } else if (strcmp(mth, "recall") == 0) {
        uint8_t seq = (uint8_t)(debug_param(param, "seq") & 0xFF);
        ZLOG_PRINT_AS("debugHandle", ZLOG_LEVEL_INFO, "seq %d", (int)seq);
        ZclScene_vSendRecallSceneCmd(groupOrDst, endpoint, DEBUG_SCENE_GROUP, sceneId, transTime, seq);
    } else if (strcmp(mth, "view") == 0) {
        ZclScene_vSendViewSceneCmd(dst, endpoint, DEBUG_SCENE_GROUP, sceneId);
    } else if (strcmp(mth, "add") == 0) {
        uint8_t ext[255];
        int extLen = 0;
        const cJSON *data = cJSON_GetObjectItemCaseSensitive(param, "data");
        if (cJSON_IsString(data) && data->valuestring != nullptr) {
            extLen = UTLT_iHexStringToArray(data->valuestring, ext, 2 * (int)sizeof ext);
        }
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(param, "name");
        ZclScene_vSendAddSceneNamedCmd(dst, endpoint, DEBUG_SCENE_GROUP, sceneId, transTime,
                                       cJSON_IsString(name) ? name->valuestring : nullptr, ext, (size_t)extLen);
    } else if (strcmp(mth, "removeAll") == 0) {
        ZclScene_vSendRemoveAllScenesCmd(groupOrDst, endpoint, DEBUG_SCENE_GROUP);
    } else if (strcmp(mth, "member") == 0) {
        ZclScene_vSendGetSceneMembershipCmd(groupOrDst, endpoint, DEBUG_SCENE_GROUP);
    }
}

int debugHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen)
{
    (void)pcTopic;
    (void)iTopicLen;
    cJSON *root = pcPayload != nullptr && iLen > 0 ? cJSON_ParseWithLength(pcPayload, (size_t)iLen) : nullptr;
    if (root == nullptr) {
        ZLOG_INFO("parse debug cmd error");
        return -1;
    }
    const cJSON *object = cJSON_GetObjectItemCaseSensitive(root, "object");
    const cJSON *method = cJSON_GetObjectItemCaseSensitive(root, "method");
    const cJSON *param = cJSON_GetObjectItemCaseSensitive(root, "param");
    if (!cJSON_IsString(object) || !cJSON_IsString(method) || !cJSON_IsObject(param)) {
        ZLOG_INFO("parse error");
        cJSON_Delete(root);
        return -1;
    }
    const char *obj = object->valuestring;
    const char *mth = method->valuestring;
    uint16_t address = (uint16_t)debug_param(param, "address");
    uint8_t endpoint = (uint8_t)debug_param(param, "endpoint");
    ZLOG_INFO("object:%s method:%s address:%lu endpoint:%lu", obj, mth, (unsigned long)address,
              (unsigned long)endpoint);

    ZCL_tsAddress dst = {ZCL_ADDR_MODE_SHORT, address};
    if (strcmp(obj, "group") == 0) {
        debug_group(mth, param, dst, endpoint);
    } else if (strcmp(obj, "zcl") == 0) {
        ZCL_iDebugCommand(mth, param);
    } else if (strcmp(obj, "scene") == 0) {
        debug_scene(mth, param, dst, endpoint);
    }
    cJSON_Delete(root);
    return 0;
}

// ---------------------------------------------------------------- receive

int ZMQTT_iClinetSubMessage(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen)
{
    if (pcTopic == nullptr || pcPayload == nullptr || iLen <= 0 || iTopicLen < 0) return -1;
    ZLOG_DEBUG("timestamp:%llu", (unsigned long long)UTLT_u64GetTimeMs());
    if (log_output_level_get() >= ZLOG_LEVEL_DEBUG) {
        char *text = ZLOG_pcMaskSecrets(pcPayload, (size_t)iLen);
        ZLOG_DEBUG("Topic[%.*s],Message[%.*s]", iTopicLen, pcTopic, ZMQTT_LOG_TEXT_MAX, text ? text : "");
        free(text);
    }
    if (ZAPI_bTopicMatch(pcTopic, iTopicLen)) return ZAPI_iMqttMessageHandle(pcTopic, iTopicLen, pcPayload, iLen);
    if (iTopicLen >= 3 && memcmp(pcTopic, "gw/", 3) == 0) {
        return ZSICL_iMqttMessageHandle(pcTopic, iTopicLen, pcPayload, iLen);
    }
    return debugHandle(pcTopic, iTopicLen, pcPayload, iLen);
}

// ---------------------------------------------------------------- callbacks

static void on_connect(struct mosquitto *, void *, int rc)
{
    if (rc == 0) {
        ZAPI_iSubscribe();
        const ZLINK_tsOps *psLink = ZCDEV_psLink();
        if (psLink->pfnBrokerConnected) {
            psLink->pfnBrokerConnected();
        }
        start_ping_timer();
        if (s_sMqtt.iLoopFailures > 0) {
            ZLOG_WARN("broker %s:%d back after %d failed attempts", ZMQTT_BROKER_HOST, ZMQTT_BROKER_PORT,
                      s_sMqtt.iLoopFailures);
        }
        s_sMqtt.iLoopFailures = 0;
        s_sMqtt.bConnected = 1;
        s_sMqtt.u64LastInMs = ZTIMER_u64Now();
        sent_now();  // the connect packet
    }
    ZLOG_INFO("msoquitto connet result:%d", rc);
}

static void on_disconnect(struct mosquitto *, void *, int rc)
{
    unwatch_socket();
    s_sMqtt.bConnected = 0;
    arm_housekeeping();
    char line[160];
    snprintf(line, sizeof line, "time:%s,mqtt disconnected, result:%d ", UTLT_pcGetTimeString(), rc);
    ZLOG_INFO("%s", line);
    write_diag_file(ZMQTT_FILE_DISCONNECT, line);
}

static void on_message(struct mosquitto *, void *, const struct mosquitto_message *msg)
{
    if (msg == nullptr || msg->payload == nullptr || msg->payloadlen <= 0 || msg->topic == nullptr) return;
    s_sMqtt.bMessageSeen = 1;
    if (msg->qos > 0) sent_now();  // the client acknowledged it
    ZMQTT_iClinetSubMessage(msg->topic, (int)strlen(msg->topic), (const char *)msg->payload, msg->payloadlen);
}

static void on_subscribe(struct mosquitto *, void *, int mid, int qos_count, const int *granted)
{
    if (log_output_level_get() < ZLOG_LEVEL_INFO) return;
    printf("%s.%d: Subscribed (mid: %d): %d", __func__, __LINE__, mid, qos_count > 0 ? granted[0] : -1);
    for (int i = 1; i < qos_count; i++) printf(", %d", granted[i]);
    printf("\n");
    fflush(stdout);
}

static void on_log(struct mosquitto *, void *, int, const char *str) { ZLOG_DEBUG("mqtt log: %s ", str); }

// ---------------------------------------------------------------- the broker socket on the loop

// Drops the socket's event: the connection is gone, or about to be replaced by a new one whose
// descriptor may carry the same number.
static void unwatch_socket(void)
{
    if (s_sMqtt.psSockEvent != nullptr) {
        event_free(s_sMqtt.psSockEvent);
        s_sMqtt.psSockEvent = nullptr;
    }
    s_sMqtt.iWatchedFd = -1;
    s_sMqtt.sWatchedWhat = 0;
}

static void socket_ready(evutil_socket_t fd, short what, void *arg);

// Watches the client's socket for input, and for room to write while output waits in the client.
static void watch_socket(void)
{
    int fd = s_sMqtt.psClient != nullptr ? mosquitto_socket(s_sMqtt.psClient) : -1;
    short what = (short)(EV_READ | EV_PERSIST);
    if (fd >= 0 && mosquitto_want_write(s_sMqtt.psClient)) what = (short)(what | EV_WRITE);
    if (fd == s_sMqtt.iWatchedFd && what == s_sMqtt.sWatchedWhat) return;
    unwatch_socket();
    if (fd < 0 || ZEVENT_psGetBase() == nullptr) return;
    struct event *ev = event_new(ZEVENT_psGetBase(), fd, what, socket_ready, nullptr);
    if (ev == nullptr || event_add(ev, nullptr) != 0) {
        if (ev != nullptr) event_free(ev);
        ZLOG_ERROR("cannot watch the broker socket %d", fd);
        return;
    }
    s_sMqtt.psSockEvent = ev;
    s_sMqtt.iWatchedFd = fd;
    s_sMqtt.sWatchedWhat = what;
}

// A failed read, write or housekeeping step. The first failure reconnects at once; while the broker
// stays away the housekeeping timer tries again, one attempt (and one line) a second.
static void loop_error(int rc)
{
    unwatch_socket();
    if (s_sMqtt.u64RetryAtMs != 0 && ZTIMER_u64Now() < s_sMqtt.u64RetryAtMs) {
        arm_housekeeping();
        return;
    }
    ZLOG_DEBUG("loop error: %d", rc);
    int reconnect = MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) reconnect = mosquitto_reconnect(s_sMqtt.psClient);
    // The reason of the reconnect when it failed (errno for a refused or unreachable broker).
    const char *why = reconnect == MOSQ_ERR_ERRNO ? strerror(errno)
                      : reconnect != MOSQ_ERR_SUCCESS ? mosquitto_strerror(reconnect) : mosquitto_strerror(rc);
    s_sMqtt.iLoopFailures++;
    if (s_sMqtt.iLoopFailures == 1) {
        ZLOG_ERROR("broker %s:%d: %s; reconnecting once a second", ZMQTT_BROKER_HOST, ZMQTT_BROKER_PORT, why);
    } else if (s_sMqtt.iLoopFailures % ZMQTT_FAILURES_PER_LINE == 0) {
        ZLOG_ERROR("broker %s:%d still away: %s (%d attempts)", ZMQTT_BROKER_HOST, ZMQTT_BROKER_PORT, why,
                   s_sMqtt.iLoopFailures);
    }
    s_sMqtt.u64RetryAtMs = ZTIMER_u64Now() + ZMQTT_RETRY_MS;
    watch_socket();
    arm_housekeeping();
}

// Writes what the client holds (packets queued inside its callbacks, or left by a full socket),
// then brings the socket's event up to date.
static void flush_and_watch(void)
{
    if (mosquitto_socket(s_sMqtt.psClient) >= 0 && mosquitto_want_write(s_sMqtt.psClient)) {
        int rc = mosquitto_loop_write(s_sMqtt.psClient, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            loop_error(rc);
            return;
        }
        s_sMqtt.u64LastOutMs = ZTIMER_u64Now();
    }
    s_sMqtt.u64RetryAtMs = 0;
    watch_socket();
    arm_housekeeping();
}

static void socket_ready(evutil_socket_t, short what, void *)
{
    if (s_sMqtt.psClient == nullptr) return;
    if (what & EV_READ) {
        // One packet a pass; a burst of messages gets up to 8 passes before the loop serves its
        // other descriptors (the socket stays readable, so the rest follows on the next turn).
        for (int pass = 0; pass < ZMQTT_READ_PASSES; pass++) {
            if (pass > 0) ZLOG_DEBUG("hold recv");  // a broker ping answer brings one too
            s_sMqtt.bMessageSeen = 0;
            int rc = mosquitto_loop_read(s_sMqtt.psClient, 1);
            if (rc != MOSQ_ERR_SUCCESS) {
                loop_error(rc);
                return;
            }
            s_sMqtt.u64LastInMs = ZTIMER_u64Now();
            if (!s_sMqtt.bMessageSeen) break;
        }
    }
    flush_and_watch();
}

uint64_t ZMQTT_u64HousekeepingDue(uint64_t u64Now, int bLinkUp, uint64_t u64LastOutMs, uint64_t u64LastInMs,
                                  uint64_t u64RetryAtMs)
{
    if (!bLinkUp) return u64RetryAtMs > u64Now ? u64RetryAtMs : u64Now + ZMQTT_RETRY_MS;
    // The client pings when it has sent nothing, or received nothing, for the keep-alive interval.
    uint64_t quiet = u64LastOutMs < u64LastInMs ? u64LastOutMs : u64LastInMs;
    uint64_t due = quiet + (uint64_t)ZMQTT_KEEPALIVE_S * 1000;
    return due > u64Now ? due : u64Now;
}

// Connected, accepted by the broker, and no failure waiting for its retry.
static int link_up(void)
{
    return s_sMqtt.bConnected && s_sMqtt.u64RetryAtMs == 0 && mosquitto_socket(s_sMqtt.psClient) >= 0;
}

static void arm_housekeeping(void)
{
    if (s_sMqtt.psHousekeeping == nullptr || s_sMqtt.psClient == nullptr) return;
    uint64_t now = ZTIMER_u64Now();
    uint64_t ms =
        ZMQTT_u64HousekeepingDue(now, link_up(), s_sMqtt.u64LastOutMs, s_sMqtt.u64LastInMs, s_sMqtt.u64RetryAtMs) - now;
    struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
    event_add(s_sMqtt.psHousekeeping, &tv);
}

// Keep-alive pings and their time-out, and reconnection while the broker is away (once a second).
// While the link is up it runs only when the keep-alive comes due; traffic since it was armed moves
// it on.
static void mqtt_housekeeping(evutil_socket_t, short, void *)
{
    if (s_sMqtt.psClient == nullptr) return;
    int keepaliveDue = link_up();
    uint64_t now = ZTIMER_u64Now();
    if (keepaliveDue && ZMQTT_u64HousekeepingDue(now, 1, s_sMqtt.u64LastOutMs, s_sMqtt.u64LastInMs, 0) > now) {
        arm_housekeeping();
        return;
    }
    int rc = mosquitto_loop_misc(s_sMqtt.psClient);
    if (keepaliveDue) {
        // The client has sent its ping (or found the last one unanswered and closed): either way
        // its keep-alive restarted from now.
        s_sMqtt.u64LastOutMs = ZTIMER_u64Now();
        s_sMqtt.u64LastInMs = s_sMqtt.u64LastOutMs;
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(s_sMqtt.psClient) < 0) rc = MOSQ_ERR_NO_CONN;
    if (rc != MOSQ_ERR_SUCCESS) {
        loop_error(rc);
        return;
    }
    flush_and_watch();
}

int ZMQTT_iInit(void)
{
    if (s_sMqtt.bInitialised) return 0;
    // A second call after a failed first connection must not create a second client with the same id:
    // two sessions named "ZigbeeClient" would throw each other off the broker.
    if (s_sMqtt.psClient == nullptr) {
        mosquitto_lib_init();
        s_sMqtt.psClient = mosquitto_new(ZMQTT_CLIENT_ID, true, nullptr);
        if (s_sMqtt.psClient == nullptr) {
            ZLOG_CRIT("Mosquitto Failed to Creat");
            mosquitto_lib_cleanup();
            return -1;
        }
        mosquitto_connect_callback_set(s_sMqtt.psClient, on_connect);
        mosquitto_disconnect_callback_set(s_sMqtt.psClient, on_disconnect);
        mosquitto_message_callback_set(s_sMqtt.psClient, on_message);
        mosquitto_subscribe_callback_set(s_sMqtt.psClient, on_subscribe);
        mosquitto_log_callback_set(s_sMqtt.psClient, on_log);
    }
    if (!s_sMqtt.bHousekeepingStarted) {
        int status = -2;
        if (ZEVENT_psGetBase() != nullptr) {
            s_sMqtt.psHousekeeping = event_new(ZEVENT_psGetBase(), -1, 0, mqtt_housekeeping, nullptr);
            if (s_sMqtt.psHousekeeping != nullptr) status = 0;
        }
        ZLOG_INFO("create mqtt message timer status:%d", status);
        if (status == 0) s_sMqtt.bHousekeepingStarted = 1;
    }
    int rc = mosquitto_connect(s_sMqtt.psClient, ZMQTT_BROKER_HOST, ZMQTT_BROKER_PORT, ZMQTT_KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        const char *why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        ZLOG_CRIT("Mosquitto Failed to connect faild");
        ZLOG_ERROR("broker %s:%d: %s; reconnecting once a second", ZMQTT_BROKER_HOST, ZMQTT_BROKER_PORT, why);
        s_sMqtt.iLoopFailures = 1;
        arm_housekeeping();
        return -1;
    }
    sent_now();
    watch_socket();
    start_ping_timer();
    ZLOG_DEBUG("zigbee mqtt init success");
    s_sMqtt.bInitialised = 1;
    return 0;
}

// Sources may be compiled in batches: this file's macros end here.
#undef ZMQTT_LOG_TEXT_MAX
#undef ZMQTT_RETRY_MS
#undef ZMQTT_FAILURES_PER_LINE
#undef DEBUG_SCENE_GROUP
