// Silicon Labs host link: topic table, publishing and the command lists (see silabs_link.h).
#include "links/silabs/silabs_link.h"
#include "links/link.h"

#include <cJSON.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/device_join.h"
#include "devices/device_status.h"
#include "tool/utility.h"
#include "zlog.h"

// Builds the command texts for the Silicon Labs host and publishes them as one JSON object per
// message. A sender such as ZSICL_iZclSendGeneralCmdInstance resolves the device address, appends
// entries to a ZSICL_tsCommandList in the order the host is to run them, and lets publish() hand
// the text to ZSICL_iMqttPubMessage. The topic table serves both directions: its first
// ZSICL_SUBSCRIBED_TOPICS rows are subscribed, and the last row carries the publish QoS. The
// remembered manufacturer code outlives each list, because it decides whether the next list needs
// a code entry.
static const ZSICL_tsTopic s_asTopics[] = {
    {ZSICL_TOPIC_HEARTBEAT, "gw/+/heartbeat", 0},
    {ZSICL_TOPIC_DEVICE, "gw/+/device", 0},
    {ZSICL_TOPIC_RELAYS, "gw/+/relays", 0},
    {ZSICL_TOPIC_SETTINGS, "gw/+/settings", 0},
    {ZSICL_TOPIC_DEVICE_JOINED, "gw/+/devicejoined", 0},
    {ZSICL_TOPIC_DEVICE_LEFT, "gw/+/deviceleft", 0},
    {ZSICL_TOPIC_DEVICE_STATE, "gw/+/devicestatechange", 0},
    {ZSICL_TOPIC_OTA_EVENT, "gw/+/otaEvent", 0},
    {ZSICL_TOPIC_MESSAGE_RECEIVED, "gw/+/MessageReceived", 0},
    {ZSICL_TOPIC_MESSAGE_PRESENT, "gw/+/MessagePreSentCallback", 0},
    {ZSICL_TOPIC_UPGRADE_NCP, "gw/+/upgradeNCP", 0},
    {ZSICL_TOPIC_FILE_MANAGEMENT, "gw/+/FileManagement", 0},
    {ZSICL_TOPIC_INFO, "gw/+/Info", 0},
    {ZSICL_TOPIC_PING, "gw/+/Ping", 0},
    {ZSICL_TOPIC_BROKER_PING, "broker/ping", 0},
    {ZSICL_TOPIC_COMMANDS, "gw/+/commands", 0},
};

static uint16_t s_u16MfgCode;
static ZSICL_tpfnPublish s_pfnPublish;

const ZSICL_tsTopic *ZSICL_psTopicTable(size_t *pCount)
{
    // The count is optional, so a caller that wants just the rows may pass null.
    if (pCount) {
        *pCount = sizeof s_asTopics / sizeof s_asTopics[0];
    }
    return s_asTopics;
}

const ZSICL_tsTopic *ZSICL_psTopicFind(uint8_t u8Code)
{
    for (const ZSICL_tsTopic &t : s_asTopics) {
        if (t.u32Code == u8Code) {
            return &t;
        }
    }
    // No row has this code. ZSICL_iMqttPubMessage dereferences the result unchecked, which holds
    // as long as the commands row stays in the table.
    return nullptr;
}

uint16_t ZSICL_u16RememberedMfgCode(void)
{
    return s_u16MfgCode;
}

void ZSICL_vRememberMfgCode(uint16_t u16Code)
{
    s_u16MfgCode = u16Code;
}

void ZSICL_vResetForTest(void)
{
    // The manufacturer code alone is cleared; an installed publisher stays in place.
    s_u16MfgCode = 0;
}

void ZSICL_vSetPublisher(ZSICL_tpfnPublish pfnPublish)
{
    s_pfnPublish = pfnPublish;
}

void ZSICL_vMqttSubscribe(void)
{
    // The loop relies on row order: the commands row sits at index 15, just past the limit, so the
    // link does not subscribe to its own output. A new subscribed topic goes before that row,
    // together with a higher ZSICL_SUBSCRIBED_TOPICS.
    for (size_t i = 0; i < ZSICL_SUBSCRIBED_TOPICS; i++) {
        ZLINK_sUp.pfnSubscribe(s_asTopics[i].pcPattern, (uint8_t)s_asTopics[i].u32Qos);
    }
}

