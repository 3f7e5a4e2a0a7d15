// Northbound message core: the topic table, message kinds, packet ids and the inbound dispatch.
#include <stdio.h>
#include <string.h>

#include "group/group_records.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/zapi.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "scene/scene_cluster.h"
#include "scene/scene_map.h"
#include "scene/scene_records.h"
#include "spec/spec_property.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

// Routes northbound MQTT traffic in both directions. An inbound payload is parsed as one JSON
// value, its topic is turned into a message kind, and the kind plus the start of the cmd text
// picks a handler from a table filled at start-up. Outbound text goes the other way: a writer
// gives a kind, which is turned into a topic and passed to the client. The packet id counter lives
// here too and numbers messages that belong to no pending command. BACNET_iInit has to run before
// messages arrive, since a command whose handler slot is empty is dropped.
typedef struct {
    uint32_t u32Kind;
    const char *pcTopic;
    uint8_t u8Qos;
} BACNET_tsTopic;

// Subscription order of the northbound topics, then the published ones.
static const BACNET_tsTopic s_asBacnetTopics[] = {
    {BACNET_MSG_KIND_ZIGBEE_RECV, "zigbee/recv", 0}, {BACNET_MSG_KIND_IOCTL_RECV, "ioctl/recv", 0},
    {BACNET_MSG_KIND_PING, "broker/ping", 0},         {9, "zigbee/send", 0},
    {BACNET_MSG_KIND_IOCTL_SEND, "ioctl/send", 0},
};

static uint32_t s_u32PacketId = BACNET_PACKET_ID_FIRST;
static BACNET_tpfnCommandHandler s_apfnCommands[BACNET_CMD_COUNT];

void BACNET_vSetCommandHandler(BACNET_teCommand eCommand, BACNET_tpfnCommandHandler pfnHandler)
{
    // The cast to unsigned turns a negative value into a large one, so one comparison guards both
    // ends of the table.
    if ((unsigned)eCommand < BACNET_CMD_COUNT) s_apfnCommands[eCommand] = pfnHandler;
}

void BACNET_vPacketIdReset(void) { s_u32PacketId = BACNET_PACKET_ID_FIRST; }
void BACNET_vPacketIdSet(uint32_t u32Next) { s_u32PacketId = u32Next; }

uint32_t BACNET_u32GetPacketId(void)
{
    // 0xFFFFFFFF itself is not handed out. The call that meets it returns BACNET_PACKET_ID_FIRST
    // and the next one returns the id after that, so the counter does not run on to 0, which the
    // report writers read as "no id yet".
    if (s_u32PacketId == 0xFFFFFFFFu) {
        s_u32PacketId = BACNET_PACKET_ID_FIRST + 1;
        return BACNET_PACKET_ID_FIRST;
    }
    return s_u32PacketId++;
}

int BACNET_iInit(void)
{
    BACNET_vPacketIdReset();
    BACNET_vCommandHandlersInstall();
    ZSDEV_vHandlersInstall();
    // A queued write that a newer one replaces is answered "ignore".
    ZCL_tsPort port = *ZCL_psGetPort();
    // The port is copied, changed and set back whole, so the callbacks not named here keep their
    // values.
    port.pfnReportIgnorePacket = reportIgnorePacket;
    port.pfnVelkTransportTimeout = ZSDEV_vVelkTransportPayloadTimeout;
    ZCL_vSetPort(&port);
    ZWLH_vAddPendingCheck(ZSDEV_iVelkTransportPayloadPending);
    BACNET_vPacketRecordTaskStart();
    // The spec side of the messages: spec commands, spec arrays, templates and their tasks.
    BACNET_iSpecInit();
    // Snapshots: the map from snapshot ids to the scene ids stored in the devices.
    ZclScene_vInit();
    // Scene and group records: their tasks, replies and the links' responses.
    ZclScene_vRecordInit();
    ZclGroup_vRecordInit();
    ZclGroupScene_vLinksInstall();
    // The client starts last, after the handlers, hooks and record task are set up, and its result
    // is the result of the whole start.
    return BACNET_sMqttClient.pfnInit();
}

