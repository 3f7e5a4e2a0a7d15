// The join procedure (see device_join.h).
#include "devices/device_join.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/device.h"
#include "zcl/zcl.h"
#include "zconfig.h"
#include "zdo/zdo.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// Head of the singly linked list of joins in progress, oldest first. The list owns its records,
// and ZNWKS_iJoinInfoFree is what unlinks and releases them.
ZNWKS_tsJoinInfo *s_psHead;
// Number given to the next record. Timers carry this number instead of a pointer, so one that
// fires after its record was freed finds nothing in join_by_binding.
uint32_t s_u32NextBinding = 1;

// One install code for the whole module, not one per record. A length of 0 means no code is set,
// whatever the bytes hold.
uint8_t s_au8JoinInstallCode[ZNWKS_INSTALL_CODE_SIZE];
uint8_t s_u8JoinInstallCodeLen;
// These three values stand apart from the join records. Each setter overwrites the previous value.
uint64_t s_u64JoinMac;
uint16_t s_u16JoinShort;
uint16_t s_u16JoinParent;

void join_timer_cb(uint16_t u16TimerId, uintptr_t uBinding)
{
    ZNWKS_vJoinTask(u16TimerId, uBinding);
}

// A timer id of 0 means that no timer is pending, so calling this twice, or on a fresh record,
// does nothing.
void cancel_timer(ZNWKS_tsJoinInfo *p)
{
    if (p->u16TimerId) {
        ZTIMER_vRemove(p->u16TimerId);
        p->u16TimerId = 0;
    }
}

// Cancelling first keeps each record to one pending timer at most. Otherwise the old id would be
// lost and two timers would drive the same state.
void start_timer(ZNWKS_tsJoinInfo *p, uint32_t u32Ms)
{
    cancel_timer(p);
    p->u16TimerId = ZTIMER_vCreat(u32Ms, 1, 0, join_timer_cb, p->u32Binding);
}

// The zeroed record already means no timer, no tries, no events, an empty model id and version 0
// (not reported yet). It is not in the list until the caller appends it.
ZNWKS_tsJoinInfo *join_record_new(void)
{
    ZNWKS_tsJoinInfo *p = (ZNWKS_tsJoinInfo *)calloc(1, sizeof(ZNWKS_tsJoinInfo));
    if (!p) {
        return NULL;
    }
    p->u32Binding = s_u32NextBinding++;
    // The counter skips 0 when it wraps, so a binding is never 0: after 0xFFFFFFFF comes 1.
    if (s_u32NextBinding == 0) {
        s_u32NextBinding = 1;
    }
    return p;
}

// Adding at the tail keeps the oldest join at the head, the one record that ZNWKS_iJoinAnnounce
// lets a device announce again for.
void append(ZNWKS_tsJoinInfo *p)
{
    ZNWKS_tsJoinInfo **pp = &s_psHead;
    while (*pp) {
        pp = &(*pp)->psNext;
    }
    p->psNext = NULL;
    *pp = p;
}

// Compares pointers without reading through p, so it can be asked about a record that join_event
// may have freed.
bool in_list(const ZNWKS_tsJoinInfo *p)
{
    for (ZNWKS_tsJoinInfo *q = s_psHead; q; q = q->psNext) {
        if (q == p) {
            return true;
        }
    }
    return false;
}

// Fills in only the address the report came with. The other one stays 0 until the device announces
// itself, and an unknown mode changes nothing.
void set_address(ZNWKS_tsJoinInfo *p, ZCL_tsAddress sAddr)
{
    if (sAddr.u32Mode == ZCL_ADDR_MODE_SHORT) {
        p->u16ShortId = (uint16_t)sAddr.u64Value;
    } else if (sAddr.u32Mode == ZCL_ADDR_MODE_IEEE) {
        p->u64IEEEAddr = sAddr.u64Value;
    }
}

ZCL_tsAddress short_addr(const ZNWKS_tsJoinInfo *p)
{
    return {ZCL_ADDR_MODE_SHORT, p->u16ShortId};
}

// The address ZCL requests of the record go to: the short address once known, else the IEEE one.
ZCL_tsAddress record_addr(const ZNWKS_tsJoinInfo *p)
{
    // With neither address known the result is short address 0.
    if (p->u16ShortId || !p->u64IEEEAddr) {
        return short_addr(p);
    }
    return {ZCL_ADDR_MODE_IEEE, p->u64IEEEAddr};
}

ZCL_tsRequestInfo join_request(void)
{
    ZCL_tsRequestInfo s;
    memset(&s, 0, sizeof(s));
    s.u8Origin = 1;
    return s;
}

