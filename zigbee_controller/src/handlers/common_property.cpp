// Common device properties (ids above 0x8000): reads become Read Attributes commands or are
// answered from the device object, writes become Write Attributes or cluster commands, an
// upgrade start, a coordinator request or an identify blink and are always answered at once.
// Also the report acknowledgement north with its repeat filter.
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "handlers/handlers.h"
#include "links/link.h"
#include "ota/ota_server.h"
#include "protocol/bacnet/bacnet_report.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zconfig.h"
#include "ztimer.h"
#include "zlog.h"

// These short macro names hold only for this source: the #undef lines at the end release them, so
// a batched build can define the same names again.
#define PRIVATE_CLUSTER 0xFCC0
#define BASIC_CLUSTER 0x0000
#define ACK_CONSTANT 0x100

// The hooks the read and write paths call. Each call site except that of
// pfnCoordinatorTemperature's neighbours is written the same way: test for null first, then call.
static ZSDEV_tsCommonHooks s_sHooks;
// A second copy of the three coordinator hooks, kept so that a later ZSDEV_vSetCommonHooks, which
// replaces the whole active table, does not lose them.
static ZSDEV_tsCommonHooks s_sCoordinatorHooks;

// Fills only empty slots, so a coordinator hook given through ZSDEV_vSetCommonHooks wins over the
// kept one.
static void keep_coordinator_hooks(void)
{
    if (s_sHooks.pfnAutoTest == nullptr) s_sHooks.pfnAutoTest = s_sCoordinatorHooks.pfnAutoTest;
    if (s_sHooks.pfnCoordinatorReset == nullptr) s_sHooks.pfnCoordinatorReset = s_sCoordinatorHooks.pfnCoordinatorReset;
    if (s_sHooks.pfnCoordinatorTemperature == nullptr) {
        s_sHooks.pfnCoordinatorTemperature = s_sCoordinatorHooks.pfnCoordinatorTemperature;
    }
}

// Replaces the active table as a whole; null empties it. Afterwards the three kept coordinator
// hooks return to the slots left empty. The upgrade and OTA policy hooks have no kept copy, so a
// table without them switches them off.
void ZSDEV_vSetCommonHooks(const ZSDEV_tsCommonHooks *psHooks)
{
    if (psHooks == nullptr) {
        memset(&s_sHooks, 0, sizeof s_sHooks);
    } else {
        s_sHooks = *psHooks;
    }
    keep_coordinator_hooks();
}

// Writes both the kept copy and the active table, so the order of the two setters matters: called
// last, this one overrides the three hooks of the common table; called first, it yields to
// non-null ones there. A null argument clears that hook in both places.
void ZSDEV_vSetCoordinatorHooks(int (*pfnAutoTest)(const char *), void (*pfnCoordinatorReset)(void),
                                void (*pfnCoordinatorTemperature)(uint32_t))
{
    s_sCoordinatorHooks.pfnAutoTest = pfnAutoTest;
    s_sCoordinatorHooks.pfnCoordinatorReset = pfnCoordinatorReset;
    s_sCoordinatorHooks.pfnCoordinatorTemperature = pfnCoordinatorTemperature;
    s_sHooks.pfnAutoTest = pfnAutoTest;
    s_sHooks.pfnCoordinatorReset = pfnCoordinatorReset;
    s_sHooks.pfnCoordinatorTemperature = pfnCoordinatorTemperature;
}

static ZCL_tsAddress common_short_addr(const ZDEV_tsDevObject *o)
{
    ZCL_tsAddress a;
    a.u32Mode = ZCL_ADDR_MODE_SHORT;
    a.u64Value = o->u16ShortId;
    return a;
}

static bool common_in_list(uint32_t v, const uint32_t *list, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (list[i] == v) return true;
    }
    return false;
}

// ---------------------------------------------------------------- reads

