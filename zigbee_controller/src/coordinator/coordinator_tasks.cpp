// Periodic tasks and reports of the coordinator (see coordinator_tasks.h).
#include "coordinator/coordinator_tasks.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_cmd.h"
#include "coordinator/coordinator_report.h"
#include "devices/device.h"
#include "devices/device_file.h"
#include "devices/device_join.h"
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "file_store.h"
#include "tool/byte_buffer.h"
#include "tool/utility.h"
#include "zlog.h"
#include "ztimer.h"
#include "zuart.h"

namespace {

// Route states of a device object.
constexpr uint8_t kRouteIdle = 0;
// A query is out. For a listed device u64RouteUpdateTime then holds the moment it was asked.
constexpr uint8_t kRouteAsked = 1;
constexpr uint8_t kRouteAnswered = 2;
// Lets later passes step over a silent device instead of waiting for it again in the same round.
constexpr uint8_t kRouteTimedOut = 3;

constexpr size_t kHeadLen = 10;     // format, count, 8-byte address
constexpr size_t kEntryLen = 13;    // per neighbour in a record
constexpr size_t kLqiEntryLen = 21; // per neighbour in the coordinator's answer
constexpr size_t kRouterEntryLen = 4;

// Timer ids, 0 for none pending. The one-shot callbacks clear their id when they fire, so
// restart() does not hand an expired id to ZTIMER_vRemove.
uint16_t s_u16NwkReportTimer;
uint16_t s_u16RouteTimer;
uint16_t s_u16DailyTimer;
uint16_t s_u16HealthTimer;

// Assembly of a neighbour table that the coordinator returns in parts.
struct {
    bool bInUse;
    uint16_t u16Short;
    // Start index the next part must carry; a part with another one is refused.
    uint16_t u16Expected;
    uint8_t u8Total;
    uint16_t u16Len;
    uint8_t au8Data[ZCDEV_NEIGHBOUR_BUF];
} s_sTable;

// Network checks sent since the last answer; an answer sets it back to 0.
uint8_t s_u8CheckCount;
// False until the first check, because s_u64LastCheck alone cannot tell "not yet" from a check at
// time 0.
bool s_bChecked;
uint64_t s_u64LastCheck;
ZCDEV_tpfnExit s_pfnExit;

uint64_t now_ms(void)
{
    return ZTIMER_u64Now();
}

// Replaces a pending timer instead of adding one, so repeated calls push the event back and it
// still happens once.
void restart(uint16_t *pu16Timer, uint32_t u32Ms, ZTIMER_tpfnCallback pfn, uintptr_t uUser)
{
    if (*pu16Timer) {
        ZTIMER_vRemove(*pu16Timer);
    }
    *pu16Timer = ZTIMER_vCreat(u32Ms, 1, 0, pfn, uUser);
}

void cloud_link_cb(uint16_t, uintptr_t)
{
    ZCDEV_vReportCloudLinkTask();
}

void custom_value_cb(uint16_t, uintptr_t)
{
    ZCDEV_vReportCustomValueTask();
}

void nwk_report_cb(uint16_t, uintptr_t)
{
    s_u16NwkReportTimer = 0;
    ZCDEV_vDelayReportNwkInfoTask();
}

void route_cb(uint16_t, uintptr_t uFlag)
{
    // Cleared before the task runs: the task may arm this timer again, and clearing afterwards
    // would lose the new id.
    s_u16RouteTimer = 0;
    ZCDEV_vRouteUpdateTask((uint8_t)uFlag);
}

void daily_cb(uint16_t, uintptr_t)
{
    ZCDEV_vNwkTimerTask();
}

void health_arm(void);

void health_cb(uint16_t, uintptr_t)
{
    s_u16HealthTimer = 0;
    ZCDEV_iCheckCoorNwkInfo();
    health_arm();
}

// The network check runs at most once per spacing: between checks the timer is armed for the first
// of its 5 s ticks on which one can be due, not for every tick.
void health_arm(void)
{
    // One period is used for the first check and when a check is already due. Otherwise the
    // remaining time is rounded up to whole periods, so the check is due when the timer fires:
    // with a 5000 ms period and 12001 ms left, (12001 + 4999) / 5000 = 3 periods, 15000 ms.
    uint64_t u64Ms = ZCDEV_HEALTH_PERIOD_MS;
    uint64_t u64Since = now_ms() - s_u64LastCheck;
    if (s_bChecked && u64Since < ZCDEV_HEALTH_SPACING_MS) {
        uint64_t u64Rest = ZCDEV_HEALTH_SPACING_MS - u64Since;
        u64Ms = (u64Rest + ZCDEV_HEALTH_PERIOD_MS - 1) / ZCDEV_HEALTH_PERIOD_MS * ZCDEV_HEALTH_PERIOD_MS;
    }
    s_u16HealthTimer = ZTIMER_vCreat((uint32_t)u64Ms, 1, 0, health_cb, 0);
}

// Two lowercase digits per byte, high nibble first (0xA5 gives "a5"). pcOut must hold 2 * len + 1
// characters.
void hex_of(const uint8_t *pu8, size_t len, char *pcOut)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        pcOut[2 * i] = kDigits[pu8[i] >> 4];
        pcOut[2 * i + 1] = kDigits[pu8[i] & 0x0F];
    }
    pcOut[2 * len] = '\0';
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