void read_basic(ZCL_tsAddress sAddr, uint8_t u8Endpoint, uint16_t u16Attr)
{
    ZCL_tsRequestInfo sReq = join_request();
    ZclGeneralCmd_iReadAttributeCmd(sAddr, ZCL_CLUSTER_BASIC, u16Attr, u8Endpoint, 0, &sReq);
}

// Copes with a half-built list: entries not allocated yet are NULL and are skipped. The endpoint
// count is left as it was, so a caller that keeps the record must reset it.
void endpoints_free(ZNWKS_tsJoinInfo *p)
{
    if (!p->ppsEndpointList) {
        return;
    }
    for (unsigned i = 0; i < p->u8EndpointCount; i++) {
        ZNWKS_tsEndpoint *e = p->ppsEndpointList[i];
        if (e) {
            free(e->psInClusterList);
            free(e->psOutClusterList);
            free(e);
        }
    }
    free(p->ppsEndpointList);
    p->ppsEndpointList = NULL;
}

// The registry takes what it needs while the record and its endpoint lists still exist, so the
// free has to come after it. The caller must not touch p afterwards.
void complete(ZNWKS_tsJoinInfo *p)
{
    ZLOG_INFO("device join end[0x%04x][0x%" PRIx64 "]", p->u16ShortId, p->u64IEEEAddr);
    cancel_timer(p);
    ZDEV_iDeviceObjectJoin(p);
    ZNWKS_iJoinInfoFree(p);
    ZNWKS_vClearJoinInstallCode();
}

// Takes one join event for the record; the record may be freed on return.
void join_event(uint8_t u8Event, ZNWKS_tsJoinInfo *p)
{
    // Events that carry no usable value end the join at once: an announce lacking either address,
    // an empty model id, or a version equal to the marker ZNWKS_VERSION_REREAD, which as a real
    // value would be mistaken for the pending re-read.
    bool bBad = (u8Event == ZNWKS_EVENT_ANNOUNCE && (p->u16ShortId == 0 || p->u64IEEEAddr == 0)) ||
                (u8Event == ZNWKS_EVENT_MODEL_ID && p->acModelId[0] == '\0') ||
                (u8Event == ZNWKS_EVENT_VERSION && p->u32Version == ZNWKS_VERSION_REREAD) ||
                (u8Event == ZNWKS_EVENT_VERSION_CONFIRMED && p->u32ConfirmedVersion == ZNWKS_VERSION_REREAD);
    if (bBad) {
        ZLOG_WARN("join event %d of 0x%" PRIx64 " refused: the join ends", u8Event, p->u64IEEEAddr);
        ZNWKS_iJoinInfoFree(p);
        return;
    }
    // Each event sets the bit of its own number, so event 3 sets 0x0008, and a repeated event
    // changes nothing. The order in which events arrive does not matter.
    p->u16EventMask = (uint16_t)(p->u16EventMask | (1u << u8Event));
    ZLOG_DEBUG("u16MsgType: 0x%04x 0x%04x", p->u16EventMask, u8Event);
    // The comparison is exact, not a test for contained bits: the mask must equal ZNWKS_MASK_KNOWN
    // and hold nothing more.
    if (p->u16EventMask == ZNWKS_MASK_KNOWN) {
        cancel_timer(p);
        p->u8RequestCount = 0;
        ZLOG_INFO("model:[%s][%d] ver[%d]", p->acModelId, (int)p->u32ModelKey, (int)p->u32Version);
        p->u16EventMask = ZNWKS_MASK_COMPLETE;
        // The device id text must be ready before complete() hands the record to the registry.
        // Address 0x00124b0000abcdef gives "velk.124b0000abcdef", because leading zeros are
        // dropped.
        snprintf(p->acDid, sizeof(p->acDid), "velk.%" PRIx64, p->u64IEEEAddr);
    }
    if (p->u16EventMask == ZNWKS_MASK_COMPLETE) {
        complete(p);
    }
}

// One more try of the current step: false (record freed) after the last try.
bool retry(ZNWKS_tsJoinInfo *p)
{
    // The count is checked before it is raised, so a step gets ZNWKS_MAX_TRIES requests and the
    // timer after the last one ends the join. Whoever enters a new step must have the count at 0,
    // and after false p is gone.
    if (p->u8RequestCount >= ZNWKS_MAX_TRIES) {
        ZLOG_INFO("join of 0x%04x given up after %d tries in state %d", p->u16ShortId, p->u8RequestCount,
                  p->u8State);
        ZNWKS_iJoinInfoFree(p);
        return false;
    }
    p->u8RequestCount++;
    return true;
}