int ZSICL_bTopicMatch(const char *pcTopic)
{
    return pcTopic && strncmp(pcTopic, "gw/", 3) == 0;
}

int ZSICL_iMqttPubMessage(const char *pcText, int iLen)
{
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d start \n", __func__, __LINE__);
    // The text needs 28 characters: "gw/", 16 hexadecimal digits and "/commands".
    char acTopic[64];
    snprintf(acTopic, sizeof acTopic, "%s/%016llX/commands", "gw", (unsigned long long)ZLINK_sUp.pfnCoordinatorMac());
    if (s_pfnPublish) {
        s_pfnPublish(acTopic, pcText);
    } else {
        ZLINK_sUp.pfnPublish(acTopic, pcText, iLen, (uint8_t)ZSICL_psTopicFind(ZSICL_TOPIC_COMMANDS)->u32Qos);
    }
    return 0;
}

// ---------------------------------------------------------------- command lists

std::string ZSICL_sFormat(const char *pcFormat, ...)
{
    // Formats in two passes: the first measures, the second writes into a string of that size. The
    // first vsnprintf uses up ap, so the second needs its own copy.
    va_list ap;
    va_start(ap, pcFormat);
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, pcFormat, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        // One extra byte makes room for the terminator vsnprintf writes; the second resize takes
        // it off again. An empty result or a format error leaves the string empty.
        s.resize((size_t)n + 1);
        vsnprintf(&s[0], s.size(), pcFormat, ap2);
        s.resize((size_t)n);
    }
    va_end(ap2);
    return s;
}

// Each byte becomes two lowercase digits, high half first, so 0x4F gives "4f". Null data gives an
// empty string whatever the length.
std::string ZSICL_sHex(const uint8_t *pu8Data, size_t len)
{
    static const char s_acDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; pu8Data && i < len; i++) {
        s.push_back(s_acDigits[pu8Data[i] >> 4]);
        s.push_back(s_acDigits[pu8Data[i] & 15]);
    }
    return s;
}

// Root and array are created apart and joined in publish(). If either allocation fails, both are
// released and the list is marked failed, so later add() calls do nothing and publish() returns
// -1.
ZSICL_tsCommandList::ZSICL_tsCommandList()
{
    cJSON *psRoot = cJSON_CreateObject();
    cJSON *psArray = cJSON_CreateArray();
    if (!psRoot || !psArray) {
        cJSON_Delete(psRoot);
        cJSON_Delete(psArray);
        bFailed = true;
        return;
    }
    pvRoot = psRoot;
    pvArray = psArray;
}

ZSICL_tsCommandList::~ZSICL_tsCommandList()
{
    cJSON_Delete((cJSON *)pvRoot);  // the array belongs to the root once attached
    if (pvArray) {
        cJSON_Delete((cJSON *)pvArray);
    }
}

// Appends one object holding the text and, with bDelay, a zero delay. An entry that cannot be
// completed is deleted and fails the whole list, since running the remaining commands without it
// would change their meaning.
void ZSICL_tsCommandList::add(const char *pcKey, const std::string &text, bool bDelay)
{
    if (bFailed) {
        return;
    }
    cJSON *psEntry = cJSON_CreateObject();
    if (!psEntry || !cJSON_AddStringToObject(psEntry, pcKey, text.c_str()) ||
        (bDelay && !cJSON_AddNumberToObject(psEntry, "postDelayMs", 0))) {
        cJSON_Delete(psEntry);
        bFailed = true;
        return;
    }
    cJSON_AddItemToArray((cJSON *)pvArray, psEntry);
}

