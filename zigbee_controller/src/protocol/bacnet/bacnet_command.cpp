// Northbound command handling: resource reads and writes become property items routed by
// property id, ioctl commands go to the coordinator's ioctl handler, actions to their operations.
// Rejected commands are answered here; every other answer comes later from the device side.
#include <stdio.h>
#include <string.h>

#include "devices/device.h"
#include "protocol/bacnet/bacnet_action.h"
#include "protocol/bacnet/bacnet_match.h"
#include "protocol/bacnet/bacnet_record.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/bacnet_spec_hooks.h"
#include "protocol/bacnet/zapi.h"
#include "zlog.h"

// Turns parsed JSON commands into property items: the device is found by its id text, each
// resource name is translated to a property id through the model's match list, and the item goes
// to the read or write routing. Entries are handled in order, and an unknown resource ends the
// command with an error answer after the entries before it have gone out. Commands without a
// params array go to the spec hooks and ioctl commands to a replaceable handler, both empty until
// set. Items borrow pointers from the message, so it must outlive them.
#define DID_KEY_MAX 63
// A write to this property removes the device named in the value, or every device when the value
// starts with "cleanall".
#define REMOVE_DEVICE_PROPERTY 0x6006

static ZAPI_tpfnPropertyHandler s_pfnIoControl;
static BACNET_tsSpecHooks s_sSpecHooks;

// The table is copied whole, so slots left null in the new one clear hooks set earlier.
void BACNET_vSetSpecHooks(const BACNET_tsSpecHooks *psHooks)
{
    if (psHooks == nullptr) {
        memset(&s_sSpecHooks, 0, sizeof s_sSpecHooks);
    } else {
        s_sSpecHooks = *psHooks;
    }
}

const BACNET_tsSpecHooks *BACNET_psGetSpecHooks(void) { return &s_sSpecHooks; }

void ZAPI_vSetIOControlHandler(ZAPI_tpfnPropertyHandler pfnHandler) { s_pfnIoControl = pfnHandler; }

// Returns -1 for a missing coordinator or item. Without a handler the item is dropped and 0
// returned, so a result of 0 does not prove that something acted on it. The item stays the
// caller's to free.
int ZAPI_iIOControl(ZDEV_tsDevListItem *psCoordinator, ZAPI_tsPropertyItem *psItem)
{
    if (psCoordinator == nullptr || psItem == nullptr) return -1;
    if (s_pfnIoControl == nullptr) {
        ZLOG_INFO("no ioctl handler for property 0x%04x, dropped", psItem->u16DevPropertyId);
        return 0;
    }
    return s_pfnIoControl(psCoordinator, psItem);
}

// Only the text before the first underscore counts, up to 63 characters: "velk.12_3" looks up
// "velk.12". A device without a device object is treated as not found, so callers can use
// psDevObject unchecked.
ZDEV_tsDevListItem *BACNET_psDeviceFindByCommandDid(const char *pcDid)
{
    if (pcDid == nullptr) return nullptr;
    char key[DID_KEY_MAX + 1];
    size_t n = 0;
    while (pcDid[n] != '\0' && pcDid[n] != '_' && n < DID_KEY_MAX) n++;
    memcpy(key, pcDid, n);
    key[n] = '\0';
    ZDEV_tsDevListItem *ps = ZDEV_psDeviceListFindByDid(key);
    if (ps == nullptr || ps->psDevObject == nullptr) return nullptr;
    // The registry also accepts a device whose id is only the beginning of the text: a command
    // for "velk.12" must never reach "velk.1".
    char own[ZDEV_DID_SIZE + 1];
    // The id is copied by its fixed field size and terminated here, so the comparison does not
    // depend on a terminator inside the field.
    memcpy(own, ps->psDevObject->au8DevDid, ZDEV_DID_SIZE);
    own[ZDEV_DID_SIZE] = '\0';
    return BACNET_bDidSame(own, key) ? ps : nullptr;
}