// The index stays 0 if no endpoint listed the Basic cluster, so the first endpoint is then used.
// Endpoint 1 is the fallback when there is no endpoint list at all.
uint8_t basic_endpoint(const ZNWKS_tsJoinInfo *p)
{
    if (p->ppsEndpointList && p->u8BasicEndpointIndex < p->u8EndpointCount &&
        p->ppsEndpointList[p->u8BasicEndpointIndex]) {
        return p->ppsEndpointList[p->u8BasicEndpointIndex]->u8Endpoint;
    }
    return 1;
}

// Key 0 passes too, which is what a record holds before its model id arrives. Such a device is
// therefore asked for it.
bool model_key_read(uint32_t u32Key)
{
    return u32Key <= 300 || u32Key == ZDEV_MODEL_KEY_UNKNOWN;
}

// Common exit of the descriptor phase, reached after the last simple descriptor or at once when
// the device has no endpoints. The try count restarts because the next state sends requests of
// another kind.
void after_descriptors(ZNWKS_tsJoinInfo *p)
{
    p->u8RequestCount = 0;
    p->u8EndpointPos = 0;
    p->u8ClusterPos = 0;
    // A nonzero IAS endpoint means that some simple descriptor listed the IAS Zone cluster. That
    // device gets its CIE address written before the Basic reads.
    p->u8State = p->u8IasEndpoint ? ZNWKS_STATE_IAS_CIE : ZNWKS_STATE_BASIC_READ;
    start_timer(p, ZNWKS_STEP_MS);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lookups

ZNWKS_tsJoinInfo *ZNWKS_psJoinListHead(void)
{
    return s_psHead;
}

// Returns the oldest matching record, or NULL.
ZNWKS_tsJoinInfo *ZNWKS_psJoinDeviceFindByAddr(ZCL_tsAddress sAddr)
{
    for (ZNWKS_tsJoinInfo *p = s_psHead; p; p = p->psNext) {
        if (sAddr.u32Mode == ZCL_ADDR_MODE_SHORT) {
            if (p->u16ShortId == (uint16_t)sAddr.u64Value) {
                return p;
            }
        } else if (sAddr.u32Mode == ZCL_ADDR_MODE_IEEE) {
            if (p->u64IEEEAddr == sAddr.u64Value) {
                return p;
            }
        } else {
            // An address mode that is neither short nor IEEE matches the first record in the list.
            return p;
        }
    }
    return NULL;
}

// The int result leaves room for -1 (no record) beside all 16-bit ids. A result of 0 means a
// record whose short id is not known yet.
int ZNWKS_psJoinDeviceShortIdFromList(ZCL_tsAddress sAddr)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    return p ? p->u16ShortId : -1;
}

// Looks in the registry, not in the join list: -1 means the device is not registered.
int ZNWKS_iDeviceLeaveHandle(ZCL_tsAddress sAddr)
{
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByAddr(sAddr);
    if (!psEntry) {
        return -1;
    }
    return ZDEV_iDeviceObjectLeave(psEntry);
}

// ---------------------------------------------------------------------------------------------
// Records

int ZNWKS_iJoinInfoFree(ZNWKS_tsJoinInfo *psInfo)
{
    if (!psInfo) {
        return -1;
    }
    ZLOG_DEBUG("0x%04x, 0x%" PRIx64, psInfo->u16ShortId, psInfo->u64IEEEAddr);
    // Walking the links rather than the records lets the head be unlinked like any other. A record
    // that was never appended is simply not found and is still freed.
    for (ZNWKS_tsJoinInfo **pp = &s_psHead; *pp; pp = &(*pp)->psNext) {
        if (*pp == psInfo) {
            *pp = psInfo->psNext;
            break;
        }
    }
    // The timer goes first, while its id can still be read from the record.
    cancel_timer(psInfo);
    endpoints_free(psInfo);
    free(psInfo);
    return 0;
}

// Each free moves the head on to the next record, which is what ends this loop.
void ZNWKS_vJoinListClear(void)
{
    while (s_psHead) {
        ZNWKS_iJoinInfoFree(s_psHead);
    }
}

// ---------------------------------------------------------------------------------------------
// Entries