int ZSICL_tsCommandList::publish(const char *pcLogName)
{
    if (bFailed || !pvRoot) {
        ZLOG_WARN("command list not sent: it could not be built whole");
        return -1;
    }
    cJSON *psRoot = (cJSON *)pvRoot;
    // From here the root owns the array, so pvArray is cleared to keep the destructor from
    // deleting it twice. A list can therefore be published once.
    cJSON_AddItemToObject(psRoot, "commands", (cJSON *)pvArray);
    pvArray = nullptr;
    char *pcText = cJSON_PrintUnformatted(psRoot);
    if (!pcText) {
        return -1;
    }
    if (pcLogName) {
        // The masked line replaces the whole array in the log; the text that is published is
        // unchanged.
        if (bSecret) {
            log_output(ZLOG_LEVEL_INFO, "[%s]: psJson: %s", pcLogName, "{\"commands\":[" ZLOG_SECRET_MASK "]}");
        } else {
            UTLT_vJsonPrintf(pcLogName, "psJson", psRoot);
        }
    }
    ZSICL_iMqttPubMessage(pcText, (int)strlen(pcText));
    free(pcText);
    return 0;
}

// ---------------------------------------------------------------- entries

static void mfg_code_entry(ZSICL_tsCommandList &l, uint16_t u16Code)
{
    // The entry is left out just when both the new and the remembered code are zero. After a
    // command with code 0x1234, the next standard command still emits "zcl mfg-code 0x0000" to
    // undo it, and the one after that emits nothing.
    if (u16Code == 0 && s_u16MfgCode == 0) {
        return;
    }
    l.add("commandcli", ZSICL_sFormat("zcl mfg-code 0x%04x", u16Code), false);
    s_u16MfgCode = u16Code;
}

static void send_entry(ZSICL_tsCommandList &l, uint16_t u16Short, uint8_t u8DstEp)
{
    l.add("commandcli", ZSICL_sFormat("send 0x%04x 1 %d", u16Short, u8DstEp));
}

static void multicast_entry(ZSICL_tsCommandList &l, uint16_t u16Group, uint8_t u8Ep)
{
    l.add("commandcli", ZSICL_sFormat("send_multicast 0x%04x %d", u16Group, u8Ep));
}

static void addressed_send(ZSICL_tsCommandList &l, const ZCL_tsZclHeader *h, uint16_t u16Short)
{
    // For a group, the address value is the group id and u16Short is not used.
    if (h->sAddress.u32Mode == ZCL_ADDR_MODE_GROUP) {
        multicast_entry(l, (uint16_t)h->sAddress.u64Value, h->u8DstEndpoint);
    } else {
        send_entry(l, u16Short, h->u8DstEndpoint);
    }
}

// A registered device, or one that is joining: its interview (descriptors, Basic reads) runs
// before the registry knows it.
static void lookup(const ZCL_tsAddress &a, uint64_t *pu64Mac, uint16_t *pu16Short)
{
    *pu64Mac = ZDEV_u64GetMacByAddr(a);
    // Held as int because a negative result means the address was not found. Zero is treated as
    // unknown too.
    int iShort = ZDEV_u16GetShortIdByAddr(a);
    *pu16Short = iShort > 0 ? (uint16_t)iShort : 0;
    // One missing half is enough to consult the join record, which then replaces both values so
    // that they come from the same source.
    if (*pu64Mac == 0 || *pu16Short == 0) {
        const ZNWKS_tsJoinInfo *p = (a.u32Mode == ZCL_ADDR_MODE_SHORT || a.u32Mode == ZCL_ADDR_MODE_IEEE)
                                        ? ZNWKS_psJoinDeviceFindByAddr(a)
                                        : NULL;
        if (p) {
            *pu64Mac = p->u64IEEEAddr;
            *pu16Short = p->u16ShortId;
        }
    }
}

// ---------------------------------------------------------------- general commands

static bool silabs_is_string_type(uint8_t t)
{
    return t >= 0x41 && t <= 0x44;
}