// An empty item of the property, filled from one command entry. NULL when memory runs out.
static ZAPI_tsPropertyItem *item_from_entry(uint16_t u16PropertyId, uint8_t t, uint8_t o, uint16_t r,
                                            uint32_t u32PacketId, const char *pcDid, const cJSON *psValue)
{
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, 0, 0, 0, 0, u16PropertyId, nullptr) != 0 || item == nullptr) return nullptr;
    item->sResource.u8BacnetObjectType = t;
    item->sResource.u8BacnetObjectId = o;
    item->sResource.u16BacnetPropertyId = r;
    item->u32PacketId = u32PacketId;
    // An id longer than the field is left out altogether, not cut, so the item never carries a
    // shortened id.
    if (pcDid != nullptr && strlen(pcDid) <= ZAPI_DID_SIZE) {
        memcpy(item->sResource.au8DevDid, pcDid, strlen(pcDid));
    }
    // The value class tells the receiver which member of uValue is valid, so the two are set
    // together. A missing value, a boolean or a JSON null matches no branch and leaves the item as
    // it was created.
    if (cJSON_IsNumber(psValue)) {
        item->u8ValueClass = ZAPI_VALUE_DOUBLE;
        item->uValue.dValue = psValue->valuedouble;
    } else if (cJSON_IsString(psValue) && psValue->valuestring != nullptr) {
        item->u8ValueClass = ZAPI_VALUE_TEXT;
        // Borrowed from the message, as is the JSON pointer below. The handlers free the item
        // before they return, while the message still exists.
        item->uValue.pcText = psValue->valuestring;
    } else if (cJSON_IsArray(psValue) || cJSON_IsObject(psValue)) {
        item->u8ValueClass = ZAPI_VALUE_JSON;
        item->uValue.psJson = (cJSON *)psValue;
    }
    return item;
}

// The command's id as an unsigned 32-bit number (0 when missing or out of range).
uint32_t BACNET_u32CommandId(const cJSON *psMsg)
{
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(psMsg, "id");
    // The range is tested before the cast, because converting an out-of-range double is undefined.
    // valuedouble is used since cJSON caps valueint at the int maximum: 3000000000 would come out
    // as 2147483647.
    if (!cJSON_IsNumber(id) || id->valuedouble < 0 || id->valuedouble > 4294967295.0) return 0;
    return (uint32_t)id->valuedouble;
}

// Reads the resources in params one by one. An entry without a res_name is skipped, whereas the
// write handler gives up on the whole command.
int BACNET_iMqttTopicReadHandle(const cJSON *psMsg)
{
    const cJSON *didItem = cJSON_GetObjectItemCaseSensitive(psMsg, "did");
    const char *did = cJSON_IsString(didItem) ? didItem->valuestring : nullptr;
    uint32_t id = BACNET_u32CommandId(psMsg);
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(psMsg, "params");
    if (!cJSON_IsArray(params)) {
        if (s_sSpecHooks.pfnSpecRead != nullptr) {
            s_sSpecHooks.pfnSpecRead(did, id, psMsg);
        } else {
            ZLOG_INFO("[BACNET] read without params (spec read) id:%u, not served", id);
        }
        return 0;
    }
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(did);
    if (dev == nullptr) {
        BACNET_vReadResponseError(did, id, params, BACNET_ERR_NO_DEVICE);
        return 0;
    }
    if (ZNXP_bLineDown()) {
        ZLOG_WARN("[BACNET] COORDINATOR LINE DOWN, READ REFUSED PACKETID:%u", id);
        BACNET_vReadResponseError(did, id, params, BACNET_ERR_OFFLINE);
        return 0;
    }
    // There is no return here: an offline device is answered at once, and its entries are still
    // recorded and passed on for reading.
    if (ZDEV_bIsOffline(dev->psDevObject)) BACNET_vReadResponseError(did, id, params, BACNET_ERR_OFFLINE);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, params)
    {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "res_name");
        if (!cJSON_IsString(name) || name->valuestring == nullptr) continue;
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "value");
        uint8_t t = 0, o = 0;
        uint16_t r = 0;
        BACNET_vStrResourceIdParse(name->valuestring, &t, &o, &r);
        BACNET_tsMatchRow row;
        if (BACNET_iMatchListFindByBacnet(dev->psDevObject->u32ModelKey, t, o, r, &row) != 0) {
            // The error answer gets the complete params array, not just the entry that failed.
            BACNET_vReadResponseError(did, id, params, BACNET_ERR_NOT_EXIST);
            return 0;
        }
        // Recorded before the read is issued, so the record is already there when an answer
        // arrives.
        BACNET_iPacketRecordAdd(id, did, "read", t, o, r, row.u16DevPropertyId);
        ZAPI_tsPropertyItem *item = item_from_entry(row.u16DevPropertyId, t, o, r, id, did, value);
        if (item == nullptr) {
            BACNET_vReadResponseError(did, id, params, BACNET_ERR_INTERNAL);
            return 0;
        }
        // The count is taken before the read and compared after it: 5 before and 6 after means
        // this read was refused. Testing for a difference, not for a larger number, also holds if
        // the counter wraps.
        uint32_t u32Refused = ZNXP_u32RefusedCount();
        ZAPI_iPropertyRead(dev, item);
        ZAPI_vPropertyItemFree(item);
        if (ZNXP_u32RefusedCount() != u32Refused) {
            // The send queue is full: the rest would be refused too. Entries before were sent.
            BACNET_vReadResponseError(did, id, params, BACNET_ERR_OFFLINE);
            return 0;
        }
    }
    return 0;
}