int ZNWKS_iJoinAnnounce(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8MacCapability, uint8_t u8KeyFlag)
{
    ZLOG_DEBUG("announce 0x%04x 0x%" PRIx64 " cap:0x%02x key:%d", u16Short, u64Ieee, u8MacCapability, u8KeyFlag);
    ZNWKS_tsJoinInfo *psRecord = NULL;
    int iCount = 0;
    for (ZNWKS_tsJoinInfo *p = s_psHead; p; p = p->psNext) {
        iCount++;
        // Either address is enough for a match, since a record made from an early report knows
        // only one of them.
        if (p->u64IEEEAddr == u64Ieee || p->u16ShortId == u16Short) {
            // A match further down the list belongs to a device waiting behind another join, so it
            // is told to leave like a newcomer.
            if (p != s_psHead) {
                ZDO_vManagementLeaveRequest(u16Short, u64Ieee, 0, 0);
                return -1;
            }
            psRecord = p;
            break;
        }
    }
    if (psRecord) {
        // Both addresses are refreshed, which completes a record opened by a model id or version
        // report. State and collected values are kept, so the interview does not start over.
        psRecord->u16ShortId = u16Short;
        psRecord->u64IEEEAddr = u64Ieee;
        psRecord->u8MacCapability = u8MacCapability;
        psRecord->u8Announced = 1;
    } else {
        if (s_psHead) {
            // Only one device joins at a time: the others are sent away until it is done.
            ZLOG_INFO("u8JoinCnt:%d/%d", iCount, 1);
            ZDO_vManagementLeaveRequest(u16Short, u64Ieee, 0, 0);
            return -1;
        }
        ZLOG_INFO("new device");
        psRecord = join_record_new();
        if (!psRecord) {
            ZLOG_ERROR("join malloc fail");
            return -1;
        }
        psRecord->u8State = ZNWKS_STATE_ANNOUNCED;
        psRecord->u16ShortId = u16Short;
        psRecord->u64IEEEAddr = u64Ieee;
        psRecord->u8MacCapability = u8MacCapability;
        psRecord->u8KeyFlag = u8KeyFlag;
        psRecord->u8Announced = 1;
        append(psRecord);
    }
    // A timer already running is left alone, so repeated announces do not push the next step back.
    // It must be started before the event below, which may free the record.
    if (!psRecord->u16TimerId) {
        start_timer(psRecord, ZNWKS_ANNOUNCE_MS);
    }
    // The record may be gone after this call. The result is 0 even if the event ended the join.
    join_event(ZNWKS_EVENT_ANNOUNCE, psRecord);
    return 0;
}

// A model id can arrive before the announce. It then opens a record of its own, which waits
// ZNWKS_REPORT_FIRST_MS for the device to announce itself.
int ZNWKS_iJoinModelId(ZCL_tsAddress sAddr, const char *pcModelId)
{
    if (!pcModelId) {
        pcModelId = "";
    }
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    // The first model id counts and later ones are ignored, so the model key cannot change during
    // a join.
    if (p && p->acModelId[0]) {
        return 0;
    }
    // sizeof does not evaluate its operand, so p may be NULL here. An id as long as the array is
    // refused as well, because the terminating NUL would not fit, and a shortened id could select
    // another model key.
    if (strlen(pcModelId) >= sizeof(p->acModelId)) {
        ZLOG_WARN("model id of %u characters does not fit the join record: refused", (unsigned)strlen(pcModelId));
        return 0;
    }
    if (!p) {
        p = join_record_new();
        if (!p) {
            ZLOG_ERROR("join malloc fail");
            return -1;
        }
        p->u8State = ZNWKS_STATE_MODEL_FIRST;
        set_address(p, sAddr);
        append(p);
        start_timer(p, ZNWKS_REPORT_FIRST_MS);
    }
    snprintf(p->acModelId, sizeof(p->acModelId), "%s", pcModelId);
    p->u32ModelKey = ZDEV_u32GetModelKeyById(p->acModelId);
    ZLOG_INFO("u32ModelKey:%d pu8ModelID:%s ", (int)p->u32ModelKey, p->acModelId);
    // An empty model id, also the one substituted for NULL, is refused by this event and the
    // record is freed.
    join_event(ZNWKS_EVENT_MODEL_ID, p);
    return 0;
}

