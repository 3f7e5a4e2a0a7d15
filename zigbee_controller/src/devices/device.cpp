// Device registry.
#include "devices/device.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "devices/device_file.h"
#include "devices/device_handler.h"
#include "devices/device_status.h"
#include "file_store.h"
#include "storage.h"
#include "zcl/zcl.h"
#include "zconfig.h"
#include "zdo/zdo.h"
#include "zlog.h"

// Owns its entries, their objects and their attribute lists. ZDEV_vDeviceListAdd refuses an entry
// without an object, which is why the walks below read psDevObject unchecked.
static ZDEV_tsDevListItem *s_psDevListHead = NULL;
// Must equal the number of linked entries, because the join limit is tested against it and not
// against the list; whoever links or unlinks an entry has to adjust it.
static uint16_t s_u16DevNum = 0;
// Borrowed, never freed here, and not counted in s_u16DevNum.
static ZDEV_tsDevListItem *s_psCoordinator = NULL;

// ---------------------------------------------------------------------------------------------
// Coordinator entry

void ZDEV_vSetCoordinatorEntry(ZDEV_tsDevListItem *psEntry)
{
    s_psCoordinator = psEntry;
}

ZDEV_tsDevListItem *ZDEV_psGetCoordinatorEntry(void)
{
    return s_psCoordinator;
}