void put_be64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = (uint8_t)(v >> (56 - 8 * i));
    }
}

// Sends a finished record (CRC appended here) north for the node.
void finish_record(uint16_t u16Short, uint8_t *pu8Record, size_t len)
{
    // The CRC covers everything before it and is stored high byte first, so the buffer needs four
    // spare bytes behind len. Three neighbours make 10 + 3 * 13 = 49 bytes, 53 with the CRC and
    // 106 hex digits.
    put_be32(pu8Record + len, crc32_compute(0, pu8Record, len));
    len += 4;
    char acHex[2 * ZCDEV_NEIGHBOUR_BUF + 1];
    hex_of(pu8Record, len, acHex);
    ZLOG_DEBUG("offet:%zu data_len:%zu ", len, len);
    ZLOG_DEBUG("data:%s  ", acHex);
    ZCDEV_vReoprtRouteInfo(u16Short, acHex, 2 * len);
}

// Asks for the table from index 0 and arms the wait on the shared route timer. If no answer
// replaces that timer, its expiry moves the collection on. Flag 2, like 0, continues the current
// round.
void query(uint16_t u16Short)
{
    ZCDEV_iQueryLQIReq(u16Short, 0);
    restart(&s_u16RouteTimer, ZCDEV_ROUTE_WAIT_MS, route_cb, 2);
}

}  // namespace