// Version 3 as the first report raises both version events in this one call. Version 1 raises the
// first event, is read back, and raises the second only when the device answers; if that answer is
// 3, u32Version stays 1 and the confirmed version becomes 3.
int ZNWKS_iJoinVersion(ZCL_tsAddress sAddr, uint32_t u32Version)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    if (p) {
        // Zero stands for not reported yet, so the version event is raised by the first report
        // only.
        if (p->u32Version == 0) {
            p->u32Version = u32Version;
            // The binding is copied before the event because p may be freed by it. Comparing it
            // afterwards also catches a new record that was given the same memory.
            uint32_t u32Binding = p->u32Binding;
            join_event(ZNWKS_EVENT_VERSION, p);
            // The event may have ended the join.
            if (!in_list(p) || p->u32Binding != u32Binding) {
                return 0;
            }
        }
    } else {
        ZLOG_INFO("none the device join: 0x%" PRIx64, sAddr.u64Value);
        p = join_record_new();
        if (!p) {
            ZLOG_ERROR("join malloc fail");
            return -1;
        }
        p->u8State = ZNWKS_STATE_VERSION_FIRST;
        p->u32Version = u32Version;
        set_address(p, sAddr);
        append(p);
        start_timer(p, ZNWKS_REPORT_FIRST_MS);
        uint32_t u32Binding = p->u32Binding;
        join_event(ZNWKS_EVENT_VERSION, p);
        if (!in_list(p) || p->u32Binding != u32Binding) {
            return 0;
        }
    }
    // A version of 1 counts only once the device has said it a second time, after one read back.
    if (u32Version == 1) {
        if (p->u32ConfirmedVersion == ZNWKS_VERSION_REREAD) {
            p->u32ConfirmedVersion = 1;
            join_event(ZNWKS_EVENT_VERSION_CONFIRMED, p);
        } else if (p->u32ConfirmedVersion == 0) {
            // The marker records that the read is under way, so the next report of 1 is taken as
            // the confirmation and no second read is sent.
            p->u32ConfirmedVersion = ZNWKS_VERSION_REREAD;
            read_basic(record_addr(p), 1, 0x0001);
        }
    } else if (p->u32ConfirmedVersion == 0 || p->u32ConfirmedVersion == ZNWKS_VERSION_REREAD) {
        p->u32ConfirmedVersion = u32Version;
        join_event(ZNWKS_EVENT_VERSION_CONFIRMED, p);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Descriptor responses

void ZNWKS_vNodeDescriptorRsp(ZCL_tsAddress sAddr, uint16_t u16ManufacturerCode, uint16_t u16ServerMask)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    // Only the state that asked accepts the answer. A late or repeated one is dropped, so it
    // cannot set the interview back.
    if (!p || p->u8State != ZNWKS_STATE_NODE_DESC) {
        return;
    }
    cancel_timer(p);
    p->u16ManufacturerCode = u16ManufacturerCode;
    // The revision sits in bits 9 to 15 of the server mask: 0x2C40 >> 9 gives 22.
    p->u8StackRevision = (uint8_t)(u16ServerMask >> 9);
    ZLOG_INFO("u16ManufacturerCode:0x%04x", u16ManufacturerCode);
    ZLOG_INFO("u8StackRevision:%d", p->u8StackRevision);
    p->u8State = ZNWKS_STATE_NODE_DESC_DONE;
    start_timer(p, ZNWKS_STEP_MS);
}

void ZNWKS_vActiveEndPointRsp(ZCL_tsAddress sAddr, uint8_t u8Count, const uint8_t *pu8Endpoints)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    if (!p || p->u8State != ZNWKS_STATE_ACTIVE_EP) {
        return;
    }
    cancel_timer(p);
    // The old list must be released while the count still describes it, and the count is reset
    // only then.
    endpoints_free(p);
    p->u8EndpointCount = 0;
    if (u8Count && pu8Endpoints) {
        p->ppsEndpointList = (ZNWKS_tsEndpoint **)calloc(u8Count, sizeof(ZNWKS_tsEndpoint *));
        if (!p->ppsEndpointList) {
            ZLOG_ERROR("malloc fail");
            ZNWKS_iJoinInfoFree(p);
            return;
        }
        // The count is set before the entries are filled, so a failure halfway lets
        // ZNWKS_iJoinInfoFree release those already made.
        p->u8EndpointCount = u8Count;
        for (unsigned i = 0; i < u8Count; i++) {
            p->ppsEndpointList[i] = (ZNWKS_tsEndpoint *)calloc(1, sizeof(ZNWKS_tsEndpoint));
            if (!p->ppsEndpointList[i]) {
                ZLOG_ERROR("malloc fail");
                ZNWKS_iJoinInfoFree(p);
                return;
            }
            p->ppsEndpointList[i]->u8Endpoint = pu8Endpoints[i];
        }
    }
    p->u8State = ZNWKS_STATE_ACTIVE_EP_DONE;
    start_timer(p, ZNWKS_STEP_MS);
    for (unsigned i = 0; i < p->u8EndpointCount; i++) {
        ZLOG_DEBUG("endpoint[%u]: %d", i, p->ppsEndpointList[i]->u8Endpoint);
    }
}