// Turns one general command into a command list: an optional manufacturer code, the "zcl global"
// text, then the send entry that transmits it. The order matters because each entry prepares the
// one after it. An unresolved device address returns -1 before a list is built.
int ZSICL_iZclSendGeneralCmdInstance(const ZCL_tsGeneralCmd *psCmd)
{
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s.%d\n", __func__, __LINE__, __func__, psCmd->u8Kind);
    uint64_t u64Mac = 0;
    uint16_t u16Short = 0;
    if (h->sAddress.u32Mode == ZCL_ADDR_MODE_SHORT || h->sAddress.u32Mode == ZCL_ADDR_MODE_IEEE) {
        lookup(h->sAddress, &u64Mac, &u16Short);
        if (u64Mac == 0 || u16Short == 0) {
            log_output(ZLOG_LEVEL_INFO, "[%s]: %d error addr\n\n", __func__, __LINE__);
            return -1;
        }
    }
    ZSICL_tsCommandList l;
    switch (psCmd->u8Kind) {
    case ZCL_GENERAL_READ_ATTR:
        mfg_code_entry(l, h->u16ManufacturerCode);
        l.add("commandcli",
              ZSICL_sFormat("zcl global read 0x%04x 0x%04x", h->u16ClusterId, psCmd->uPayload.sRead.u16AttributeId),
              false);
        send_entry(l, u16Short, h->u8DstEndpoint);
        break;
    case ZCL_GENERAL_WRITE_ATTR: {
        const auto &w = psCmd->uPayload.sWrite;
        // A group write passes code 0, which also resets a code left over from an earlier command.
        mfg_code_entry(l, h->sAddress.u32Mode == ZCL_ADDR_MODE_GROUP ? 0 : h->u16ManufacturerCode);
        // A string value starts with a length byte that the host text leaves out. For type 0x42,
        // the bytes 03 61 62 63 become {616263}.
        size_t skip = silabs_is_string_type(w.u8DataType) && w.u8ValueLength > 0 ? 1 : 0;
        size_t n = w.u8ValueLength > skip ? w.u8ValueLength - skip : 0;
        std::string value = w.pu8Value ? ZSICL_sHex(w.pu8Value + skip, n) : std::string();
        l.add("commandcli", ZSICL_sFormat("zcl global write 0x%04x 0x%04x 0x%02x {%s}", h->u16ClusterId,
                                          w.u16AttributeId, w.u8DataType, value.c_str()));
        if (ZLOG_bSecretAttribute(h->u16ClusterId, w.u16AttributeId)) {
            l.bSecret = true;  // a lock's code or key exchange value: logged masked
        }
        addressed_send(l, h, u16Short);
        break;
    }
    case ZCL_GENERAL_CONFIG_REPORT: {
        const auto &c = psCmd->uPayload.sConfigure;
        mfg_code_entry(l, h->u16ManufacturerCode);
        // The reportable change is written low byte first: 0x0064 becomes {6400}.
        l.add("commandcli", ZSICL_sFormat("zcl global send-me-a-report 0x%04x 0x%04x 0x%02x 0x%04x 0x%04x {%02x%02x}",
                                          h->u16ClusterId, c.u16AttributeId, c.u8DataType, c.u16MinInterval,
                                          c.u16MaxInterval, c.u16ReportableChange & 0xFF,
                                          c.u16ReportableChange >> 8));
        send_entry(l, u16Short, h->u8DstEndpoint);
        break;
    }
    default:
        return 0;
    }
    if (l.publish(__func__) != 0) {
        return -1;
    }
    // The host gives every transmission a sequence number of its own, a resend too, and announces
    // it before sending. A recorded command sent again therefore waits for that announcement to
    // stamp it anew; kept on its first number, the device's answer to the resend would find no
    // record (a write response, which names no attribute, would then confirm nothing).
    psCmd->psHeader->u8Flags &= (uint8_t)~ZCL_HDR_FLAG_STAMPED;
    // The second stage of an LQI round-trip check: the measuring read has left.
    if (psCmd->u8Kind == ZCL_GENERAL_READ_ATTR && ZDEV_psDeviceLqiTimeCheckFind(u16Short)) {
        log_output(ZLOG_LEVEL_DEBUG, "[%s]: %d %s,%d: report lqi check time2 \n", __func__, __LINE__, __func__,
                   __LINE__);
        ZLINK_sUp.pfnLqiTimeCheckOnRead(u16Short);
    }
    return 0;
}