// False until an entry with an object has been set, so callers may ask before the coordinator is
// known.
static bool bIsCoordinatorMac(uint64_t u64Mac)
{
    return s_psCoordinator != NULL && s_psCoordinator->psDevObject != NULL &&
           s_psCoordinator->psDevObject->u64MacAddr == u64Mac;
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZDEV_tsDevListItem *ZDEV_psGetDeviceListHead(void)
{
    return s_psDevListHead;
}

uint16_t ZDEV_u16GetDeviceNum(void)
{
    return s_u16DevNum;
}

// Searches joined devices only. Callers that must not get the coordinator's entry back use this
// one instead of ZDEV_psDeviceListFindByMac.
static ZDEV_tsDevListItem *psListFindByMac(uint64_t u64Mac)
{
    for (ZDEV_tsDevListItem *ps = s_psDevListHead; ps != NULL; ps = ps->next) {
        if (ps->psDevObject->u64MacAddr == u64Mac) {
            return ps;
        }
    }
    return NULL;
}

// Also answers for the coordinator, so code that goes on to free or remove the result must first
// compare it with the coordinator's entry.
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByMac(uint64_t u64Mac)
{
    if (bIsCoordinatorMac(u64Mac)) {
        return s_psCoordinator;
    }
    return psListFindByMac(u64Mac);
}

// Looks at joined devices only; unlike the search by MAC, it does not consider the coordinator's
// entry.
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByShortId(uint16_t u16ShortId)
{
    for (ZDEV_tsDevListItem *ps = s_psDevListHead; ps != NULL; ps = ps->next) {
        if (ps->psDevObject->u16ShortId == u16ShortId) {
            return ps;
        }
    }
    return NULL;
}

// Group and broadcast modes name no single device and give NULL. In IEEE mode the result can be
// the coordinator's entry.
ZDEV_tsDevListItem *ZDEV_psDeviceListFindByAddr(ZCL_tsAddress sAddr)
{
    switch (sAddr.u32Mode) {
    case ZCL_ADDR_MODE_IEEE:
        return ZDEV_psDeviceListFindByMac(sAddr.u64Value);
    case ZCL_ADDR_MODE_SHORT:
        return ZDEV_psDeviceListFindByShortId((uint16_t)sAddr.u64Value);
    default:
        return NULL;
    }
}

// A did lookup matches a listed device exactly first; only when none does, the first device whose
// did is the beginning of the text (a caller may append to the did).
static ZDEV_tsDevListItem *psListFindByDid(const char *pcDid)
{
    for (ZDEV_tsDevListItem *ps = s_psDevListHead; ps != NULL; ps = ps->next) {
        // The terminator takes part in the comparison, so a stored "abc" does not match "abc-1"
        // here; that text is left to the prefix search.
        if (strncmp(ps->psDevObject->au8DevDid, pcDid, ZDEV_DID_SIZE) == 0) {
            return ps;
        }
    }
    return NULL;
}

static ZDEV_tsDevListItem *psListFindByDidPrefix(const char *pcDid)
{
    for (ZDEV_tsDevListItem *ps = s_psDevListHead; ps != NULL; ps = ps->next) {
        const char *pcStored = ps->psDevObject->au8DevDid;
        size_t n = strnlen(pcStored, ZDEV_DID_SIZE);
        // Only the stored length is compared: a stored "abc" has n = 3 and matches "abc-1".
        // Without the n > 0 test, a device with an empty did would match every text.
        if (n > 0 && strncmp(pcStored, pcDid, n) == 0) {
            return ps;
        }
    }
    return NULL;
}

ZDEV_tsDevListItem *ZDEV_psDeviceListFindByDid(const char *pcDid)
{
    if (pcDid == NULL) {
        return NULL;
    }
    ZDEV_tsDevListItem *ps = psListFindByDid(pcDid);
    if (ps != NULL) {
        return ps;
    }
    // Tried before the prefix search, so that a device whose did happens to begin the
    // coordinator's did cannot take the coordinator's place.
    if (s_psCoordinator != NULL && s_psCoordinator->psDevObject != NULL &&
        strncmp(s_psCoordinator->psDevObject->au8DevDid, pcDid, ZDEV_DID_SIZE) == 0) {
        return s_psCoordinator;
    }
    return psListFindByDidPrefix(pcDid);
}

static ZDEV_tsDevObject *psObjectOf(ZDEV_tsDevListItem *ps)
{
    return ps ? ps->psDevObject : NULL;
}

// The object lookups cover joined devices only: the coordinator's MAC gives NULL here, while
// ZDEV_psDeviceListFindByMac returns its entry. The same difference holds for the lookups by
// address and by did.
ZDEV_tsDevObject *ZDEV_psDeviceFindByMac(uint64_t u64Mac)
{
    return psObjectOf(psListFindByMac(u64Mac));
}

ZDEV_tsDevObject *ZDEV_psDeviceFindByShortId(uint16_t u16ShortId)
{
    return psObjectOf(ZDEV_psDeviceListFindByShortId(u16ShortId));
}

ZDEV_tsDevObject *ZDEV_psDeviceFindByAddr(ZCL_tsAddress sAddr)
{
    switch (sAddr.u32Mode) {
    case ZCL_ADDR_MODE_IEEE:
        return ZDEV_psDeviceFindByMac(sAddr.u64Value);
    case ZCL_ADDR_MODE_SHORT:
        return ZDEV_psDeviceFindByShortId((uint16_t)sAddr.u64Value);
    default:
        return NULL;
    }
}

ZDEV_tsDevObject *ZDEV_psDeviceFindByDid(const char *pcDid)
{
    if (pcDid == NULL) {
        return NULL;
    }
    ZDEV_tsDevListItem *ps = psListFindByDid(pcDid);
    return psObjectOf(ps ? ps : psListFindByDidPrefix(pcDid));
}

// Returns int so that -1 can stand apart from the whole range 0 to 0xFFFF. Group, short and
// broadcast addresses are taken as they are, without asking whether a device has them; an IEEE
// address must belong to a joined device.
int ZDEV_u16GetShortIdByAddr(ZCL_tsAddress sAddr)
{
    switch (sAddr.u32Mode) {
    case ZCL_ADDR_MODE_GROUP:
    case ZCL_ADDR_MODE_SHORT:
    case ZCL_ADDR_MODE_BROADCAST:
        return (int)(sAddr.u64Value & 0xFFFF);
    case ZCL_ADDR_MODE_IEEE: {
        ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByMac(sAddr.u64Value);
        return ps ? ps->u16ShortId : -1;
    }
    default:
        return -1;
    }
}

// An IEEE address is returned unchecked, even if no such device is listed. 0 means not found,
// which cannot be mistaken for a joined device because a join with MAC 0 is refused.
uint64_t ZDEV_u64GetMacByAddr(ZCL_tsAddress sAddr)
{
    switch (sAddr.u32Mode) {
    case ZCL_ADDR_MODE_IEEE:
        return sAddr.u64Value;
    case ZCL_ADDR_MODE_SHORT: {
        ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByShortId((uint16_t)sAddr.u64Value);
        return ps ? ps->u64MacAddr : 0;
    }
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Model table

const ZDEV_tsModelInfo *ZDEV_psModelInfoFindById(const char *pcModelId)
{
    if (pcModelId == NULL) {
        return NULL;
    }
    size_t n = strnlen(pcModelId, ZDEV_MODEL_ID_SIZE);
    if (n == 0) {
        return NULL;  // an empty id names no model (it would match the gateway's row)
    }
    // The length comes from the id asked for, so a table id that merely begins with that text
    // matches too, and the first such row wins. The order of the rows therefore matters.
    for (uint16_t i = 0; i < ZDEV_u16ModelInfoNum; ++i) {
        if (strncmp(pcModelId, ZDEV_asModelInfo[i].acModelId, n) == 0) {
            return &ZDEV_asModelInfo[i];
        }
    }
    return NULL;
}

uint32_t ZDEV_u32GetModelKeyById(const char *pcModelId)
{
    const ZDEV_tsModelInfo *ps = ZDEV_psModelInfoFindById(pcModelId);
    return ps ? ps->u32ModelKey : ZDEV_MODEL_KEY_UNKNOWN;
}

// Key 0 is answered straight from row 0, so the search starts at row 1. The text belongs to the
// table and must not be freed; an unlisted key gives NULL.
const char *ZDEV_pcGetModelIdByKey(uint32_t u32ModelKey)
{
    if (u32ModelKey == 0) {
        return ZDEV_asModelInfo[0].acModelId;
    }
    for (uint16_t i = 1; i < ZDEV_u16ModelInfoNum; ++i) {
        if (ZDEV_asModelInfo[i].u32ModelKey == u32ModelKey) {
            return ZDEV_asModelInfo[i].acModelId;
        }
    }
    return NULL;
}

// Goes on past a row of another class, since a key may stand in more than one row; one row of
// class 0 or 2 is enough.
bool ZDEV_bModelKeyCheck(uint32_t u32ModelKey)
{
    for (uint16_t i = 0; i < ZDEV_u16ModelInfoNum; ++i) {
        const ZDEV_tsModelInfo *ps = &ZDEV_asModelInfo[i];
        if (ps->u32ModelKey == u32ModelKey && (ps->u8Class == 0 || ps->u8Class == 2)) {
            return true;
        }
    }
    return false;
}

uint32_t ZDEV_u32ModelLikeKey(uint32_t u32ModelKey)
{
    // The few rows that name another model, gathered once: the northbound lookups ask for every
    // key, and most keys have none.
    struct Like {
        uint32_t u32Key, u32Like;
    };
    // Built on the first call and kept for the life of the program, which is sound because the
    // model table is constant.
    static const std::vector<Like> s_asLikes = [] {
        std::vector<Like> v;
        for (uint16_t i = 0; i < ZDEV_u16ModelInfoNum; ++i) {
            const ZDEV_tsModelInfo *ps = &ZDEV_asModelInfo[i];
            bool bFirst = true;
            // Only the first row of a key counts. With rows (key 7, like 0) and (key 7, like 5),
            // the second is skipped and 7 maps to itself; in the reverse order 7 maps to 5.
            for (uint16_t j = 0; j < i && bFirst; ++j) bFirst = ZDEV_asModelInfo[j].u32ModelKey != ps->u32ModelKey;
            if (bFirst && ps->u32LikeKey != 0) {
                v.push_back({ps->u32ModelKey, ps->u32LikeKey});
            }
        }
        return v;
    }();
    // One step only: if the other model names a third one, that is not followed.
    for (const Like &l : s_asLikes) {
        if (l.u32Key == u32ModelKey) return l.u32Like;
    }
    return u32ModelKey;
}

// The result is in seconds: 10800 (3 hours) for class 0 and 1200 (20 minutes) for the other
// classes.
uint16_t ZDEV_u16OfflineThreshold(const ZDEV_tsDevObject *psDevObject)
{
    return psDevObject->iDeviceType == 0 ? ZDEV_OFFLINE_THRESHOLD_CLASS0 : ZDEV_OFFLINE_THRESHOLD_OTHER;
}

// ---------------------------------------------------------------------------------------------
// Attributes

ZCL_tsDevAttribute *ZDEV_psDevAttributeFind(ZCL_tsDevAttribute *psList, uint16_t u16Cluster, uint16_t u16Attribute,
                                            uint8_t u8Endpoint)
{
    for (ZCL_tsDevAttribute *ps = psList; ps != NULL; ps = ps->psNext) {
        if (ps->u16ClusterId == u16Cluster && ps->u16AttributeId == u16Attribute &&
            (u8Endpoint == 0 || ps->u8Endpoint == u8Endpoint)) {
            return ps;
        }
    }
    return NULL;
}

// The node for a numeric setter: a string node keeps its buffer pointer in the value, so a number
// never goes there.
static ZCL_tsDevAttribute *psNumericNode(ZCL_tsDevAttribute *psList, uint16_t u16Cluster, uint16_t u16Attribute,
                                         uint8_t u8Endpoint)
{
    ZCL_tsDevAttribute *ps = ZDEV_psDevAttributeFind(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps != NULL && ZCL_bIsStringType(ps->u8DataType)) {
        ZLOG_WARN("cluster:0x%04x attribute:0x%04x holds a string, number refused", u16Cluster, u16Attribute);
        return NULL;
    }
    return ps;
}

// The numeric setters share one pattern: find the node, set u8Changed by comparing the old value
// with the new one, then store. The comparison has to come first. A node is returned even when its
// value stays the same, so callers look at u8Changed for that; NULL means no such node or a string
// node.
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetU32(ZCL_tsDevAttribute *psList, uint16_t u16Cluster, uint16_t u16Attribute,
                                              uint8_t u8Endpoint, uint32_t u32Value)
{
    ZCL_tsDevAttribute *ps = psNumericNode(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps != NULL) {
        ps->u8Changed = ps->uValue.u32Value != u32Value;
        ps->uValue.u32Value = u32Value;
    }
    return ps;
}

ZCL_tsDevAttribute *ZDEV_psDevAttributeSetU64(ZCL_tsDevAttribute *psList, uint16_t u16Cluster, uint16_t u16Attribute,
                                              uint8_t u8Endpoint, uint64_t u64Value)
{
    ZCL_tsDevAttribute *ps = psNumericNode(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps != NULL) {
        ps->u8Changed = ps->uValue.u64Value != u64Value;
        ps->uValue.u64Value = u64Value;
    }
    return ps;
}

ZCL_tsDevAttribute *ZDEV_psDevAttributeSetFloat(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                uint16_t u16Attribute, uint8_t u8Endpoint, float fValue)
{
    ZCL_tsDevAttribute *ps = psNumericNode(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps != NULL) {
        ps->u8Changed = ps->uValue.fValue != fValue;
        ps->uValue.fValue = fValue;
    }
    return ps;
}

ZCL_tsDevAttribute *ZDEV_psDevAttributeSetDouble(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                 uint16_t u16Attribute, uint8_t u8Endpoint, double dValue)
{
    ZCL_tsDevAttribute *ps = psNumericNode(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps != NULL) {
        ps->u8Changed = ps->uValue.dValue != dValue;
        ps->uValue.dValue = dValue;
    }
    return ps;
}

// Copies the bytes into the buffer the node already has and never reallocates it. A length of 0
// empties the value, and pu8Data may then be NULL; a negative length is refused.
ZCL_tsDevAttribute *ZDEV_psDevAttributeSetArray(ZCL_tsDevAttribute *psList, uint16_t u16Cluster,
                                                uint16_t u16Attribute, uint8_t u8Endpoint, const uint8_t *pu8Data,
                                                int iLen)
{
    if (iLen < 0 || (pu8Data == NULL && iLen > 0)) {
        return NULL;
    }
    ZCL_tsDevAttribute *ps = ZDEV_psDevAttributeFind(psList, u16Cluster, u16Attribute, u8Endpoint);
    if (ps == NULL) {
        return NULL;
    }
    if (!ZCL_bIsStringType(ps->u8DataType) || ps->uValue.sArray.pu8Data == NULL) {
        ZLOG_WARN("cluster:0x%04x attribute:0x%04x holds no string, bytes refused", u16Cluster, u16Attribute);
        return NULL;
    }
    size_t n = (size_t)iLen;
    // Longer data is cut, not refused: 20 bytes for a capacity of 16 store the first 16. The
    // change test below sees the cut length, so a difference in the lost tail does not count as a
    // change.
    if (n > ps->uValue.sArray.u8Capacity) {
        n = ps->uValue.sArray.u8Capacity;
    }
    ps->u8Changed = (n != ps->uValue.sArray.u8Length) || (n > 0 && memcmp(ps->uValue.sArray.pu8Data, pu8Data, n) != 0);
    if (n > 0) {
        memcpy(ps->uValue.sArray.pu8Data, pu8Data, n);
    }
    ps->uValue.sArray.u8Length = (uint8_t)n;
    return ps;
}

// The list takes over the node. Walking the links rather than the nodes lets an empty list be
// handled like any other, because the last link is then the head itself.
void ZDEV_vDevAttributeAppend(ZCL_tsDevAttribute **ppsList, ZCL_tsDevAttribute *psAttribute)
{
    if (ppsList == NULL || psAttribute == NULL) {
        return;
    }
    psAttribute->psNext = NULL;
    while (*ppsList != NULL) {
        ppsList = &(*ppsList)->psNext;
    }
    *ppsList = psAttribute;
}

void ZDEV_vDevAttributeListFree(ZCL_tsDevAttribute *psList)
{
    while (psList != NULL) {
        // Read before the node is freed, as the link lies inside it.
        ZCL_tsDevAttribute *psNext = psList->psNext;
        ZCL_vFreeAttribute(psList);
        psList = psNext;
    }
}

static const ZDEV_tsDevHandler *psHandlerOf(uint16_t u16DeviceID)
{
    const ZSDEV_tsSubDevDefine *psDefine = ZSDEV_psSubDevDefineFind(u16DeviceID);
    return psDefine ? psDefine->psDevHandler : NULL;
}

// Builds a device's attribute list from those describe rows of its handler that match its model
// key. The list goes to the caller, who owns it, only once it is complete; on a failure the nodes
// made so far are freed and *ppsList is left as it was. Success can also mean an empty list, when
// the model is unknown or no row matches.
int ZDEV_iDevAttributeCreat(const ZDEV_tsDevObject *psDevObject, ZCL_tsDevAttribute **ppsList)
{
    if (psDevObject == NULL || ppsList == NULL) {
        return -1;
    }
    if (psDevObject->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
        *ppsList = NULL;
        return 0;
    }
    const ZDEV_tsDevHandler *psHandler = psHandlerOf(psDevObject->u16DeviceID);
    if (psHandler == NULL) {
        ZLOG_ERROR("error: NULL == psSubDevDefine u16DeviceID:0x%04x", psDevObject->u16DeviceID);
        return -1;
    }
    ZCL_tsDevAttribute *psList = NULL;
    // A handler without a count function has no rows, which ends in an empty list and not in an
    // error.
    int iRows = psHandler->iDescribeCount ? psHandler->iDescribeCount() : 0;
    for (int i = 0; i < iRows && psHandler->psDevAttributeDescribe != NULL; ++i) {
        const ZDEV_tsDevAttributeDescribe *psRow = &psHandler->psDevAttributeDescribe[i];
        if (psHandler->bModelKeyMatch == NULL || !psHandler->bModelKeyMatch(psRow->u32ModelKey, psDevObject->u32ModelKey)) {
            continue;
        }
        const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(psRow->u16Cluster, psRow->u16Attribute);
        if (psInfo == NULL) {
            ZLOG_ERROR("psAttrDataInfo == NULL ,cluster:%04x, attribute:%04x", psRow->u16Cluster, psRow->u16Attribute);
            ZDEV_vDevAttributeListFree(psList);
            return -1;
        }
        ZCL_tsDevAttribute *psNew = NULL;
        if (ZCL_iCreatAttribute(psInfo, &psNew) != 0) {
            ZLOG_ERROR("error Creat Attribute Data");
            ZDEV_vDevAttributeListFree(psList);
            return -1;
        }
        // Which attribute the node stands for and its flags come from the handler's row; the data
        // type comes from the ZCL attribute info, and the setters later use it to tell strings
        // from numbers.
        psNew->u16ClusterId = psRow->u16Cluster;
        psNew->u16AttributeId = psRow->u16Attribute;
        psNew->u8Endpoint = psRow->u8EndPoint;
        psNew->u16Flags = psRow->u16Permission;
        psNew->u8DataType = psInfo->u8DataType;
        ZDEV_vDevAttributeAppend(&psList, psNew);
    }
    *ppsList = psList;
    return 0;
}

// Finds the handler's row for one attribute of a device. The endpoint must be equal here; 0 is no
// wildcard as it is in ZDEV_psDevAttributeFind. The row belongs to the handler and must not be
// freed.
const ZDEV_tsDevAttributeDescribe *ZDEV_psGetDevAttributeDescribe(const ZDEV_tsDevListItem *psEntry,
                                                                  uint8_t u8Endpoint, uint16_t u16Cluster,
                                                                  uint16_t u16Attribute)
{
    if (psEntry == NULL || psEntry->psDevObject == NULL ||
        psEntry->psDevObject->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
        return NULL;
    }
    const ZDEV_tsDevObject *psDev = psEntry->psDevObject;
    const ZDEV_tsDevHandler *psHandler = psHandlerOf(psDev->u16DeviceID);
    if (psHandler == NULL || psHandler->iDescribeCount == NULL || psHandler->bModelKeyMatch == NULL ||
        psHandler->psDevAttributeDescribe == NULL) {
        return NULL;
    }
    int iRows = psHandler->iDescribeCount();
    for (int i = 0; i < iRows; ++i) {
        const ZDEV_tsDevAttributeDescribe *psRow = &psHandler->psDevAttributeDescribe[i];
        if (psRow->u8EndPoint == u8Endpoint && psRow->u16Cluster == u16Cluster && psRow->u16Attribute == u16Attribute &&
            psHandler->bModelKeyMatch(psRow->u32ModelKey, psDev->u32ModelKey)) {
            return psRow;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------------------------
// List changes

void ZDEV_vDeviceEntryFree(ZDEV_tsDevListItem *psEntry)
{
    if (psEntry == NULL) {
        return;
    }
    ZDEV_vDevAttributeListFree(psEntry->psAttributeList);
    free(psEntry->psDevObject);
    free(psEntry);
}

// Appends at the tail, which keeps join order, and takes ownership. If another entry with the same
// MAC is already listed, that one only takes the new short address; psEntry stays unlinked and
// still belongs to the caller. Adding an entry that is already listed does nothing, which the join
// of a known device relies on.
void ZDEV_vDeviceListAdd(ZDEV_tsDevListItem *psEntry)
{
    if (psEntry == NULL || psEntry->psDevObject == NULL) {
        return;
    }
    ZDEV_tsDevListItem **ppsTail = &s_psDevListHead;
    while (*ppsTail != NULL) {
        if ((*ppsTail)->psDevObject->u64MacAddr == psEntry->psDevObject->u64MacAddr) {
            if (*ppsTail != psEntry) {
                (*ppsTail)->psDevObject->u16ShortId = psEntry->psDevObject->u16ShortId;
            }
            return;
        }
        ppsTail = &(*ppsTail)->next;
    }
    psEntry->next = NULL;
    *ppsTail = psEntry;
    ++s_u16DevNum;
}

// Finds the entry by MAC, not by pointer, and frees the listed one. When psEntry is that entry,
// the caller's pointer is dead afterwards.
void ZDEV_vDeviceListRemove(ZDEV_tsDevListItem *psEntry)
{
    if (psEntry == NULL || psEntry->psDevObject == NULL || s_psDevListHead == NULL) {
        return;
    }
    // Copied out because the object it comes from may be freed below.
    const uint64_t u64Mac = psEntry->psDevObject->u64MacAddr;
    for (ZDEV_tsDevListItem **pps = &s_psDevListHead; *pps != NULL; pps = &(*pps)->next) {
        ZLOG_DEBUG("list:0x%" PRIx64 " remove:0x%" PRIx64, (*pps)->psDevObject->u64MacAddr, u64Mac);
        if ((*pps)->psDevObject->u64MacAddr != u64Mac) {
            continue;
        }
        ZDEV_tsDevListItem *psFound = *pps;
        // The automation devices learn of the removal while the device is still listed.
        ZDEV_sUp.pfnAutomateDel(psFound->psDevObject);
        ZDEV_iDevObjectInfoRemove(u64Mac);
        *pps = psFound->next;
        --s_u16DevNum;
        ZDEV_vDeviceEntryFree(psFound);
        ZLOG_INFO("device num:%d", s_u16DevNum);
        // Leaves the loop at once: pps no longer leads to the removed entry, and stepping on would
        // skip its successor.
        return;
    }
}

// Copies a text into a fixed field, cut to the field's room.
static void vCopyField(char *pcDst, size_t size, const char *pcSrc)
{
    size_t n = strnlen(pcSrc, size - 1);
    memcpy(pcDst, pcSrc, n);
    memset(pcDst + n, 0, size - n);
}

static bool bIsTesko(const char *pcModelId)
{
    return strncmp(pcModelId, ZDEV_TESKO_PREFIX, strlen(ZDEV_TESKO_PREFIX)) == 0;
}

// Makes the device object and entry of a newly joined device; NULL when refused.
static ZDEV_tsDevListItem *psDeviceCreate(ZNWKS_tsJoinInfo *psJoin)
{
    const uint16_t u16MakerCode = ZCFG_psGetSettings()->u16ManufacturerCode;
    ZLOG_INFO("device num:%d max:%d", s_u16DevNum, ZDEV_MAX_DEVICES);
    // Tested for new devices only; with 256 devices listed, a known one can still join again.
    if (s_u16DevNum >= ZDEV_MAX_DEVICES) {
        ZLOG_ERROR("device list full, 0x%" PRIx64 " refused", psJoin->u64IEEEAddr);
        return NULL;
    }
    ZDEV_tsDevListItem *psEntry = (ZDEV_tsDevListItem *)calloc(1, sizeof(*psEntry));
    ZDEV_tsDevObject *ps = (ZDEV_tsDevObject *)calloc(1, sizeof(*ps));
    // Either allocation may have failed alone; freeing NULL does nothing, so both are released
    // without asking which.
    if (psEntry == NULL || ps == NULL) {
        free(psEntry);
        free(ps);
        return NULL;
    }
    psEntry->psDevObject = ps;
    const char *pcModelId = psJoin->acModelId;
    const ZDEV_tsModelInfo *psModel = ZDEV_psModelInfoFindById(pcModelId);
    if (psModel != NULL) {
        ps->iDeviceType = psModel->u8Class;
        ps->u16DeviceID = psModel->u16DeviceID;
        uint32_t u32Key = psModel->u32ModelKey;
        // A listed model with a key up to 300, except 82 to 88, gets the configured manufacturer
        // code whatever the device reported. Key 85 with reported code 0x1234 keeps 0x1234, key 85
        // with code 0 falls back to the configured one, and key 20 takes the configured one in
        // both cases.
        bool bOwnCode = u32Key <= 300 && !(u32Key >= 82 && u32Key <= 88);
        ps->u16ManufacturerCode = (bOwnCode || psJoin->u16ManufacturerCode == 0) ? u16MakerCode
                                                                                 : psJoin->u16ManufacturerCode;
        ps->iStdFlag = 0;
    } else {
        ps->iStdFlag = psJoin->u8BindFlag & 0x1;
        ps->u16ManufacturerCode = psJoin->u16ManufacturerCode ? psJoin->u16ManufacturerCode : u16MakerCode;
        // With no table row to give the class, bit 1 of the MAC capability decides: 0x8E gives 1
        // and 0x80 gives 0.
        ps->iDeviceType = (psJoin->u8MacCapability >> 1) & 0x1;
        // The index is checked against the count before use. If there is no such endpoint,
        // u16DeviceID stays 0 from calloc.
        if (psJoin->ppsEndpointList != NULL && psJoin->u8BasicEndpointIndex < psJoin->u8EndpointCount &&
            psJoin->ppsEndpointList[psJoin->u8BasicEndpointIndex] != NULL) {
            ps->u16DeviceID = psJoin->ppsEndpointList[psJoin->u8BasicEndpointIndex]->u16DeviceId;
        }
    }
    ps->u64MacAddr = psJoin->u64IEEEAddr;
    ps->u16ShortId = psJoin->u16ShortId;
    // The key is the one in the join record, not that of the table row found above.
    ps->u32ModelKey = psJoin->u32ModelKey;
    vCopyField(ps->au8ModelId, sizeof(ps->au8ModelId), pcModelId);
    vCopyField(ps->au8DevDid, sizeof(ps->au8DevDid), psJoin->acDid);
    ps->u8AppVer = (uint8_t)psJoin->u32Version;
    ps->u8ModelVersion = (uint8_t)psJoin->u32Version;
    ps->u8JoinType = psJoin->u8KeyFlag;
    // Has to come before the attribute list is made, because the device id picks the handler there
    // and the key picks its rows. The key is also written back to the join record, so the caller
    // sees the same one.
    if (bIsTesko(pcModelId)) {
        ps->u32ModelKey = ZDEV_MODEL_KEY_TESKO;
        psJoin->u32ModelKey = ZDEV_MODEL_KEY_TESKO;
        ps->u16DeviceID = ZDEV_TESKO_DEVICE_ID;
    }
    if (ZDEV_iDevAttributeCreat(ps, &psEntry->psAttributeList) != 0) {
        ZLOG_ERROR("error ZDEV_iDevProperyCreat %s", ps->au8ModelId);
        ZDEV_vDeviceEntryFree(psEntry);
        return NULL;
    }
    return psEntry;
}

// The join goes north as property 0x6005 holding the version (the confirmed one when the device
// first said 1); a model outside the handlers' range is also named on the gateway (0x6010).
static void vJoinReport(const ZNWKS_tsJoinInfo *psJoin, ZDEV_tsDevObject *ps)
{
    uint32_t u32Version = psJoin->u32Version;
    if (u32Version == 1 && psJoin->u32ConfirmedVersion != 0 && psJoin->u32ConfirmedVersion != 0xFFFFFFFFu) {
        u32Version = psJoin->u32ConfirmedVersion;
    }
    ZDEV_sUp.pfnJoinReport(ps, u32Version);
    ZDEV_tsDevListItem *psCoor = ZDEV_psGetCoordinatorEntry();
    // The unknown key and the "tesko" key are both far above 300, so those models are named on the
    // gateway as well.
    if (ps->u32ModelKey >= 300 && psCoor != NULL && psCoor->psDevObject != NULL) {
        ZDEV_sUp.pfnReport(psCoor->psDevObject, 0x42, 0x6010, ps->au8ModelId);
    }
}

// One hook at a time: setting another replaces it. It starts as NULL, and the callers test for
// that.
static void (*s_pfnMembershipChanged)(void);

void ZDEV_vSetMembershipHook(void (*pfnChanged)(void))
{
    s_pfnMembershipChanged = pfnChanged;
}

// Handles both a first join and the return of a known device. The entry is found or made,
// initialised by its handler, listed, written to the files and only then reported, so the
// receivers of the report find the device in the registry. Refusals return -1 before the list or
// the files are touched.
int ZDEV_iDeviceObjectJoin(ZNWKS_tsJoinInfo *psJoin)
{
    if (psJoin == NULL || psJoin->u64IEEEAddr == 0) {
        return -1;
    }
    // The coordinator's entry is kept outside the list, so a device with its MAC would be hidden
    // behind it in ZDEV_psDeviceListFindByMac.
    if (bIsCoordinatorMac(psJoin->u64IEEEAddr)) {
        ZLOG_ERROR("join with the coordinator's MAC 0x%" PRIx64 " refused", psJoin->u64IEEEAddr);
        return -1;
    }
    char acDid[ZDEV_DID_SIZE];
    vCopyField(acDid, sizeof(acDid), psJoin->acDid);
    if (acDid[0] == '\0') {
        ZLOG_ERROR("join of 0x%" PRIx64 " without did refused", psJoin->u64IEEEAddr);
        return -1;
    }
    ZDEV_tsDevListItem *psEntry = psListFindByMac(psJoin->u64IEEEAddr);
    if (psEntry != NULL) {
        // Known device: it keeps its object, place and attribute values.
        ZDEV_tsDevObject *ps = psEntry->psDevObject;
        // Only the short address, which can differ after a rejoin, and the model text are renewed.
        // Model key, device id and did stay as they were.
        ps->u16ShortId = psJoin->u16ShortId;
        vCopyField(ps->au8ModelId, sizeof(ps->au8ModelId), psJoin->acModelId);
    } else {
        psEntry = psDeviceCreate(psJoin);
        if (psEntry == NULL) {
            return -1;
        }
    }
    ZDEV_tsDevObject *ps = psEntry->psDevObject;
    if (ps->u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN) {
        const ZDEV_tsDevHandler *psHandler = psHandlerOf(ps->u16DeviceID);
        // Runs for known devices too, on every join. A new entry is not linked yet at this point,
        // so the handler has to work from the entry it is given and not look it up.
        if (psHandler != NULL && psHandler->iDeviceInit != NULL) {
            psHandler->iDeviceInit(psEntry);
        }
    }
    ZDEV_vDeviceListAdd(psEntry);
    if (ps->u32ModelKey == ZDEV_MODEL_KEY_UNKNOWN) {
        // No handler knows the model: the standard clusters it listed are bound and read.
        ZDEV_sUp.pfnJoinClusterInit(psEntry, psJoin->ppsEndpointList, psJoin->u8EndpointCount);
    }
    // From here on the join cannot fail: the results of the file updates are not looked at, and
    // the device stays listed.
    ZDEV_iDevInfoFlashDeviveUpdate(ps);
    ZDEV_iDeviceAttributeFlashCreat(ps->u64MacAddr, psEntry->psAttributeList);
    ZDEV_iDevFastJoinInfoRemove(ps->u64MacAddr);
    char acMac[24];
    ZDEV_vMacText(ps->u64MacAddr, acMac, sizeof(acMac));
    // A device that has come back must no longer stand in the list of deleted devices, which is
    // keyed by the MAC as text.
    if (storage_entry_get_itemObject(ZDEV_LIST_DEL_DEVICES) != NULL) {
        storage_entry_list_del(ZDEV_LIST_DEL_DEVICES, "mac", acMac);
    }
    ZLOG_INFO("device join: 0x%" PRIx64 " short:0x%04x model:%s key:%u num:%d", ps->u64MacAddr, ps->u16ShortId,
              ps->au8ModelId, ps->u32ModelKey, s_u16DevNum);
    vJoinReport(psJoin, ps);
    ZDEV_sUp.pfnAutomateAdd(ps);
    if (s_pfnMembershipChanged != NULL) {
        s_pfnMembershipChanged();
    }
    return 0;
}

// The steps Leave and Remove share: the device's files and its list entry.
static void vDeviceForget(ZDEV_tsDevListItem *psEntry)
{
    // Copied first, because the removal from the list frees the entry. The hook runs last and so
    // already sees the shorter list and the lowered count.
    const uint64_t u64Mac = psEntry->psDevObject->u64MacAddr;
    ZDEV_iDeviceAttributeFlashRemove(u64Mac);
    ZDEV_iDevInfoFlashDeviveRemove(u64Mac);
    ZDEV_vDeviceListRemove(psEntry);
    if (s_pfnMembershipChanged != NULL) {
        s_pfnMembershipChanged();
    }
}

// For a device that has left by itself: it is forgotten and the leave is reported north, but
// nothing is sent to it. ZDEV_iDeviceObjectRemove does the reverse. psEntry is freed on success.
int ZDEV_iDeviceObjectLeave(ZDEV_tsDevListItem *psEntry)
{
    if (psEntry == NULL || psEntry->psDevObject == NULL || psEntry == s_psCoordinator) {
        return -1;
    }
    ZDEV_tsDevObject sCopy = *psEntry->psDevObject;  // the entry is freed on the way
    vDeviceForget(psEntry);
    ZLOG_INFO("device leave: 0x%" PRIx64 " did:%s", sCopy.u64MacAddr, sCopy.au8DevDid);
    // The leave goes north on the copy: the gateway application drops the device, and the modules
    // that keep something for it (its upgrade, its key record) let go of it on the same report.
    ZDEV_sUp.pfnLeaveReport(&sCopy);
    return 0;
}

int ZDEV_iDeviceObjectRemove(ZCL_tsAddress sAddr)
{
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByAddr(sAddr);
    // An IEEE address can resolve to the coordinator's entry, which must never be freed.
    if (psEntry == NULL || psEntry == s_psCoordinator) {
        return -1;
    }
    // The leave request below still needs both addresses after the entry is gone.
    ZDEV_tsDevObject sCopy = *psEntry->psDevObject;
    vDeviceForget(psEntry);
    ZLOG_INFO("device remove: 0x%" PRIx64 " short:0x%04x", sCopy.u64MacAddr, sCopy.u16ShortId);
    // The device itself is told to leave the network, for good (no rejoin).
    ZDO_vManagementLeaveRequest(sCopy.u16ShortId, sCopy.u64MacAddr, 0, 0);
    return 0;
}

// Removes each device in the normal way, files and leave request included, and deletes the network
// only afterwards, so the requests are issued before that. The return value is 0 even if some
// removal failed.
int ZDEV_iDeviceObjectClean(void)
{
    ZLOGGER(ZLOG_LEVEL_INFO, "[DEV] REMOVE ALL DEVICE!");
    // Last to first.
    while (s_psDevListHead != NULL) {
        ZDEV_tsDevListItem *psLast = s_psDevListHead;
        while (psLast->next != NULL) {
            psLast = psLast->next;
        }
        ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_IEEE, psLast->psDevObject->u64MacAddr};
        // A refused entry would still be the last one in the next round, so going on would loop
        // for ever. The entries left over are freed further down.
        if (ZDEV_iDeviceObjectRemove(sAddr) != 0) {
            break;
        }
    }
    ZDEV_sUp.pfnDeleteNetwork();
    // Whatever could not be removed is freed all the same.
    while (s_psDevListHead != NULL) {
        ZDEV_tsDevListItem *psNext = s_psDevListHead->next;
        ZDEV_vDeviceEntryFree(s_psDevListHead);
        s_psDevListHead = psNext;
    }
    s_u16DevNum = 0;
    return 0;
}

// Leaves the coordinator's entry and the membership hook in place. Pointers to listed entries or
// objects held elsewhere are invalid afterwards.
void ZDEV_vDeviceListEmpty(void)
{
    while (s_psDevListHead != NULL) {
        ZDEV_tsDevListItem *psNext = s_psDevListHead->next;
        ZDEV_vDeviceEntryFree(s_psDevListHead);
        s_psDevListHead = psNext;
    }
    s_u16DevNum = 0;
}

// Rebuilds the registry from storage. The list is emptied first so that a second call does not mix
// old entries with loaded ones. The results of the loaders are not looked at, so the return value
// is 0 in any case.
int ZDEV_iDeviceObjectInit(void)
{
    ZLOG_INFO("device loading...");
    ZDEV_vDeviceListEmpty();
    ZFLS_vTempFilesClean();
    ZDEV_iDeviceInfoLoad();
    // Attributes are loaded per listed device, so the device records must have been loaded before.
    for (ZDEV_tsDevListItem *ps = s_psDevListHead; ps != NULL; ps = ps->next) {
        ZDEV_iDeviceAttributeLoad(ps);
    }
    ZDEV_iDeviceObjectInfoLoad();
    storage_entry_list_init();
    // Started last, when devices and attributes are already loaded.
    ZDEV_vDeviceStatusTasksStart();
    ZLOG_INFO("device loading success...");
    return 0;
}