void ZNWKS_vSimpleDescriptorRsp(ZCL_tsAddress sAddr, uint8_t u8Endpoint, uint8_t u8Version, uint16_t u16ProfileId,
                                uint16_t u16DeviceId, uint8_t u8InCount, const uint16_t *pu16In, uint8_t u8OutCount,
                                const uint16_t *pu16Out)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    if (!p || p->u8State != ZNWKS_STATE_SIMPLE_DESC || !p->ppsEndpointList) {
        return;
    }
    unsigned idx = 0;
    ZNWKS_tsEndpoint *e = NULL;
    for (; idx < p->u8EndpointCount; idx++) {
        if (p->ppsEndpointList[idx] && p->ppsEndpointList[idx]->u8Endpoint == u8Endpoint) {
            e = p->ppsEndpointList[idx];
            break;
        }
    }
    // Both lists present means this endpoint has been described already, so a duplicate answer is
    // ignored.
    if (!e || (e->psInClusterList && e->psOutClusterList)) {
        return;
    }
    // The timer is still running at this point, so after an unusable answer the same request goes
    // out again.
    if ((u8InCount && !pu16In) || (u8OutCount && !pu16Out)) {
        return;
    }
    cancel_timer(p);
    // One entry at least, so an empty list still counts as received.
    free(e->psInClusterList);
    free(e->psOutClusterList);
    e->psInClusterList = (ZCL_tsDevClusterInfo *)calloc(u8InCount ? u8InCount : 1, sizeof(ZCL_tsDevClusterInfo));
    e->psOutClusterList = (ZCL_tsDevClusterInfo *)calloc(u8OutCount ? u8OutCount : 1, sizeof(ZCL_tsDevClusterInfo));
    if (!e->psInClusterList || !e->psOutClusterList) {
        ZLOG_ERROR("malloc fail");
        ZNWKS_iJoinInfoFree(p);
        return;
    }
    e->u16ProfileId = u16ProfileId;
    e->u16DeviceId = u16DeviceId;
    e->u8Version = u8Version;
    e->u8InClusterCount = u8InCount;
    e->u8OutClusterCount = u8OutCount;
    for (unsigned i = 0; i < u8InCount; i++) {
        e->psInClusterList[i].u16ClusterId = pu16In[i];
        if (pu16In[i] == ZCL_CLUSTER_BASIC) {
            // If several endpoints list the Basic cluster, the one answered last is used. The same
            // goes for the IAS endpoint below.
            p->u8BasicEndpointIndex = (uint8_t)idx;
        } else if (pu16In[i] == ZCL_CLUSTER_IAS_ZONE) {
            p->u8IasEndpoint = u8Endpoint;
        }
    }
    for (unsigned i = 0; i < u8OutCount; i++) {
        e->psOutClusterList[i].u16ClusterId = pu16Out[i];
    }
    p->u8State = ZNWKS_STATE_SIMPLE_DESC_DONE;
    start_timer(p, ZNWKS_STEP_MS);
}

// The result depends on the case: 0 without a record, the current state if no CIE write was
// awaited, otherwise the id of the timer started for the Basic reads.
int ZNWKS_vIASWriteCIEAddrRsp(ZCL_tsAddress sAddr)
{
    ZNWKS_tsJoinInfo *p = ZNWKS_psJoinDeviceFindByAddr(sAddr);
    if (!p) {
        return 0;
    }
    if (p->u8State != ZNWKS_STATE_IAS_CIE) {
        return p->u8State;
    }
    cancel_timer(p);
    p->u8RequestCount = 0;
    p->u8State = ZNWKS_STATE_BASIC_READ;
    start_timer(p, ZNWKS_STEP_MS);
    return p->u16TimerId;
}

// No join step waits for a bind answer or for a report configuration answer, so both are accepted
// and ignored.
void ZNWKS_vClusterBindRsp(ZCL_tsAddress, uint8_t) {}

void ZNWKS_vConfigureReportRsp(ZCL_tsAddress, uint16_t) {}

// ---------------------------------------------------------------------------------------------
// The timer task

static ZNWKS_tsJoinInfo *join_by_binding(uintptr_t uBinding)
{
    // NULL is a normal result: the join ended between the timer's start and its firing.
    ZNWKS_tsJoinInfo *p = s_psHead;
    while (p && p->u32Binding != (uint32_t)uBinding) {
        p = p->psNext;
    }
    return p;
}