int ZAPI_iInit(void) { return BACNET_iInit(); }

int BACNET_iSubscribe(void)
{
    BACNET_sMqttClient.pfnSubscribe("zigbee/recv", 0);
    BACNET_sMqttClient.pfnSubscribe("ioctl/recv", 0);
    BACNET_sMqttClient.pfnSubscribe("broker/ping", 0);
    // This topic comes from the client object, not from the topic table.
    BACNET_sMqttClient.pfnSubscribe(BACNET_sMqttClient.pcDebugTopic, 0);
    return 0;
}

int ZAPI_iSubscribe(void) { return BACNET_iSubscribe(); }

// Topics are compared whole: a topic that is only the beginning of a northbound topic ("zigbee/")
// or that extends one ("zigbee/recvX") is not ours.
uint32_t BACNET_u32MqttTopicKind(const char *pcTopic, int iTopicLen)
{
    if (pcTopic == nullptr || iTopicLen <= 0) return 0;
    for (const BACNET_tsTopic &t : s_asBacnetTopics) {
        size_t n = strlen(t.pcTopic);
        // The topic comes with a length and may lack a terminator, so the lengths are compared
        // first and memcmp reads only bytes that both texts have.
        if ((size_t)iTopicLen == n && memcmp(pcTopic, t.pcTopic, n) == 0) return t.u32Kind;
    }
    return 0;
}

// Published topics are in the table as well, so "zigbee/send" (kind 9) also counts as a match.
int ZAPI_bTopicMatch(const char *pcTopic, int iTopicLen) { return BACNET_u32MqttTopicKind(pcTopic, iTopicLen) != 0; }

static const char *topic_of_kind(uint32_t u32Kind)
{
    switch (u32Kind) {
    case BACNET_MSG_KIND_HEARTBEAT:
    case BACNET_MSG_KIND_REPORT:
    case BACNET_MSG_KIND_READ_RSP:
    case BACNET_MSG_KIND_WRITE_RSP:
    case BACNET_MSG_KIND_ACTION_RSP:
        return "zigbee/send";
    case BACNET_MSG_KIND_IOCTL_SEND:
        return "ioctl/send";
    case BACNET_MSG_KIND_PING:
        return "broker/ping";
    default:
        // A kind without a topic makes BACNET_iMqttPublish drop the text.
        return nullptr;
    }
}

static void (*s_pfnPublishHook)(const char *, const char *, int);

void BACNET_vSetPublishHook(void (*pfnHook)(const char *pcTopic, const char *pcText, int iLen))
{
    s_pfnPublishHook = pfnHook;
}

int BACNET_iMqttPublish(uint32_t u32Kind, const char *pcText, int iLen)
{
    const char *topic = topic_of_kind(u32Kind);
    // Dropped text gives 0 just like sent text, so the result does not tell the two apart.
    if (topic == nullptr || pcText == nullptr || iLen < 0) return 0;
    if (s_pfnPublishHook != nullptr) s_pfnPublishHook(topic, pcText, iLen);
    BACNET_sMqttClient.pfnPublish(topic, pcText, iLen, 0);
    return 0;
}

static void run_command(BACNET_teCommand eCommand, const char *pcName, const cJSON *psMsg)
{
    if (s_apfnCommands[eCommand] == nullptr) {
        ZLOG_INFO("no handler for %s command, dropped", pcName);
        return;
    }
    // The handler only borrows the message: BACNET_iMqttMessageHandle deletes the tree after the
    // dispatch, so anything needed later must be copied.
    s_apfnCommands[eCommand](psMsg);
}