// What other modules keep for a device that a gateway write removes (or for every device).
static void forget_removed(bool bAll, const char *pcDid)
{
    if (!bAll) {
        ZDEV_tsDevListItem *dev = pcDid != nullptr ? BACNET_psDeviceFindByCommandDid(pcDid) : nullptr;
        if (dev != nullptr) BACNET_vDeviceGone(dev->psDevObject);
        return;
    }
    // The step to p->next comes after the call, so BACNET_vDeviceGone must leave the list node
    // itself in place.
    for (ZDEV_tsDevListItem *p = ZDEV_psGetDeviceListHead(); p != nullptr; p = p->next) BACNET_vDeviceGone(p->psDevObject);
}

int BACNET_iMqttTopicWriteHandle(const cJSON *psMsg)
{
    const cJSON *cmdItem = cJSON_GetObjectItemCaseSensitive(psMsg, "cmd");
    // Used for the log and the packet records only; a command without a cmd text is recorded as
    // "write".
    const char *cmd = cJSON_IsString(cmdItem) ? cmdItem->valuestring : "write";
    const cJSON *didItem = cJSON_GetObjectItemCaseSensitive(psMsg, "did");
    const char *did = cJSON_IsString(didItem) ? didItem->valuestring : nullptr;
    uint32_t id = BACNET_u32CommandId(psMsg);
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(psMsg, "params");
    if (!cJSON_IsArray(params)) {
        if (s_sSpecHooks.pfnSpecWrite != nullptr) {
            s_sSpecHooks.pfnSpecWrite(did, id, psMsg);
        } else {
            ZLOG_INFO("[BACNET] write without params (spec write) id:%u, not served", id);
        }
        return 0;
    }
    ZLOG_INFO("[BACNET] WRITE CMD:%s DID:%s PACKETID:%u", cmd, did ? did : "", id);
    ZDEV_tsDevListItem *dev = BACNET_psDeviceFindByCommandDid(did);
    if (dev == nullptr) {
        ZLOG_WARN("[BACNET] DEVICE NOT FOND:%s", did ? did : "");
        BACNET_vWriteResponseError(did, id, params, BACNET_ERR_NO_DEVICE);
        return 0;
    }
    // One record for the whole command, made before any entry is handled; the packet records in
    // the loop are per entry.
    BACNET_vWriteRecordAdd(id, did, params);
    const cJSON *entry = nullptr;
    cJSON_ArrayForEach(entry, params)
    {
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(entry, "res_name");
        const cJSON *value = cJSON_GetObjectItemCaseSensitive(entry, "value");
        const char *res = cJSON_IsString(name) ? name->valuestring : nullptr;
        // Runs before the entry is checked, so did and res may be null here; the function ignores
        // such calls.
        BACNET_vGroupIgnore(did, res);
        if (value == nullptr || res == nullptr) {
            ZLOG_WARN("[BACNET] JSON ERROR");
            BACNET_vWriteResponseError(did, id, params, BACNET_ERR_PARAM);
            return 0;
        }
        uint8_t t = 0, o = 0;
        uint16_t r = 0;
        BACNET_vStrResourceIdParse(res, &t, &o, &r);
        BACNET_tsMatchRow row;
        if (BACNET_iMatchListFindByBacnet(dev->psDevObject->u32ModelKey, t, o, r, &row) != 0) {
            ZLOG_WARN("PROPERTY OR ACTION NOT FOND!");
            BACNET_vWriteResponseError(did, id, params, BACNET_ERR_NOT_EXIST);
            return 0;
        }
        BACNET_iPacketRecordAdd(id, did, cmd, t, o, r, row.u16DevPropertyId);
        uint16_t pid = row.u16DevPropertyId;
        if (pid == REMOVE_DEVICE_PROPERTY) {
            // The removed device's (or every device's) colour values go before the device does.
            bool bAll = cJSON_IsString(value) && strncmp(value->valuestring, "cleanall", 8) == 0;
            forget_removed(bAll, cJSON_IsString(value) ? value->valuestring : nullptr);
            // Changes only the item's property id. The packet record added above keeps the id from
            // the match list.
            if (bAll) pid = ZAPI_PPTID_REMOVE_ALL;
        }
        ZAPI_tsPropertyItem *item = item_from_entry(pid, t, o, r, id, did, value);
        if (item == nullptr) {
            ZLOG_WARN("PROPERTY CREATE FAILED!");
            BACNET_vWriteResponseError(did, id, params, BACNET_ERR_INTERNAL);
            return 0;
        }
        ZAPI_iPropertyWrite(dev, item);
        ZAPI_vPropertyItemFree(item);
    }
    return 0;
}