// The simple descriptor of the endpoint at the interview's position, asked again until answered.
static void simple_desc_request(ZNWKS_tsJoinInfo *p)
{
    // The try is counted even when there is no entry to ask for, so a missing endpoint list also
    // ends the join after the last try.
    if (!retry(p)) return;
    if (p->ppsEndpointList && p->u8EndpointPos < p->u8EndpointCount && p->ppsEndpointList[p->u8EndpointPos]) {
        ZDO_vSimpleDescriptorRequest(p->u16ShortId, p->ppsEndpointList[p->u8EndpointPos]->u8Endpoint);
    } else {
        ZLOG_PRINT_AS("ZNWKS_vJoinTask", ZLOG_LEVEL_INFO, "Endpoint list is null !");
    }
    start_timer(p, ZNWKS_DESC_RETRY_MS);
}

// An IAS zone learns the coordinator's address as its CIE, unless device and coordinator are both
// the maker's own, which know each other: then straight on to the Basic reads.
static void ias_cie_step(ZNWKS_tsJoinInfo *p)
{
    uint16_t u16Maker = ZCFG_psGetSettings()->u16ManufacturerCode;
    const ZDEV_tsDevListItem *psCoor = ZDEV_sUp.pfnCoordinator();
    // A coordinator missing from the registry counts as manufacturer code 0.
    uint16_t u16Coor = (psCoor && psCoor->psDevObject) ? psCoor->psDevObject->u16ManufacturerCode : 0;
    if (u16Coor == u16Maker && p->u16ManufacturerCode == u16Maker) {
        p->u8State = ZNWKS_STATE_BASIC_READ;
        start_timer(p, ZNWKS_STEP_MS);
        return;
    }
    // The state does not change here. ZNWKS_vIASWriteCIEAddrRsp moves it on, and without an answer
    // the write is repeated until the tries run out.
    if (retry(p)) {
        uint64_t u64Cie = ZDEV_sUp.pfnCoordinatorMac();
        ZCL_tsRequestInfo sReq = join_request();
        ZclGeneralCmd_iWriteAttributeCmd(short_addr(p), ZCL_CLUSTER_IAS_ZONE, 0x0010, p->u8IasEndpoint, 0, 0xF0,
                                         (const uint8_t *)&u64Cie, sizeof(u64Cie), &sReq);
        start_timer(p, ZNWKS_ATTR_RETRY_MS);
    }
}