// May be called again for the daily and health timers: their old timers are removed first, so
// neither runs twice. The first cloud-link report is a one-shot whose id is not kept.
void ZCDEV_vPeriodicStart(void)
{
    ZTIMER_vCreat(ZCDEV_CLOUD_LINK_REPORT_MS, 1, 0, cloud_link_cb, 0);
    if (s_u16DailyTimer) {
        ZTIMER_vRemove(s_u16DailyTimer);
    }
    s_u16DailyTimer = ZTIMER_vCreat(ZCDEV_DAILY_PERIOD_MS, 0, 1, daily_cb, 0);
    // The network check is armed only on a link that has the vendor commands.
    if (ZCDEV_psLink()->bVendorCommands) {
        if (s_u16HealthTimer) {
            ZTIMER_vRemove(s_u16HealthTimer);
        }
        health_arm();
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up reports

void ZCDEV_vReportCloudLinkTask(void)
{
    ZCDEV_iReportCloudLinkValue(1);
    ZCDEV_vReportCustomValueTask();
}

int ZCDEV_iReportCloudLinkValue(uint32_t u32Value)
{
    ZLOG_INFO("get cloud link value");
    ZCDEV_iReportValue(NULL, ZCDEV_PPTID_CLOUD_LINK, 0x23, &u32Value);
    return 0;
}

// Reports the coordinator's MAC address once it is known. While it is still 0 the function arms
// itself again and reports nothing.
void ZCDEV_vReportCustomValueTask(void)
{
    uint64_t u64Mac = ZCDEV_u64GetCoordinatorMac();
    if (u64Mac != 0) {
        ZCDEV_iReportValue(NULL, ZCDEV_PPTID_CUSTOM_VALUE, 0xF0, &u64Mac);
        return;
    }
    ZLOG_INFO("coor u64MacAddr: 0x%016llx ", (unsigned long long)u64Mac);
    ZTIMER_vCreat(ZCDEV_CLOUD_LINK_REPORT_MS, 1, 0, custom_value_cb, 0);
}

// A second call before the delay has passed restarts it, so a burst of changes ends in one report.
int ZCDEV_vDelayReportNwkInfo(uint32_t u32DelayMs)
{
    ZLOG_INFO("report nwk info ");
    restart(&s_u16NwkReportTimer, u32DelayMs, nwk_report_cb, 0);
    return 0;
}

void ZCDEV_vDelayReportNwkInfoTask(void)
{
    uint8_t u8Channel = ZCDEV_u8GetCoordinatorChannel();
    uint16_t u16Pan = ZCDEV_u16GetCoordinatorPanId();
    ZAPI_tsPropertyItem *psFirst = NULL;
    ZAPI_tsPropertyItem *psPan = NULL;
    if (ZAPI_iPropertyItemCreat(&psFirst, 0x20, 0, 0, 0, 0x6003, &u8Channel) != 0) {
        return;
    }
    // The PAN id is chained behind the channel so both go in one report; if its item cannot be
    // made, the channel goes alone.
    if (ZAPI_iPropertyItemCreat(&psPan, 0x21, 0, 0, 0, 0x6004, &u16Pan) == 0) {
        psFirst->psNext = psPan;
    }
    ZAPI_iReport(ZCDEV_psGetCoordinator()->psDevObject, psFirst, 0);
    ZAPI_vPropertyItemFree(psFirst);
}

// ---------------------------------------------------------------------------------------------
// Neighbour collection

int ZCDEV_vSetRouteUpdateEnable(uint32_t u32DelayMs)
{
    ZLOG_INFO("enable update route info ");
    restart(&s_u16RouteTimer, u32DelayMs, route_cb, 1);
    return 0;
}

// One step of the neighbour collection, driven by the route timer. Flag 1 first resets the
// coordinator and every listed device to idle; other flags continue. The coordinator is asked
// first, then one device per step. Each step walks the list from its head again and lets the
// stored states decide, so no position is kept between steps and the list may change in the
// meantime.
void ZCDEV_vRouteUpdateTask(uint8_t u8StartFlag)
{
    ZLOG_INFO("enable update route info status:%d ", u8StartFlag);
    const ZCDEV_tsCoordinatorInfo *psInfo = ZCDEV_psGetCoordinatorInfo();
    uint64_t u64Now = now_ms();
    if (u8StartFlag == 1) {
        ZCDEV_vSetRouteState(kRouteIdle);
        for (ZDEV_tsDevListItem *p = ZDEV_psGetDeviceListHead(); p; p = p->next) {
            p->psDevObject->u8RouteUpdateState = kRouteIdle;
            p->psDevObject->u64RouteUpdateTime = u64Now;
        }
    }
    // Return after the query: the devices follow when the timer fires, whether or not the
    // coordinator has answered by then.
    if (psInfo->u8RouteState == kRouteIdle) {
        ZCDEV_vSetRouteState(kRouteAsked);
        query(0x0000);
        return;
    }
    for (ZDEV_tsDevListItem *p = ZDEV_psGetDeviceListHead(); p; p = p->next) {
        ZDEV_tsDevObject *o = p->psDevObject;
        if (o->u8RouteUpdateState == kRouteAsked) {
            // A device that has used up its wait is given up, and the same pass goes on to the
            // next one.
            if (u64Now - o->u64RouteUpdateTime >= ZCDEV_ROUTE_WAIT_MS) {
                o->u8RouteUpdateState = kRouteTimedOut;
                continue;
            }
            // Still within its wait: look again later rather than ask a second device meanwhile.
            restart(&s_u16RouteTimer, ZCDEV_ROUTE_POLL_MS, route_cb, 0);
            return;
        }
        // Devices with iStdFlag 0 are not queried and stay idle, which does not keep the round
        // from completing.
        if (o->u8RouteUpdateState == kRouteIdle && o->iStdFlag) {
            o->u8RouteUpdateState = kRouteAsked;
            o->u64RouteUpdateTime = u64Now;
            query(o->u16ShortId);
            return;
        }
    }
    ZLOG_INFO("neighbour collection complete");
}

// Both kinds of neighbour record end here. Marking the node as answered is what lets the next step
// pass over it; short address 0x0000 is the coordinator, whose state is kept apart from the device
// list. A record for an unknown short address is dropped.
void ZCDEV_vReoprtRouteInfo(uint16_t u16ShortId, const char *pcHex, size_t len)
{
    (void)len;
    ZLOG_INFO("shortId:0x%04x , date:%s ", u16ShortId, pcHex);
    ZDEV_tsDevObject *psObject = NULL;
    if (u16ShortId == 0x0000) {
        ZCDEV_vSetRouteState(kRouteAnswered);
        psObject = ZCDEV_psGetCoordinator()->psDevObject;
    } else {
        psObject = ZDEV_psDeviceFindByShortId(u16ShortId);
        if (!psObject) {
            return;
        }
        psObject->u8RouteUpdateState = kRouteAnswered;
    }
    ZCDEV_iReportValue(psObject, ZCDEV_PPTID_NEIGHBOURS, 0x42, pcHex);
}

// Joins the parts of one neighbour table into a single record. A part starting at 0 begins a new
// assembly and discards an unfinished one; a later part must match the node, the total and the
// expected index. While entries are missing the next part is requested, and the last part sends
// the record. Returns -1 for a part that is malformed, from an unknown node or out of order.
int ZCDEV_ibackup_router_nt_to_cloud(const uint8_t *pu8Data, size_t len)
{
    ZBUF_tsReader r(pu8Data, len);
    r.skip(2);
    uint16_t u16Short = r.le16();
    // The mask keeps the total at 31 or less, which bounds the record at 10 + 31 * 13 + 4 = 417
    // bytes.
    uint8_t u8Total = r.u8() & 0x1F;
    uint8_t u8Count = r.u8();
    uint8_t u8Start = r.u8() & 0x1F;
    if (!r.ok()) {
        ZLOG_ERROR("neighbour table answer of %zu bytes: dropped", len);
        return -1;
    }
    ZLOG_INFO("%d: shortid:0x%04x all_neighbor_num:%d  cur_neighbor_num:%d start_idx:%d ", __LINE__, u16Short,
              u8Total, u8Count, u8Start);
    if (u16Short != 0x0000 && !ZDEV_psDeviceFindByShortId(u16Short)) {
        return -1;
    }
    // Checked before anything is copied: two entries need 42 bytes behind the header, and a part
    // with start 3 and count 2 is refused when the total is 4.
    if ((size_t)u8Count * kLqiEntryLen > r.remaining() || u8Start + u8Count > u8Total) {
        ZLOG_ERROR("neighbour table answer: %d entries from %d of %d in %zu bytes: dropped", u8Count, u8Start,
                   u8Total, r.remaining());
        return -1;
    }
    if (u8Start == 0) {
        memset(&s_sTable, 0, sizeof(s_sTable));
        s_sTable.bInUse = true;
        s_sTable.u16Short = u16Short;
        s_sTable.u8Total = u8Total;
        s_sTable.au8Data[0] = 1;
        s_sTable.au8Data[1] = u8Total;
        // Length 2 means that the 8 address bytes are still missing; the first entry supplies
        // them.
        s_sTable.u16Len = 2;
    } else if (!s_sTable.bInUse || u8Start != s_sTable.u16Expected || u16Short != s_sTable.u16Short ||
               u8Total != s_sTable.u8Total) {
        ZLOG_INFO("neighbor_info_length:%d , start_idx:%d ", s_sTable.u16Len, u8Start);
        return -1;
    }
    for (uint8_t i = 0; i < u8Count; i++) {
        const uint8_t *e = r.here();
        r.skip(kLqiEntryLen);
        if (s_sTable.u16Len == 2) {
            memcpy(s_sTable.au8Data + 2, e + 2, 8);  // the extended PAN id of the first entry
            s_sTable.u16Len = kHeadLen;
        }
        // Of the 21 bytes of an entry the first 2 and the last 11 are kept. The 8 between them are
        // the extended PAN id, which the record holds once in its head.
        memcpy(s_sTable.au8Data + s_sTable.u16Len, e, 2);
        memcpy(s_sTable.au8Data + s_sTable.u16Len + 2, e + 10, 11);
        s_sTable.u16Len = (uint16_t)(s_sTable.u16Len + kEntryLen);
    }
    if (u8Start + u8Count < u8Total) {
        s_sTable.u16Expected = (uint16_t)(u8Start + u8Count);
        // Requested directly and not through query(), so the wait timer keeps running from the
        // first request and is not extended per part.
        ZCDEV_iQueryLQIReq(u16Short, (uint8_t)s_sTable.u16Expected);
        return 0;
    }
    finish_record(u16Short, s_sTable.au8Data, s_sTable.u16Len);
    memset(&s_sTable, 0, sizeof(s_sTable));
    // Replaces the remaining wait, so the next node is asked soon after a complete answer.
    restart(&s_u16RouteTimer, ZCDEV_ROUTE_NEXT_MS, route_cb, 0);
    return 0;
}

// Builds the record for a table reported by a router itself: format 1, entry count, the router's
// address high byte first, 13 bytes per neighbour and the CRC. Returns its length, or 0 if the
// report is shorter than its three header bytes or pu8Out cannot hold an empty record. A report
// with no usable entries still gives a 14-byte record.
size_t ZCDEV_szRouterNeighbourRecord(uint64_t u64RouterIeee, const uint8_t *pu8Report, size_t len, uint8_t *pu8Out,
                                     size_t outSize)
{
    ZBUF_tsReader r(pu8Report, len);
    uint8_t u8Total = r.u8();
    uint8_t u8Start = r.u8();
    uint8_t u8Count = r.u8();
    if (!r.ok()) {
        return 0;
    }
    size_t n = u8Count;
    // Entries left from the start index on: with total 5, start 3 and an announced count of 4,
    // only 2 are taken. A start at or beyond the total leaves none.
    size_t limit = u8Total > u8Start ? (size_t)(u8Total - u8Start) : 0;
    size_t carried = r.remaining() / kRouterEntryLen;
    size_t cap = ZCDEV_ROUTER_NEIGHBOURS_MAX;
    if (outSize < kHeadLen + 4) {
        return 0;
    }
    // Space for the head and the CRC is set aside first: an output of 40 bytes leaves 26, room for
    // two entries.
    if ((outSize - kHeadLen - 4) / kEntryLen < cap) {
        cap = (outSize - kHeadLen - 4) / kEntryLen;
    }
    if (n > limit) {
        n = limit;
    }
    if (n > carried || n > cap) {
        ZLOG_WARN("router neighbour report announces %d entries, carries %zu, record holds %zu: cut", u8Count,
                  carried, cap);
        n = n > carried ? carried : n;
        n = n > cap ? cap : n;
    }
    pu8Out[0] = 1;
    // Holds the number of entries written, not the announced one, so a reader of the record can
    // rely on it after a cut.
    pu8Out[1] = (uint8_t)n;
    put_be64(pu8Out + 2, u64RouterIeee);
    size_t o = kHeadLen;
    for (size_t i = 0; i < n; i++) {
        uint16_t u16Short = r.le16();
        uint8_t b2 = r.u8();
        uint8_t b3 = r.u8();
        // Stays 0 in the record when the neighbour's short address is not in the device list.
        uint64_t u64Ieee = 0;
        if (u16Short == 0x0000) {
            u64Ieee = ZCDEV_u64GetCoordinatorMac();
        } else if (const ZDEV_tsDevObject *p = ZDEV_psDeviceFindByShortId(u16Short)) {
            u64Ieee = p->u64MacAddr;
        }
        // The report carries the short address low byte first; the record wants it high byte
        // first, so 0x1234 is written as 12 34.
        pu8Out[o] = (uint8_t)(u16Short >> 8);
        pu8Out[o + 1] = (uint8_t)u16Short;
        put_be64(pu8Out + o + 2, u64Ieee);
        pu8Out[o + 10] = 1;
        pu8Out[o + 11] = b3;  // the entry's fourth byte
        pu8Out[o + 12] = b2;  // then its third
        o += kEntryLen;
    }
    put_be32(pu8Out + o, crc32_compute(0, pu8Out, o));
    return o + 4;
}

int ZCDEV_Router_Neighbor_to_cloud(uint32_t u32IeeeHigh, uint32_t u32IeeeLow, uint16_t u16RouterShort,
                                   const uint8_t *pu8Report, size_t len)
{
    if (!pu8Report) {
        ZLOG_INFO("neighbor_info is null!");
        return -1;
    }
    // Sized for the largest number of entries the builder accepts, so this buffer causes no cut of
    // its own.
    uint8_t au8Record[kHeadLen + kEntryLen * ZCDEV_ROUTER_NEIGHBOURS_MAX + 4];
    uint64_t u64Ieee = ((uint64_t)u32IeeeHigh << 32) | u32IeeeLow;
    size_t n = ZCDEV_szRouterNeighbourRecord(u64Ieee, pu8Report, len, au8Record, sizeof(au8Record));
    if (n == 0) {
        ZLOG_INFO("neighbor_info is null!");
        return -1;
    }
    char acHex[2 * sizeof(au8Record) + 1];
    hex_of(au8Record, n, acHex);
    // Marks the router as answered but leaves the route timer alone; the collection moves on when
    // that timer next fires.
    ZCDEV_vReoprtRouteInfo(u16RouterShort, acHex, 2 * n);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Daily task and health check

void ZCDEV_vNwkTimerTask(void)
{
    // Hour of the local day: 90000 s gives 25, and 25 % 24 is hour 1. The timer's ticks outside
    // ZCDEV_DAILY_HOUR do nothing.
    uint32_t u32Hour = (ZCDEV_u32LocalTime() / 3600) % 24;
    if (u32Hour != ZCDEV_DAILY_HOUR) {
        return;
    }
    ZLOG_INFO("start update network params !");
    ZCDEV_vCheckNetworkTimerStart(ZCDEV_DAILY_NWK_CHECK_MS);
    ZLOG_INFO("start update Router Neighbor to cloud !");
    ZCDEV_vSetRouteUpdateEnable(ZCDEV_ROUTE_FIRST_MS);
}

// Sends a network check, or resets the chip and ends the process when too many went unanswered.
// Each check raises the counter and ZCDEV_vNwkCheckAnswered clears it, so the reset comes at the
// next due check after ZCDEV_HEALTH_MAX_UNANSWERED + 1 checks without an answer.
int ZCDEV_iCheckCoorNwkInfo(void)
{
    uint64_t u64Now = now_ms();
    // The spacing is enforced here as well as in health_arm, so a direct call cannot bring a check
    // forward.
    if (s_bChecked && u64Now - s_u64LastCheck < ZCDEV_HEALTH_SPACING_MS) {
        return 0;
    }
    if (s_u8CheckCount > ZCDEV_HEALTH_MAX_UNANSWERED) {
        // Matters when an exit hook returns: counting then starts afresh instead of resetting
        // again at the next call.
        s_u8CheckCount = 0;
        GPIO_vCoorReset();
        char acText[160];
        snprintf(acText, sizeof(acText), "time:%s, check zigbee network failed,force(gpio) reset coordintor...",
                 UTLT_pcGetTimeString());
        ZLOG_INFO("%s", acText);
        ZNXP_vCoorInfoStringReport(acText);
        char acPath[ZFLS_PATH_SIZE];
        // The message is logged, reported and written to the file before the exit, because nothing
        // after it would run.
        if (ZFLS_iBuildPath("checkNet.log", acPath, sizeof(acPath)) >= 0) {
            ZFLS_iWrite(acPath, (const uint8_t *)acText, (int)strlen(acText));
        }
        if (s_pfnExit) {
            s_pfnExit(-1);
        } else {
            exit(-1);  // started again from outside
        }
        return 0;
    }
    ZLOG_DEBUG("%d: check zigbee network:%d ", __LINE__, s_u8CheckCount);
    ZCDEV_iGetChangeChannel();
    s_u64LastCheck = u64Now;
    s_bChecked = true;
    s_u8CheckCount++;
    return 0;
}

void ZCDEV_vNwkCheckAnswered(void)
{
    s_u8CheckCount = 0;
}

uint8_t ZCDEV_u8GetNwkCheckCount(void)
{
    return s_u8CheckCount;
}

// The hook replaces exit() after a failed network check; NULL restores exit(). ZCDEV_vTasksReset
// leaves it in place.
void ZCDEV_vSetExitHook(ZCDEV_tpfnExit pfn)
{
    s_pfnExit = pfn;
}

// ---------------------------------------------------------------------------------------------
// Delayed joining

namespace {

// Owns the text passed through the timer argument and frees it once the join has been replayed.
void delay_join_cb(uint16_t u16Id, uintptr_t uText)
{
    char *pcText = (char *)uText;
    ZLOG_INFO("id:%d", u16Id);
    ZLOG_DEBUG("pu8Value:%s ", pcText ? pcText : "");
    ZCDEV_DevFsatJoin(pcText);
    free(pcText);
}

}  // namespace

// Works on its own copy, so the caller may release pcJson at once. The copy passes to the callback
// when the timer is created and is freed here when it is not; -1 covers NULL, no memory and no
// timer.
int ZCDEV_vDelayCfgJoining(uint32_t u32DelayMs, const char *pcJson)
{
    ZLOG_DEBUG("delay cfg device joining:%s ", pcJson ? pcJson : "");
    char *pcCopy = pcJson ? strdup(pcJson) : NULL;
    if (!pcCopy || ZTIMER_vCreat(u32DelayMs, 1, 0, delay_join_cb, (uintptr_t)pcCopy) == 0) {
        free(pcCopy);
        return -1;
    }
    return 0;
}

// Replays a join from its JSON description through the usual join steps in order: announcement,
// model if present, then version. Text that does not parse or has no "fwVer" with an underscore
// gives -1 before any step has run.
int ZCDEV_DevFsatJoin(const char *pcJson)
{
    cJSON *psDoc = pcJson ? cJSON_Parse(pcJson) : NULL;
    if (!psDoc) {
        return -1;
    }
    const cJSON *psFw = cJSON_GetObjectItemCaseSensitive(psDoc, "fwVer");
    const cJSON *psModel = cJSON_GetObjectItemCaseSensitive(psDoc, "model");
    const cJSON *psShort = cJSON_GetObjectItemCaseSensitive(psDoc, "shortAddr");
    const cJSON *psType = cJSON_GetObjectItemCaseSensitive(psDoc, "devType");
    uint64_t u64Mac = 0;
    UTLT_iJsonGetHexU64(psDoc, "mac", &u64Mac);
    const char *pcSep = cJSON_IsString(psFw) && psFw->valuestring ? strchr(psFw->valuestring, '_') : NULL;
    if (!pcSep) {
        cJSON_Delete(psDoc);
        return -1;
    }
    // The number behind the first underscore is the version: "1.0_0025" gives 25, read as decimal
    // despite the leading zeros.
    uint32_t u32Version = (uint32_t)strtoul(pcSep + 1, NULL, 10);
    uint16_t u16Short = ZDEV_psGetDevFastJoinInfoShortID(u64Mac);
    // The fast-join record takes precedence; the "shortAddr" of the text is used only when that
    // lookup gives 0.
    if (u16Short == 0 && cJSON_IsNumber(psShort)) {
        u16Short = (uint16_t)psShort->valueint;
    }
    uint8_t u8Capability = cJSON_IsNumber(psType) ? (uint8_t)psType->valueint : 0;
    ZCL_tsAddress sAddr = {ZCL_ADDR_MODE_SHORT, u16Short};
    ZNWKS_iJoinAnnounce(u16Short, u64Mac, u8Capability, 1);
    if (cJSON_IsString(psModel) && psModel->valuestring) {
        ZNWKS_iJoinModelId(sAddr, psModel->valuestring);
    }
    ZNWKS_iJoinVersion(sAddr, u32Version);
    ZLOG_DEBUG("%s,%d_end", __func__, __LINE__);
    cJSON_Delete(psDoc);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Unsolicited reports

int ZCDEV_iReportCoorStatus(uint8_t u8Status)
{
    ZLOG_INFO("report coor status:%d ", u8Status);
    ZCDEV_iReportValue(NULL, ZCDEV_PPTID_COOR_STATUS, 0x20, &u8Status);
    return 0;
}

void ZCDEV_vCoorStackStateReport(const uint8_t *pu8Payload, size_t len)
{
    if (!pu8Payload || len < 1) {
        ZLOG_ERROR("stack state report without payload: dropped");
        return;
    }
    char acText[96];
    snprintf(acText, sizeof(acText), "report time:%s coordinator stack state:%d", UTLT_pcGetTimeString(),
             pu8Payload[0]);
    ZNXP_vCoorInfoStringReport(acText);
    ZLOG_INFO("%s", acText);
}

// The publish call takes psParams whatever its result, so it must not be freed here.
void ZCDEV_vReportCoordinatorInfoByte(uint8_t u8Value)
{
    cJSON *psParams = cJSON_CreateArray();
    if (!psParams) {
        return;
    }
    ZCDEV_vParamAdd(psParams, "8.0.2243", cJSON_CreateNumber(u8Value));
    ZCDEV_iPublishGatewayParams(psParams);
}

// The type code has to match the width of the variable behind the pointer: 0x23 reads 32 bits,
// while the voltage below uses 0x21 for 16.
int ZCDEV_iReportCoordinatorIll(uint32_t u32Value)
{
    return ZCDEV_iReportValue(NULL, 0x600F, 0x23, &u32Value);
}

int ZCDEV_iReportCoordinatorVoltage(uint16_t u16Value)
{
    return ZCDEV_iReportValue(NULL, 0x601F, 0x21, &u16Value);
}

void ZCDEV_vReportAssociationMac(uint64_t u64Ieee)
{
    char acText[24];
    // No leading zeros are printed: 0x00124B0001020304 becomes "124b0001020304".
    snprintf(acText, sizeof(acText), "%llx", (unsigned long long)u64Ieee);
    ZCDEV_iReportValue(NULL, 0x6015, 0x42, acText);
}

int ZCDEV_iReportCoordinatorNwkInfo(const char *pcJson)
{
    if (!pcJson) {
        return -1;
    }
    return ZCDEV_iReportValue(NULL, 0x6025, 0x42, pcJson);
}

void ZCDEV_vReportChipVersion(const char *pcText)
{
    if (pcText) {
        ZCDEV_iReportValue(NULL, 0x6032, 0x41, pcText);
    }
}

int ZCDEV_iEnergy_detection_indication(uint16_t u16Type, const uint8_t *pu8Payload, size_t len)
{
    // Bytes a short or NULL payload does not supply stay 0, so the log line can be built for any
    // length.
    uint8_t au8[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < sizeof(au8) && pu8Payload && i < len; i++) {
        au8[i] = pu8Payload[i];
    }
    ZLOG_INFO("energy detection type:0x%04x status:%d size:%d channel:%d", u16Type, au8[0], au8[2], au8[3]);
    return 0;
}

// Forgets the timer ids without removing the timers, so a timer still pending would fire
// afterwards.
void ZCDEV_vTasksReset(void)
{
    memset(&s_sTable, 0, sizeof(s_sTable));
    s_u16NwkReportTimer = s_u16RouteTimer = s_u16DailyTimer = s_u16HealthTimer = 0;
    s_u8CheckCount = 0;
    s_bChecked = false;
    s_u64LastCheck = 0;
}