int BACNET_vMqttTopicIoctlSendHandle(const cJSON *psMsg)
{
    const cJSON *ver = cJSON_GetObjectItemCaseSensitive(psMsg, "ver");
    const cJSON *type = cJSON_GetObjectItemCaseSensitive(psMsg, "type");
    const cJSON *cmd = cJSON_GetObjectItemCaseSensitive(psMsg, "cmd");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(psMsg, "data");
    // A missing or non-numeric ver counts as version 1.
    int v = cJSON_IsNumber(ver) ? ver->valueint : 1;
    if (v != 1 || !cJSON_IsString(type) || !cJSON_IsString(cmd) || data == nullptr) {
        ZLOG_INFO("ioctl without version 1, type, cmd or data: dropped");
        return 0;
    }
    // Types are matched by prefix, so "rgb" and "rgbw" both pass; others are dropped without a log
    // line.
    if (strncmp(type->valuestring, "rgb", 3) != 0) return 0;
    // Also matched by prefix. A cmd that is neither gives property 0 and is still passed to the
    // ioctl handler, which has to deal with it.
    uint16_t pid = strncmp(cmd->valuestring, "control", 7) == 0  ? 0x7001
                   : strncmp(cmd->valuestring, "behave", 6) == 0 ? 0x7002
                                                                  : 0;
    ZAPI_tsPropertyItem *item = nullptr;
    if (ZAPI_iPropertyItemCreat(&item, 0, 0, 0, 0, pid, nullptr) != 0 || item == nullptr) return 0;
    item->u8ValueClass = ZAPI_VALUE_JSON;
    item->uValue.psJson = (cJSON *)data;
    item->u32PacketId = BACNET_u32CommandId(psMsg);
    ZAPI_iIOControl(ZDEV_psGetCoordinatorEntry(), item);
    ZAPI_vPropertyItemFree(item);
    return 0;
}

// All four handlers return 0 whatever happened, so failures show up only in error answers and the
// log, not in the return value.
void BACNET_vCommandHandlersInstall(void)
{
    BACNET_vSetCommandHandler(BACNET_CMD_READ, BACNET_iMqttTopicReadHandle);
    BACNET_vSetCommandHandler(BACNET_CMD_WRITE, BACNET_iMqttTopicWriteHandle);
    BACNET_vSetCommandHandler(BACNET_CMD_ACTION, BACNET_iMqttTopicActionHandle);
    BACNET_vSetCommandHandler(BACNET_CMD_IOCTL, BACNET_vMqttTopicIoctlSendHandle);
}

// Sources may be compiled in batches: this file's macros end here.
#undef DID_KEY_MAX
#undef REMOVE_DEVICE_PROPERTY