// Drives the interview one step per timer: node descriptor, active endpoints, a simple descriptor
// for each endpoint, the CIE address if needed, then the Basic reads. A requesting state repeats
// itself until the response handler sets the matching done state, and the done state prepares the
// next request.
void ZNWKS_vJoinTask(uint16_t u16TimerId, uintptr_t uBinding)
{
    ZNWKS_tsJoinInfo *p = join_by_binding(uBinding);
    if (!p) {
        return;
    }
    // Clearing the id keeps start_timer from removing a timer that no longer exists, whose id
    // might by then belong to another one.
    if (p->u16TimerId == u16TimerId) {
        p->u16TimerId = 0;  // a one-shot timer is gone once it fired
    }
    ZLOG_DEBUG("status: %d, request cnt:%d", p->u8State, p->u8RequestCount);
    switch (p->u8State) {
    case ZNWKS_STATE_MODEL_FIRST:
    case ZNWKS_STATE_VERSION_FIRST:
        // A device that reported but never announced itself is dropped here. An announced one is
        // kept, without a new timer.
        if (!p->u8Announced) {
            ZNWKS_iJoinInfoFree(p);
        }
        break;
    case ZNWKS_STATE_ANNOUNCED:
        // Nothing is sent yet: the first node descriptor request goes out when the next timer
        // fires.
        p->u8State = ZNWKS_STATE_NODE_DESC;
        p->u8RequestCount = 0;
        start_timer(p, ZNWKS_REPORT_FIRST_MS);
        break;
    case ZNWKS_STATE_NODE_DESC:
        if (retry(p)) {
            ZDO_vNodeDescriptorRequest(p->u16ShortId);
            start_timer(p, ZNWKS_DESC_RETRY_MS);
        }
        break;
    case ZNWKS_STATE_NODE_DESC_DONE:
        p->u8State = ZNWKS_STATE_ACTIVE_EP;
        p->u8RequestCount = 0;
        start_timer(p, ZNWKS_STEP_MS);
        break;
    case ZNWKS_STATE_ACTIVE_EP:
        if (retry(p)) {
            ZDO_vActiveEndPointRequest(p->u16ShortId);
            start_timer(p, ZNWKS_DESC_RETRY_MS);
        }
        break;
    case ZNWKS_STATE_ACTIVE_EP_DONE:
        p->u8RequestCount = 0;
        p->u8EndpointPos = 0;
        if (p->u8EndpointCount == 0) {
            // No endpoint to describe: nothing to read past.
            after_descriptors(p);
            break;
        }
        p->u8State = ZNWKS_STATE_SIMPLE_DESC;
        start_timer(p, ZNWKS_STEP_MS);
        break;
    case ZNWKS_STATE_SIMPLE_DESC:
        simple_desc_request(p);
        break;
    case ZNWKS_STATE_SIMPLE_DESC_DONE:
        // With three endpoints the position runs 0, 1, 2, and on reaching 3 the descriptor phase
        // is over.
        p->u8EndpointPos++;
        if (p->u8EndpointPos < p->u8EndpointCount) {
            p->u8State = ZNWKS_STATE_SIMPLE_DESC;
            p->u8RequestCount = 0;
            start_timer(p, ZNWKS_STEP_MS);
        } else {
            after_descriptors(p);
        }
        break;
    case ZNWKS_STATE_BASIC_READ:
        if (retry(p)) {
            // In the ZCL Basic cluster 0x0001 is the application version and 0x0005 the model
            // identifier. For other model keys nothing is sent, but the tries still count.
            if (model_key_read(p->u32ModelKey)) {
                uint8_t u8Ep = basic_endpoint(p);
                read_basic(short_addr(p), u8Ep, 0x0001);
                read_basic(short_addr(p), u8Ep, 0x0005);
            }
            // No step follows this state. The join ends when join_event has gathered everything,
            // or when retry() gives up.
            start_timer(p, ZNWKS_ATTR_RETRY_MS);
        }
        break;
    case ZNWKS_STATE_IAS_CIE:
        ias_cie_step(p);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Install code and the newly associated device

void ZNWKS_vSetJoinInstallCode(const uint8_t *pu8Code, uint8_t u8Len)
{
    // A refused code leaves the one set earlier in place. Length 0 is accepted and just clears it.
    if (u8Len > sizeof(s_au8JoinInstallCode) || (u8Len && !pu8Code)) {
        ZLOG_ERROR("install code of %d bytes refused", u8Len);
        return;
    }
    // Wiping first means a shorter code leaves no bytes of a longer one behind it.
    ZNWKS_vClearJoinInstallCode();
    if (u8Len) {
        memcpy(s_au8JoinInstallCode, pu8Code, u8Len);
    }
    s_u8JoinInstallCodeLen = u8Len;
}

// The pointer leads to the module's own buffer, so its contents last only until the code is set or
// cleared again. Without a code the result is NULL and the length 0.
const uint8_t *ZNWKS_psGetJoinInstallCode(uint8_t *pu8Len)
{
    if (pu8Len) {
        *pu8Len = s_u8JoinInstallCodeLen;
    }
    return s_u8JoinInstallCodeLen ? s_au8JoinInstallCode : NULL;
}

void ZNWKS_vClearJoinInstallCode(void)
{
    // Writing through a volatile pointer keeps the wipe from being optimised away. The whole
    // buffer is cleared, not just the length in use.
    volatile uint8_t *p = s_au8JoinInstallCode;
    for (size_t i = 0; i < sizeof(s_au8JoinInstallCode); i++) {
        p[i] = 0;
    }
    s_u8JoinInstallCodeLen = 0;
}

void ZNWKS_vSetJoinMac(uint64_t u64Mac)
{
    s_u64JoinMac = u64Mac;
}

uint64_t ZNWKS_u64GetJoinMac(void)
{
    return s_u64JoinMac;
}

void ZNWKS_vSetJoinShortId(uint16_t u16Short)
{
    s_u16JoinShort = u16Short;
}

uint16_t ZNWKS_u16GetJoinShortId(void)
{
    return s_u16JoinShort;
}

void ZNWKS_vSetJoinParentId(uint16_t u16Short)
{
    s_u16JoinParent = u16Short;
}

// Reading uses the value up: a second call returns 0 until a parent is set again, unlike the MAC
// and short id getters, which leave theirs in place.
uint16_t ZNWKS_u16TakeJoinParentId(void)
{
    uint16_t u = s_u16JoinParent;
    s_u16JoinParent = 0;
    return u;
}