int BACNET_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen)
{
    if (pcTopic == nullptr || iTopicLen <= 0) {
        ZLOG_ERROR("Topic Name is NULL");
        return -1;
    }
    if (pcPayload == nullptr || iLen <= 0) {
        ZLOG_ERROR("Payload is NULL");
        return -1;
    }
    const char *end = nullptr;
    // The parser gets the length because the payload has no terminator. It leaves end just behind
    // the value on success and at the error position on failure.
    cJSON *root = cJSON_ParseWithLengthOpts(pcPayload, (size_t)iLen, &end, 0);
    if (root != nullptr && end != nullptr) {
        // One JSON value and nothing after it but blanks or a terminator.
        for (const char *p = end; p < pcPayload + iLen; p++) {
            if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\0') {
                cJSON_Delete(root);
                root = nullptr;
                // For the 16 bytes {"cmd":"read"} x the value ends at offset 14, the blank is
                // skipped and end moves to 15, so the log below prints only "x".
                end = p;
                break;
            }
        }
    }
    if (root == nullptr) {
        // The error position points into the payload, which has no terminator: print a bounded slice.
        int off = (end != nullptr && end >= pcPayload && end <= pcPayload + iLen) ? (int)(end - pcPayload) : 0;
        int rest = iLen - off;
        // A payload that names a secret is logged as a mask and an offset, without its text.
        if (ZLOG_bNamesSecret(pcPayload, (size_t)iLen)) {
            ZLOG_ERROR("Error before: [%s at %d]", ZLOG_SECRET_MASK, off);
        } else {
            ZLOG_ERROR("Error before: [%.*s]", rest < 64 ? rest : 64, pcPayload + off);
        }
        return -1;
    }
    switch (BACNET_u32MqttTopicKind(pcTopic, iTopicLen)) {
    case BACNET_MSG_KIND_ZIGBEE_RECV: {
        const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(root, "cmd");
        if (!cJSON_IsString(cmd) || cmd->valuestring == nullptr) {
            ZLOG_WARN("message without cmd text, dropped");
            break;
        }
        const char *c = cmd->valuestring;
        // Only the beginning is compared, so "read_x" runs the read handler too. None of the four
        // words begins another, so the order of the tests does not matter.
        if (strncmp(c, "read", 4) == 0) {
            run_command(BACNET_CMD_READ, "read", root);
        } else if (strncmp(c, "write", 5) == 0) {
            run_command(BACNET_CMD_WRITE, "write", root);
        } else if (strncmp(c, "discovery", 9) == 0) {
            // accepted, nothing to do
        } else if (strncmp(c, "action", 6) == 0) {
            run_command(BACNET_CMD_ACTION, "action", root);
        } else {
            ZLOG_INFO("unknown cmd, dropped");
        }
        break;
    }
    case BACNET_MSG_KIND_IOCTL_RECV:
        run_command(BACNET_CMD_IOCTL, "ioctl", root);
        break;
    case BACNET_MSG_KIND_PING:
        BACNET_sMqttClient.pfnBrokerPing(root);
        break;
    // A message on some other topic is parsed and freed with no effect. The call still returns 0,
    // as -1 is kept for missing or unparsable input.
    default:
        break;
    }
    cJSON_Delete(root);
    return 0;
}

int ZAPI_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen)
{
    return BACNET_iMqttMessageHandle(pcTopic, iTopicLen, pcPayload, iLen);
}

void BACNET_vStrResourceIdParse(const char *pcText, uint8_t *pu8Service, uint8_t *pu8Object, uint16_t *pu16Resource)
{
    unsigned long v[3] = {0, 0, 0};
    const char *p = pcText;
    // Missing parts stay 0: "4.1.85" gives 4, 1, 85 and "14.2" gives 14, 2, 0. A null text gives
    // three zeros.
    for (int i = 0; i < 3 && p != nullptr && *p != '\0'; i++) {
        unsigned long n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 10) {
            n = n * 10 + (unsigned long)(*p - '0');
            p++;
            digits++;
        }
        v[i] = n;
        // Whatever stands between the digits and the next dot is skipped, including digits after
        // the tenth.
        p = strchr(p, '.');
        if (p != nullptr) p++;
    }
    // Each output may be null. The casts keep only the low bits, so a first part of 260 comes out
    // as 4.
    if (pu8Service != nullptr) *pu8Service = (uint8_t)v[0];
    if (pu8Object != nullptr) *pu8Object = (uint8_t)v[1];
    if (pu16Resource != nullptr) *pu16Resource = (uint16_t)v[2];
}