static const struct {
    uint16_t u16Id;
    uint16_t u16Cluster;
    uint16_t u16Attribute;
    bool bStandard;  // manufacturer code 0
    // Copied into the request's u8Origin; only the 0x8014 row sets it to 1.
    uint8_t u8Origin;
} s_asReads[] = {
    {0x8001, 0x0001, 0x0021, true, 0},       {0x800D, BASIC_CLUSTER, 0x0001, true, 0},
    {0x800E, BASIC_CLUSTER, 0x0003, true, 0}, {0x8014, PRIVATE_CLUSTER, 0x0007, false, 1},
    {0x8022, PRIVATE_CLUSTER, 0x000E, false, 0}, {0x8032, PRIVATE_CLUSTER, 0x0135, false, 0},
    {0x8033, PRIVATE_CLUSTER, 0x0136, false, 0}, {0x8034, PRIVATE_CLUSTER, 0x0137, false, 0},
    {0x8035, PRIVATE_CLUSTER, 0x0138, false, 0}, {0x8039, PRIVATE_CLUSTER, 0x0700, false, 0},
    {0x803A, PRIVATE_CLUSTER, 0x0701, false, 0}, {0x803B, PRIVATE_CLUSTER, 0x0702, false, 0},
    {0x803C, PRIVATE_CLUSTER, 0x0703, false, 0}, {0x803D, PRIVATE_CLUSTER, 0x0704, false, 0},
    {0x803E, PRIVATE_CLUSTER, 0x0705, false, 0}, {0x803F, PRIVATE_CLUSTER, 0x0740, false, 0},
    {0x8040, PRIVATE_CLUSTER, 0x0741, false, 0}, {0x8041, PRIVATE_CLUSTER, 0x0780, false, 0},
    {0x8042, PRIVATE_CLUSTER, 0x0781, false, 0}, {0x8043, PRIVATE_CLUSTER, 0x0782, false, 0},
    {0x8044, PRIVATE_CLUSTER, 0x0783, false, 0}, {0x8045, PRIVATE_CLUSTER, 0x07C0, false, 0},
};

// Returns 0 once the property is recognised, even if no answer could be built or the command's own
// result was bad, since neither is checked. The result is -1 for a null argument, an unknown id,
// or a MAC read on a device whose MAC is 0.
int ZSDEV_iDevCommonPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psItem == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE IS NULL");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // An item addressed by cluster and attribute is mapped to its property id here, before the
    // table search. The new id is stored in the caller's item and stays there.
    if (psItem->u16Cluster == PRIVATE_CLUSTER && psItem->u16Attribute == 0x0007) psItem->u16DevPropertyId = 0x8014;
    uint16_t id = psItem->u16DevPropertyId;
    for (const auto &r : s_asReads) {
        if (r.u16Id != id) continue;
        ZCL_tsRequestInfo req;
        // Clears the fields not set below, so the request carries no stack garbage.
        memset(&req, 0, sizeof req);
        req.u8Origin = r.u8Origin;
        // The packet id travels with the command, tying the request sent to the device to the one
        // that came from the north.
        req.u32PacketId = psItem->u32PacketId;
        ZclGeneralCmd_iReadAttributeCmd(common_short_addr(o), r.u16Cluster, r.u16Attribute, 1,
                                        r.bStandard ? 0 : o->u16ManufacturerCode, &req);
        return 0;
    }
    // The MAC is answered from the device object at once, with no radio traffic.
    if (id == 0x8019) {
        if (o->u64MacAddr == 0) return -1;
        ZAPI_tsPropertyItem *item = nullptr;
        uint64_t mac = o->u64MacAddr;
        if (ZAPI_iPropertyItemCreat(&item, 0x27, 0, 0, 0, 0x8019, &mac) != 0) return 0;
        item->u32PacketId = psItem->u32PacketId;
        ZAPI_iReadResponse(o, item);
        ZAPI_vPropertyItemFree(item);
        return 0;
    }
    // Online state is answered from the device object too: u8DevStatus 0 reads as "online", any
    // other value as "offline". The "time" member is filled from u16OfflineTime in both cases.
    if (id == 0x801B) {
        cJSON *status = cJSON_CreateObject();
        if (status == nullptr) return 0;
        cJSON_AddStringToObject(status, "status", o->u8DevStatus == 0 ? "online" : "offline");
        cJSON_AddNumberToObject(status, "time", o->u16OfflineTime);
        ZAPI_tsPropertyItem *item = nullptr;
        if (ZAPI_iPropertyItemCreat(&item, ZAPI_DATA_TYPE_JSON, 0, 0, 0, 0x801B, status) == 0) {
            item->sResource = psItem->sResource;
            ZAPI_iReadResponse(o, item);
            ZAPI_vPropertyItemFree(item);
        }
        // Deleted last, so the tree stays valid while the item and its response use it, and
        // outside the inner block so that it is also released when no item could be made.
        cJSON_Delete(status);
        return 0;
    }
    // Only the coordinator has this reading. The hook gets the packet id and no answer is sent
    // from here; for another device, or with no hook set, the read ends quietly with 0.
    if (id == 0x8006) {
        if (o->u64MacAddr == ZCDEV_u64GetCoordinatorMac() && s_sHooks.pfnCoordinatorTemperature != nullptr) {
            s_sHooks.pfnCoordinatorTemperature(psItem->u32PacketId);
        }
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------- writes

typedef enum {
    W_NUMBER,       // the number as an unsigned integer cut to the type's width
    W_TEXT_ONLY,    // only a decimal text is written, cut to 8 bits
    W_NUMBER_TEXT,  // a number or a decimal text
} teWriteValue;

// One row per property that needs no code of its own. table_write looks the id up, corrects
// cluster and attribute for 0x8020 and 0x802F, and lets eValue decide which value classes are
// accepted and what the answer echoes.
static const struct {
    uint16_t u16Id;
    uint16_t u16Attribute;  // of the private cluster unless a rule below says otherwise
    // The ZCL data type, sent with the value; put_uint also takes the value's width from it.
    uint8_t u8Type;
    teWriteValue eValue;
    const char *pcLog;
} s_asWrites[] = {
    {0x801F, 0x0000, 0x21, W_NUMBER, "[COMMON CMD] WRITE DEVICE SAMPLE PERIOD"},
    {0x8020, 0xFF03, 0x21, W_NUMBER, "[COMMON CMD] WRITE DEVICE HEARTBEAT PERIOD"},
    {0x802C, 0xF000, 0x10, W_NUMBER, "[COMMON CMD] WRITE DEVICE TEST MODEL"},
    {0x802F, 0xFF08, 0x21, W_NUMBER, "[COMMON CMD] WRITE DEVICE POLLING TIME"},
    {0x8032, 0x0135, 0x20, W_NUMBER, "[COMMON CMD] WRITE DEVICE REJOIN MODE"},
    {0x8033, 0x0136, 0x21, W_NUMBER, "[COMMON CMD] WRITE DEVICE REJOIN PARAMS"},
    {0x8034, 0x0137, 0x20, W_NUMBER, "[COMMON CMD] WRITE DEVICE INTERNAL REJOIN MODE"},
    {0x8035, 0x0138, 0x21, W_NUMBER, "[COMMON CMD] WRITE DEVICE INTERNAL REJOIN PARAMS"},
    {0x8039, 0x0700, 0x10, W_TEXT_ONLY, "[COMMON CMD] WRITE DEFAULT TX POWER"},
    {0x803A, 0x0701, 0x28, W_TEXT_ONLY, "[COMMON CMD] WRITE DEVICE TX POWER"},
    {0x803B, 0x0702, 0x28, W_TEXT_ONLY, "[COMMON CMD] WRITE CHANNEL MAX TX POWER"},
    {0x803C, 0x0703, 0x28, W_TEXT_ONLY, "[COMMON CMD] WRITE MAX TX POWER 26"},
    {0x803D, 0x0704, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE DEVICE CCA"},
    {0x803E, 0x0705, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE RESET TIME"},
    {0x803F, 0x0740, 0x10, W_TEXT_ONLY, "[COMMON CMD] WRITE APS ACK"},
    {0x8040, 0x0741, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE APS RETRANSMIT"},
    {0x8041, 0x0780, 0x10, W_TEXT_ONLY, "[COMMON CMD] WRITE ENABLE NWK RETRANSMIT"},
    {0x8042, 0x0781, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE NWK RETRANSMIT"},
    {0x8043, 0x0782, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE ROUTER AGING COUNT"},
    {0x8044, 0x0783, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE FAIL COUNT REPORT"},
    {0x8045, 0x07C0, 0x20, W_TEXT_ONLY, "[COMMON CMD] WRITE MAC RETRANSMIT"},
    {0x8053, 0x00DD, 0x21, W_NUMBER_TEXT, "[COMMON CMD] WRITE DEVICE DIAGNOSTIC TIME"},
    {0x8054, 0x00DE, 0x21, W_NUMBER_TEXT, "[COMMON CMD] WRITE DEVICE ROUTERINFO TIME"},
};

// Models below key 300 that take the heartbeat period in the private cluster; keys from 300 up do
// so without being listed.
static const uint32_t s_au32HeartbeatPrivate[] = {90, 176, 177, 178};
// Models that take the polling time in private attribute 0x0004; the others get it in the Basic
// cluster.
static const uint32_t s_au32PollingPrivate[] = {177, 223, 224, 225, 359, 360, 361, 362, 394, 404, 414, 415,
                                                416, 427, 429, 430, 433, 434, 1019, 1024, 1025, 1026};
// Models that blink a relay instead of receiving an Identify command. Each key here must also
// stand in one of the two endpoint lists below or be 15 or 18, which blink_step treats apart; a
// key found in neither place ends the blink with nothing sent.
static const uint32_t s_au32BlinkKeys[] = {7,  9,  11, 15, 17, 18, 20, 21, 25,  30,  37,  41,  43,  44,
                                           50, 63, 64, 65, 167, 168, 169, 170};
// Blink keys whose relay is switched on endpoint 2.
static const uint32_t s_au32BlinkEp2[] = {7, 9, 43, 44, 167, 168};
// Blink keys whose relay is switched on endpoint 1.
static const uint32_t s_au32BlinkEp1[] = {11, 17, 20, 21, 25, 30, 37, 41, 50, 63, 64, 65, 169, 170};

// Works on real arrays only; on a pointer it would divide the pointer's size by the element's.
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Sends a value already encoded as the bytes of u8Type. The tag goes into the request word:
// property writes pass their property id, the blink passes 0.
static void common_write_attr(const ZDEV_tsDevObject *o, uint16_t u16Cluster, uint16_t u16Attribute, uint16_t u16Manu,
                       uint8_t u8Type, const uint8_t *pu8Value, size_t len, uint32_t u32PacketId,
                       uint16_t u16Tag)
{
    ZCL_tsRequestInfo req;
    memset(&req, 0, sizeof req);
    req.u32PacketId = u32PacketId;
    req.u16RequestWord = u16Tag;
    ZclGeneralCmd_iWriteAttributeCmd(common_short_addr(o), u16Cluster, u16Attribute, 1, u16Manu, u8Type, pu8Value, len,
                                     &req);
}

// The value little-endian in the type's width (1, 2 or 4 bytes).
static size_t put_uint(uint8_t *pu8Out, uint8_t u8Type, uint32_t v)
{
    // Types 0x21 and 0x29 take two bytes, 0x23 and 0x2B four, the rest one. Higher bits are
    // dropped: 300 (0x012C) becomes 2C 01 as type 0x21, but just 2C as type 0x20. The caller's
    // buffer must hold four bytes.
    size_t n = (u8Type == 0x21 || u8Type == 0x29) ? 2 : (u8Type == 0x23 || u8Type == 0x2B) ? 4 : 1;
    for (size_t i = 0; i < n; i++) pu8Out[i] = (uint8_t)(v >> (8 * i));
    return n;
}

// Identify blink: the relay changes state for one second and goes back.
typedef struct {
    // 0 on the first run, which switches the relay; the run after that switches it back.
    uint8_t u8BlinkStep;
    // What the first run sent, 1 for On and 0 for Off, so that the second run can send the
    // opposite.
    uint8_t u8TurnedOn;
    uint16_t u16TimerId;
    uint64_t u64Mac;  // the device is looked up again at each step: it may have left meanwhile
} tsBlink;

// Timer callback that owns the tsBlink block passed in uArg. Each path out either frees the block
// or hands it to a new timer for the second run; a new exit must do one of the two, and must not
// touch the block after freeing it.
static void blink_step(uint16_t, uintptr_t uArg)
{
    tsBlink *b = (tsBlink *)uArg;
    // n is the number of this run; the stored counter is already advanced for the next.
    uint8_t n = b->u8BlinkStep++;
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByMac(b->u64Mac);
    const ZDEV_tsDevObject *o = dev ? dev->psDevObject : nullptr;
    // A device that has left gets a key that is in no list, so the endpoint becomes 0 and the
    // block is freed below.
    uint32_t key = o ? o->u32ModelKey : 0xFFFFFFFFu;
    // These two models get a single 32-bit write instead of two relay commands, so there is no
    // second run and the block is freed at once.
    if (o != nullptr && (key == 15 || key == 18)) {
        uint8_t v[4] = {0x00, 0x00, 0x01, 0x03};  // 0x03010000 little-endian
        // The maker's manufacturer code of the deployment settings.
        common_write_attr(o, 0x0500, 0xFFF1, ZCFG_psGetSettings()->u16ManufacturerCode, 0x23, v, sizeof v, 0, 0);
        free(b);
        return;
    }
    // Picks the relay's endpoint: key 43 gives 2, key 20 gives 1, and a key in neither list gives
    // 0, which ends the blink.
    uint8_t ep = common_in_list(key, s_au32BlinkEp2, COUNT(s_au32BlinkEp2)) ? 2
                 : common_in_list(key, s_au32BlinkEp1, COUNT(s_au32BlinkEp1)) ? 1
                                                                       : 0;
    if (o == nullptr || ep == 0) {
        free(b);
        return;
    }
    ZCL_tsAddress a = common_short_addr(o);
    if (n == 0) {
        // The current relay state comes from the stored attribute list, not from a fresh read.
        // With no stored state it is unknown which way to switch, so nothing is sent.
        ZCL_tsDevAttribute *onoff = ZDEV_psDevAttributeFind(dev->psAttributeList, 0x0006, 0x0000, ep);
        if (onoff == nullptr) {
            free(b);
            return;
        }
        // A relay that is on goes Off now and On a second later; one that is off goes the other
        // way round.
        if (onoff->uValue.u32Value != 0) {
            ZclOnOff_vSendOffCmd(a, ep, nullptr);
            b->u8TurnedOn = 0;
        } else {
            ZclOnOff_vSendOnCmd(a, ep, nullptr);
            b->u8TurnedOn = 1;
        }
        // A timer id of 0 means no timer was made: no later run would free the block, so it is
        // freed here.
        b->u16TimerId = ZTIMER_vCreat(1000, 1, 0, blink_step, (uintptr_t)b);
        if (b->u16TimerId == 0) free(b);
        return;
    }
    // Decided from the remembered command and not from the attribute list, whose entry may by now
    // show the state the first command caused.
    if (b->u8TurnedOn) {
        ZclOnOff_vSendOffCmd(a, ep, nullptr);
    } else {
        ZclOnOff_vSendOnCmd(a, ep, nullptr);
    }
    free(b);
}

// Starts the blink from a timer with delay 0, so the first switch happens in the timer callback
// and not inside this call. The block passes to the timer; it is freed here only when no timer was
// made.
void ZSDEV_vDevIdentifyBlinkStart(ZDEV_tsDevListItem *psDev)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr) return;
    tsBlink *b = (tsBlink *)calloc(1, sizeof *b);
    if (b == nullptr) return;
    b->u64Mac = psDev->psDevObject->u64MacAddr;
    b->u16TimerId = ZTIMER_vCreat(0, 1, 0, blink_step, (uintptr_t)b);
    if (b->u16TimerId == 0) free(b);
}

// Accepts only a value of class double. On false *pu32 is left untouched, so the caller's starting
// value stays.
static bool item_number(const ZAPI_tsPropertyItem *pi, uint32_t *pu32)
{
    if (pi->u8ValueClass != ZAPI_VALUE_DOUBLE) return false;
    *pu32 = ZSDEV_u32Uint(pi->uValue.dValue);
    return true;
}

// Parses decimal text with strtoul, which stops at the first character that is not a digit and
// gives 0 when there are none; the function still returns true then. A minus sign wraps: "-5"
// becomes 0xFFFFFFFB, and cut to 8 bits 0xFB, which is -5 as a signed byte.
static bool item_text_number(const ZAPI_tsPropertyItem *pi, uint32_t *pu32)
{
    if (pi->u8ValueClass != ZAPI_VALUE_TEXT || pi->uValue.pcText == nullptr) return false;
    *pu32 = (uint32_t)strtoul(pi->uValue.pcText, nullptr, 10);
    return true;
}

// The caller must have checked that the value is a JSON object. The outcome is not returned: the
// write is answered the same way whether the upgrade started, its link failed or no hook was set.
static void upgrade(ZDEV_tsDevListItem *psDev, const ZAPI_tsPropertyItem *pi)
{
    const cJSON *v = pi->uValue.psJson;
    const cJSON *file = cJSON_GetObjectItemCaseSensitive(v, "file_name");
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(v, "version");
    // A missing or non-text member becomes an empty string, so the log and the hooks below always
    // get a valid pointer.
    const char *f = cJSON_IsString(file) ? file->valuestring : "";
    const char *s = cJSON_IsString(ver) ? ver->valuestring : "";
    ZLOG_INFO("[OTA] FILE:%s VERSION:%s PLATFORM:%s", f, s, ZCDEV_psLink()->bHostProcess ? "SiliconLab" : "NXP");
    // The Silicon Labs host reads the image through its link in "ota-files"; a link that cannot be
    // made ends the request (status 15 went north). Without the directory no link is tried and the
    // upgrade goes ahead.
    if (ZCDEV_psLink()->bHostProcess && ZdevOta_eHostImageLink(psDev, f) == ZDEVOTA_LINK_FAILED) {
        return;
    }
    // The coordinator and the other devices have separate hooks. A coordinator without its hook
    // falls to the warning below and is not passed to the sub-device hook.
    if (psDev->psDevObject->u64MacAddr == ZCDEV_u64GetCoordinatorMac()) {
        if (s_sHooks.pfnCoordinatorUpgrade != nullptr) {
            s_sHooks.pfnCoordinatorUpgrade(s, f);
            return;
        }
    } else if (s_sHooks.pfnSubDeviceUpgrade != nullptr) {
        s_sHooks.pfnSubDeviceUpgrade(psDev, s, f);
        return;
    }
    ZLOG_WARN("[OTA] no upgrade service: %s not started", f);
}

// A write the table of plain rows describes: the value as the row's type, to the row's attribute.
// False when no row has the property.
static bool table_write(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *psItem, uint32_t v, bool bNumber, uint8_t *pu8RspType,
                        const void **ppvRspValue)
{
    uint16_t id = psItem->u16DevPropertyId;
    uint32_t pkt = psItem->u32PacketId;
    uint16_t manu = o->u16ManufacturerCode;
    // Points into the caller's item, as do the text pointers stored below, so the answer must be
    // built while that item still exists.
    const void *dbl = bNumber ? (const void *)&psItem->uValue.dValue : nullptr;
    uint8_t &rspType = *pu8RspType;
    const void *&rspValue = *ppvRspValue;
    size_t i = 0;
    while (i < COUNT(s_asWrites) && s_asWrites[i].u16Id != id) i++;
    // No row has this id: both outputs are untouched and the caller rejects the property.
    if (i == COUNT(s_asWrites)) return false;
    const auto &r = s_asWrites[i];
    ZLOG_PRINT_AS("ZSDEV_iDevCommonPropertyWrite", ZLOG_LEVEL_INFO, "%s", r.pcLog);
    uint16_t cluster = PRIVATE_CLUSTER, attr = r.u16Attribute;
    // Where the heartbeat period goes depends on the model: key 90 is listed and key 350 is above
    // 299, so both use private attribute 0x00F6; key 100 uses Basic attribute 0xFF03 from the row.
    // The unknown key is kept out of the 300-and-up range.
    if (id == 0x8020 && !(common_in_list(o->u32ModelKey, s_au32HeartbeatPrivate, COUNT(s_au32HeartbeatPrivate)) ||
                          (o->u32ModelKey >= 300 && o->u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN))) {
        cluster = BASIC_CLUSTER;
    } else if (id == 0x8020) {
        attr = 0x00F6;
    }
    // Listed models use private attribute 0x0004; the others keep the row's attribute 0xFF08 but
    // in the Basic cluster.
    if (id == 0x802F) {
        if (common_in_list(o->u32ModelKey, s_au32PollingPrivate, COUNT(s_au32PollingPrivate))) {
            attr = 0x0004;
        } else {
            cluster = BASIC_CLUSTER;
        }
    }
    // Stays false when the value's class does not suit the row. Nothing is sent to the device
    // then, yet the property counts as handled and is answered without a value.
    bool bSend = false;
    if (r.eValue == W_NUMBER) {
        bSend = bNumber;
        // The number is echoed as a double, except for 0x802C, which is sent but answered without
        // a value. rspValue is set from the rspType just assigned, so the order of the two
        // matters.
        rspType = bNumber && id != 0x802C ? 0x3A : 0, rspValue = rspType ? dbl : nullptr;
    } else if (r.eValue == W_TEXT_ONLY) {
        bSend = item_text_number(psItem, &v);
        // The device gets the low 8 bits while the answer repeats the text as it came: "300" is
        // written as 44 and answered as "300".
        if (bSend) v &= 0xFF, rspType = 0x41, rspValue = psItem->uValue.pcText;
    } else {
        // The text is parsed only if the value is not already a number, so a number's v is kept.
        // The answer then echoes the form that came in, double or text.
        bSend = bNumber || item_text_number(psItem, &v);
        if (bNumber) {
            rspType = 0x3A, rspValue = dbl;
        } else if (bSend) {
            rspType = 0x42, rspValue = psItem->uValue.pcText;
        }
    }
    if (bSend) {
        uint8_t buf[4];
        size_t n = put_uint(buf, r.u8Type, v);
        common_write_attr(o, cluster, attr, manu, r.u8Type, buf, n, pkt, id);
    }
    // True says that a row was found, not that a command was sent.
    return true;
}

// The answer to a write: offline when the device is, or when the coordinator line refused the command.
static void common_write_answer(ZDEV_tsDevObject *o, const ZAPI_tsPropertyItem *psItem, uint16_t id, uint8_t rspType,
                         const void *rspValue, uint32_t u32Refused)
{
    // Runs after the command was issued. It does not hold anything back, it only chooses the code
    // that goes north with the echoed value.
    ZAPI_tsPropertyItem *rsp = nullptr;
    if (ZAPI_iPropertyItemCreat(&rsp, rspType, 0, 0, 0, id, rspValue) != 0) return;
    rsp->sResource = psItem->sResource;
    int code = 0;
    // Tested first, so for an offline device the log names that reason even if the line also
    // refused the command.
    if (ZDEV_bIsOffline(o)) {
        ZLOG_PRINT_AS("ZSDEV_iDevCommonPropertyWrite", ZLOG_LEVEL_WARN, "[COMMON CMD] DEVICE IS OFFLINE:%llx",
                      (unsigned long long)o->u64MacAddr);
        code = BACNET_ERR_OFFLINE;
    } else if (ZNXP_u32RefusedCount() != u32Refused) {
        ZLOG_PRINT_AS("ZSDEV_iDevCommonPropertyWrite", ZLOG_LEVEL_WARN,
                      "[COMMON CMD] COORDINATOR LINE REFUSED THE COMMAND:%llx", (unsigned long long)o->u64MacAddr);
        // A refused command is reported with the same code as an offline device; only the log
        // tells the two apart.
        code = BACNET_ERR_OFFLINE;
    }
    ZAPI_iWriteResponse(o, rsp, code);
    ZAPI_vPropertyItemFree(rsp);
}

// Each branch sends its command or calls its hook, then sets the type and value to echo; one
// shared answer follows. An unknown id returns -1 with no answer. A handled one returns 0 even if
// the answer carries the offline code, so the return value does not tell whether the device was
// reached.
int ZSDEV_iDevCommonPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem)
{
    if (psDev == nullptr || psDev->psDevObject == nullptr || psItem == nullptr) {
        ZLOG_WARN("DEVOBJECT IS NULL!");
        return -1;
    }
    ZDEV_tsDevObject *o = psDev->psDevObject;
    // As on the read side, an item addressed by cluster and attribute gets its property id here,
    // before the id is copied below, and keeps it afterwards.
    if (psItem->u16Cluster == PRIVATE_CLUSTER && psItem->u16Attribute == 0x0008) psItem->u16DevPropertyId = 0x8015;
    if (psItem->u16Cluster == PRIVATE_CLUSTER && psItem->u16Attribute == 0x00FF) psItem->u16DevPropertyId = 0x8016;
    uint16_t id = psItem->u16DevPropertyId;
    uint32_t pkt = psItem->u32PacketId;
    uint16_t manu = o->u16ManufacturerCode;
    // Response: type and value by row (type 0: no value).
    uint8_t rspType = 0;
    const void *rspValue = nullptr;
    // Declared at function level because rspValue may point to it until the answer is built.
    uint8_t byte = 0;
    // Stays 0 when the value is not a number; the identify and 0x8024 branches then go on with 0.
    uint32_t v = 0;
    bool bNumber = item_number(psItem, &v);
    // Must be taken before any command goes out: the answer compares it with the later count to
    // see whether the line refused something in between.
    uint32_t u32Refused = ZNXP_u32RefusedCount();
    const void *dbl = bNumber ? (const void *)&psItem->uValue.dValue : nullptr;

    if (id == 0x8015 || id == 0x8016) {
        // The random code is written but never logged or echoed.
        ZLOG_INFO("[COMMON CMD] WRITE RANDOM CODE OF THE %s", id == 0x8015 ? "CLOUD PLATFORM" : "MAKER");
        // An octet string of type 0x41: the first byte is the length 16, followed by 16 data
        // bytes.
        uint8_t code[17] = {16};
        if (psItem->u8ValueClass == ZAPI_VALUE_TEXT && psItem->uValue.pcText != nullptr) {
            uint8_t bytes[64] = {0};
            int n = UTLT_iHexStringToArray(psItem->uValue.pcText, bytes, 2 * (int)sizeof bytes);
            // The count is held between 0 and 16 so that the copy cannot run past code: 20 decoded
            // bytes are cut to 16, 4 leave the last 12 bytes at zero, and a negative result copies
            // nothing.
            memcpy(code + 1, bytes, n > 16 ? 16 : (n < 0 ? 0 : (size_t)n));
        }
        common_write_attr(o, PRIVATE_CLUSTER, id == 0x8015 ? 0x0008 : 0x00FF, manu, 0x41, code, sizeof code, pkt, id);
    } else if (id == 0x801A) {
        ZLOG_INFO("[COMMON CMD] WRITE COMMON PROPERTY IDENTIFY");
        // Listed models show themselves by blinking the relay, and the value is not used for that;
        // the others get an Identify command with the value, cut to 16 bits, as its time.
        if (common_in_list(o->u32ModelKey, s_au32BlinkKeys, COUNT(s_au32BlinkKeys))) {
            ZSDEV_vDevIdentifyBlinkStart(psDev);
        } else {
            ZclIdentify_vSendIdentifyCmd(common_short_addr(o), 1, (uint16_t)v);
        }
        rspType = bNumber ? 0x3A : 0, rspValue = dbl;
    } else if (id == 0x801C) {
        ZLOG_INFO("[COMMON CMD] DEVICE UPGRADE");
        // Any other value class starts nothing and is answered without a value.
        if (psItem->u8ValueClass == ZAPI_VALUE_JSON && cJSON_IsObject(psItem->uValue.psJson)) {
            upgrade(psDev, psItem);
            rspType = ZAPI_DATA_TYPE_JSON, rspValue = psItem->uValue.psJson;
        }
    } else if (id == 0x8021) {
        ZLOG_INFO("[COMMON CMD] WRITE NXP AUTO TEST DATA");
        if (psItem->u8ValueClass == ZAPI_VALUE_TEXT && psItem->uValue.pcText != nullptr) {
            // The hook's result is not used; the text is echoed even when no hook is set.
            if (s_sHooks.pfnAutoTest != nullptr) s_sHooks.pfnAutoTest(psItem->uValue.pcText);
            rspType = 0x42, rspValue = psItem->uValue.pcText;
        }
    } else if (id == 0x8023) {
        ZLOG_INFO("[COMMON CMD] WRITE DEVICE RESET");
        // Only the number 1 triggers the reset; other numbers are just echoed. The hook is called
        // whichever device the item was addressed to.
        if (bNumber && v == 1 && s_sHooks.pfnCoordinatorReset != nullptr) s_sHooks.pfnCoordinatorReset();
        rspType = bNumber ? 0x3A : 0, rspValue = dbl;
    } else if (id == 0x8024) {
        ZLOG_INFO("[COMMON CMD] WRITE DEVICE DEGRADATION");
        byte = (uint8_t)v;
        const ZLINK_tsOps *psLink = ZCDEV_psLink();
        // The two tests are independent: the policy hook serves a link with a host process, the
        // attribute write a link whose platform is not 0, and one link may call for both or
        // neither.
        if (psLink->bHostProcess && s_sHooks.pfnOtaPolicy != nullptr) s_sHooks.pfnOtaPolicy(byte);
        if (psLink->u8Platform != 0) common_write_attr(o, PRIVATE_CLUSTER, 0x00FA, manu, 0x10, &byte, 1, pkt, id);
        // The answer carries the value cut to 8 bits, not the number that came in.
        rspType = 0x20, rspValue = &byte;
    } else if (!table_write(o, psItem, v, bNumber, &rspType, &rspValue)) {
        return -1;
    }
    common_write_answer(o, psItem, id, rspType, rspValue, u32Refused);
    return 0;
}

// ---------------------------------------------------------------- report acknowledgement

static int report_ack(ZDEV_tsDevObject *o, ZAPI_tsPropertyItem *psItem, uint32_t u32Code,
                      const ZSDEV_tsAckDescriptor *psAck, int iSeq)
{
    if (o == nullptr || psItem == nullptr) {
        ZLOG_WARN("[SUBSET] DEVICE OR PROPERTY VALUE IS NULL");
        return -1;
    }
    // Without a descriptor there is nothing to build a filter key from, so the acknowledgement
    // goes north unfiltered.
    if (psAck != nullptr) {
        ZCL_tsZclHeader h;
        memset(&h, 0, sizeof h);
        h.sAddress.u32Mode = ZCL_ADDR_MODE_SHORT;
        h.sAddress.u64Value = o->u16ShortId;
        // A negative iSeq means that the caller has no sequence number of its own, and the one
        // stored in the device object is used.
        h.u8Seq = (uint8_t)(iSeq >= 0 ? iSeq : o->u8Zseq);
        h.u8SrcEndpoint = psAck->sRow.u8EndPoint;
        h.u16ClusterId = psAck->sRow.u16Cluster;
        // The filter is given the address, endpoint, cluster, attribute, kind and sequence number.
        // When it reports a repeat, nothing goes north and the result is -1, the same as for a
        // null argument.
        if (!ZWLH_vReportWirelessPacketUnique(&h, psAck->sRow.u16Attribute, ACK_CONSTANT, psAck->u8AckKind, h.u8Seq)) {
            ZLOG_INFO("[SUBSET] REPEAD ACK! SHORTID:%04x SEQ:%02x", o->u16ShortId, h.u8Seq);
            return -1;
        }
    }
    return BACNET_iReportAck(o, psItem, u32Code);
}

// For a single acknowledgement: -1 selects the device's stored sequence number for the repeat
// filter.
int ZSDEV_iSubDevReportAck(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem, uint32_t u32Code,
                           const ZSDEV_tsAckDescriptor *psAck)
{
    return report_ack(psDevObject, psItem, u32Code, psAck, -1);
}

// Takes the sequence number from the caller, so the filter does not depend on what the device
// object holds by now. Being unsigned it can never be mistaken for the -1 above.
int ZSDEV_iSubDevMultiReportAck(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem, uint32_t u32Code,
                                const ZSDEV_tsAckDescriptor *psAck, uint8_t u8Seq)
{
    return report_ack(psDevObject, psItem, u32Code, psAck, u8Seq);
}

// Sources may be compiled in batches: this file's macros end here.
#undef PRIVATE_CLUSTER
#undef BASIC_CLUSTER
#undef ACK_CONSTANT
#undef COUNT
