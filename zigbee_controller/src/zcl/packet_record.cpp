// Packet records, duplicate filters and the multi-frame cache (see packet_record.h).
#include "zcl/packet_record.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "zcl/zcl.h"
#include "zcl/zcl_port.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

// The one model whose cluster commands are resent on the Silicon Labs platform.

ZWLH_tsPacketRecord *s_psRecordHead;
// Number of records in the list. add_record() raises it and ZWLH_vZclWirelessPacketFree() lowers
// it, so that function may only be given records that were added.
uint32_t s_u32PacketCount;
// Periodic timer that drives ZWLH_vPacketRecordTask(). The task puts it to sleep when only timed
// steps are left, and ZWLH_vPacketRecordWake() starts it again.
uint16_t s_u16RecordTaskTimer;
uint16_t s_u16RecordWakeTimer;  // wakes the sleeping task for its lists' next step, 0 when none
int (*s_apfnPending[ZWLH_PENDING_CHECKS])(void);

// One report already seen. Every field but i8ReportCnt and u64Time belongs to the key that
// report_key_equal() compares; u64Time is the arrival of the first copy and is not renewed by
// repeats.
struct ReportEntry {
    uint8_t u8Kind;
    int8_t i8ReportCnt;
    uint8_t u8Seq;
    uint8_t u8EndPoint;
    uint16_t u16ShortId;
    uint16_t u16ClusterId;
    uint16_t u16AttrId;
    uint16_t u16Code;
    uint64_t u64Time;
};

// One OTA block request already seen. A request is a repeat only if all fields other than
// i16ReqCnt and u64Time match, so a retry with a new sequence number counts as a new request.
struct OtaBlockEntry {
    int16_t i16ReqCnt;
    uint8_t u8Seq;
    uint16_t u16ShortId;
    uint32_t u32FileOffset;
    uint32_t u32FileVersion;
    uint16_t u16ImageType;
    uint16_t u16ManufCode;
    uint64_t u64Time;
};

// Oldest first: searches run from the front, new entries go to the back.
std::vector<ReportEntry> s_vReports;
std::vector<OtaBlockEntry> s_vOtaBlocks;
// Each entry owns its pu8Data buffer through a raw pointer, so whoever erases an entry must free
// the buffer first; the vector does not.
std::vector<ZWLH_tsCacheInfoPacket> s_vCache;

// All stamps in this module come from this one clock, which is what makes them comparable in
// elapsed_ms() and lists_next_due().
uint64_t record_now_ms(void)
{
    return ZTIMER_u64Now();
}

// Elapsed monotonic time; a stamp in the future (a clock a test moved back) counts as 0.
uint64_t elapsed_ms(uint64_t u64Stamp)
{
    uint64_t u64Now = record_now_ms();
    return u64Now >= u64Stamp ? u64Now - u64Stamp : 0;
}

// pvCmd has a different type for each packet type, so u8PacketType decides the cast. ZDO records
// carry no ZCL header and give NULL, which callers use to skip them.
ZCL_tsZclHeader *header_of(const ZWLH_tsPacketRecord *ps)
{
    if (!ps || !ps->pvCmd) {
        return NULL;
    }
    if (ps->u8PacketType == ZWLH_TYPE_GENERAL) {
        return ((ZCL_tsGeneralCmd *)ps->pvCmd)->psHeader;
    }
    if (ps->u8PacketType == ZWLH_TYPE_CLUSTER) {
        return ((ZCL_tsClusterCmd *)ps->pvCmd)->psHeader;
    }
    return NULL;
}

bool is_group(const ZCL_tsZclHeader *h)
{
    return h && h->sAddress.u32Mode == ZCL_ADDR_MODE_GROUP;
}

// The command id of a ZCL record: the general command id, or the cluster command id; -1 where the
// record's form does not hold one (private-cluster records keep their frame in their own layout).
int command_of(const ZWLH_tsPacketRecord *ps)
{
    // Reads pvCmd and the header without checks, so the caller must have had a header from
    // header_of() first, as ZWLH_psZclAnswerFind() does.
    if (ps->u8PacketType == ZWLH_TYPE_GENERAL) {
        return ((const ZCL_tsGeneralCmd *)ps->pvCmd)->u8Kind;
    }
    const ZCL_tsClusterCmd *p = (const ZCL_tsClusterCmd *)ps->pvCmd;
    if (p->psHeader->u16ClusterId == ZCL_CLUSTER_PRIVATE) {
        return -1;
    }
    return (int)p->uPayload.u32CmdId;
}

// Tells whether the payload holds a separately allocated buffer. The payload is a union, so
// sPrivate may be read only after the cluster id has confirmed that form.
bool has_private_copy(const ZCL_tsClusterCmd *ps)
{
    return ps->psHeader && ps->psHeader->u16ClusterId == ZCL_CLUSTER_PRIVATE && ps->uPayload.sPrivate.u8HasPayload;
}

// Frees the command and what it owns, but not the record itself. Clearing pvCmd at the end makes a
// second call do nothing.
void free_cmd(ZWLH_tsPacketRecord *ps)
{
    if (!ps->pvCmd) {
        return;
    }
    switch (ps->u8PacketType) {
    case ZWLH_TYPE_GENERAL: {
        ZCL_tsGeneralCmd *p = (ZCL_tsGeneralCmd *)ps->pvCmd;
        // Only a write-attribute command owns a value buffer; for other kinds these union bytes
        // mean something else and must not be freed as a pointer.
        if (p->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
            free((void *)p->uPayload.sWrite.pu8Value);
        }
        free(p->psHeader);
        break;
    }
    case ZWLH_TYPE_CLUSTER: {
        ZCL_tsClusterCmd *p = (ZCL_tsClusterCmd *)ps->pvCmd;
        // This test reads the cluster id from the header, so the data has to go before the header
        // is freed.
        if (has_private_copy(p)) {
            free((void *)p->uPayload.sPrivate.pu8Data);
        }
        free(p->psHeader);
        break;
    }
    case ZWLH_TYPE_ZDO:
        free(((ZDO_tsZdoCmd *)ps->pvCmd)->psAddress);
        break;
    default:
        break;
    }
    free(ps->pvCmd);
    ps->pvCmd = NULL;
}

// Copies the header by value, so the record does not depend on the lifetime of the caller's
// header. Gives NULL when memory runs out, which the insert functions treat as a failure.
ZCL_tsZclHeader *copy_header(const ZCL_tsZclHeader *h)
{
    ZCL_tsZclHeader *p = (ZCL_tsZclHeader *)malloc(sizeof(*p));
    if (p) {
        *p = *h;
    }
    return p;
}

// The record takes ownership of pvCmd only on success. After NULL the caller still owns the copy
// and must free it.
ZWLH_tsPacketRecord *new_record(uint8_t u8Type, uint16_t u16Short, void *pvCmd)
{
    ZWLH_tsPacketRecord *ps = (ZWLH_tsPacketRecord *)calloc(1, sizeof(*ps));
    if (!ps) {
        return NULL;
    }
    ps->u8PacketType = u8Type;
    // i8ResendCnt is the state of a record: NOT_SENT means still waiting for its first send, a
    // lower positive value is the number of resends left, and from 0 downwards it counts retention
    // steps.
    ps->i8ResendCnt = ZWLH_RESEND_NOT_SENT;
    ps->u16ShortId = u16Short;
    ps->u64SendTime = record_now_ms();
    ps->pvCmd = pvCmd;
    return ps;
}

bool record_device_offline(const ZCL_tsAddress &sAddr)
{
    return ZCL_bPortDeviceOffline(sAddr);
}

// Two commands count as the same when device, packet type, cluster, destination endpoint and
// command key agree. The command id is not compared, so the key decides which older command a new
// one supersedes.
bool same_command(const ZWLH_tsPacketRecord *psOld, const ZWLH_tsPacketRecord *psNew)
{
    if (psOld->u16ShortId != psNew->u16ShortId || psOld->u8PacketType != psNew->u8PacketType ||
        (psNew->u8PacketType != ZWLH_TYPE_GENERAL && psNew->u8PacketType != ZWLH_TYPE_CLUSTER)) {
        return false;
    }
    const ZCL_tsZclHeader *a = header_of(psOld);
    const ZCL_tsZclHeader *b = header_of(psNew);
    // Cluster 0 is left out, so commands to it pile up side by side instead of replacing each
    // other.
    if (!a || !b || a->u16ClusterId == 0 || a->u16ClusterId != b->u16ClusterId ||
        a->u8DstEndpoint != b->u8DstEndpoint) {
        return false;
    }
    // Only a command with a full 32-character key is ever replaced.
    if (strnlen(b->acCommandKey, sizeof(b->acCommandKey)) != sizeof(b->acCommandKey)) {
        return false;
    }
    return memcmp(a->acCommandKey, b->acCommandKey, sizeof(a->acCommandKey)) == 0;
}

// Takes the record out of the list without freeing it or changing the count. Walking the links
// rather than the records lets the head be handled like any other position; a record not in the
// list is left alone.
void unlink_record(ZWLH_tsPacketRecord *psRecord)
{
    for (ZWLH_tsPacketRecord **pp = &s_psRecordHead; *pp; pp = &(*pp)->psNext) {
        if (*pp == psRecord) {
            *pp = psRecord->psNext;
            psRecord->psNext = NULL;
            return;
        }
    }
}

// Appends the record after dropping the pending records it replaces. 1 when it is to be held
// back, else 0.
int add_record(ZWLH_tsPacketRecord *psNew)
{
    // Commands go before reads on the line, so only commands count as a backlog here.
    int iWaiting = ZCL_iPortQueuedCount();
    bool bRemoved = false;
    // pp points at the link that leads to the current record, so a match is removed by rewriting
    // that link. After the loop it is the empty link at the tail, where the new record goes.
    ZWLH_tsPacketRecord **pp = &s_psRecordHead;
    while (*pp) {
        ZWLH_tsPacketRecord *psOld = *pp;
        if (!same_command(psOld, psNew)) {
            pp = &psOld->psNext;
            continue;
        }
        const ZCL_tsZclHeader *h = header_of(psOld);
        if (!h) {  // same_command() only matches ZCL records, which carry a header
            pp = &psOld->psNext;
            continue;
        }
        // The key fills all 32 characters and has no terminator of its own, so it is copied into
        // 33 bytes before it is printed with %s.
        char acKey[33];
        memcpy(acKey, h->acCommandKey, 32);
        acKey[32] = '\0';
        log_output(ZLOG_LEVEL_INFO, "remove same pkt %d, addr 0x%04x, endpoint %d, cluster 0x%04x controlId:%s",
                   (int)h->u32PacketId, psOld->u16ShortId, h->u8DstEndpoint, h->u16ClusterId, acKey);
        // The port is told about the dropped cluster command while its data still exists; the free
        // below ends that.
        if (psOld->u8PacketType == ZWLH_TYPE_CLUSTER) {
            ZCL_vPortReportIgnorePacket((const ZCL_tsClusterCmd *)psOld->pvCmd);
        }
        *pp = psOld->psNext;
        psOld->psNext = NULL;
        ZWLH_vZclWirelessPacketFree(psOld);
        bRemoved = true;
    }
    *pp = psNew;
    s_u32PacketCount++;
    // The task may be asleep with no wake timer at all when the lists were empty, so a new record
    // has to wake it.
    ZWLH_vPacketRecordWake();
    if (!ZCL_bPortHoldBack()) {
        return 0;
    }
    // Holding back needs all three: an older command was replaced, the new one is not for a group,
    // and the queue was already long before this call. A first command is therefore never delayed,
    // only one that follows an unfinished predecessor.
    return (bRemoved && !is_group(header_of(psNew)) && iWaiting >= ZWLH_HOLD_BACK_QUEUE) ? 1 : 0;
}

void log_send(const char *pcKind, const ZWLH_tsPacketRecord *ps)
{
    // The header is used unchecked, so only general and cluster records may come here;
    // send_record() sorts out the types beforehand.
    const ZCL_tsZclHeader *h = header_of(ps);
    log_output(ZLOG_LEVEL_INFO, "zcl %s shrotid:0x%04x ClusterId:0x%04x packetid:%d ResendCnt:%d Seqnumber:%x", pcKind,
               ps->u16ShortId, h->u16ClusterId, (int)h->u32PacketId, ps->i8ResendCnt, h->u8Seq);
}

// Sends a general command again through the link of the platform in use.
void send_general(ZWLH_tsPacketRecord *ps)
{
    log_send("general", ps);
    const ZCL_tsGeneralCmd *p = (const ZCL_tsGeneralCmd *)ps->pvCmd;
    ZCL_iPortSendGeneral(p);
}

void record_send_cluster(ZWLH_tsPacketRecord *ps)
{
    log_send("cluster", ps);
    ZCL_tsClusterCmd *p = (ZCL_tsClusterCmd *)ps->pvCmd;
    ZCL_iPortResendCluster(p);
}

// Marks the stored header as a retransmission or clears the mark. It runs before each send, so a
// flag left from an earlier attempt does not carry over.
void set_retrans(ZWLH_tsPacketRecord *ps, bool bRetrans)
{
    ZCL_tsZclHeader *h = header_of(ps);
    if (!h) {
        return;
    }
    if (bRetrans) {
        h->u8Flags |= ZCL_HDR_FLAG_RETRANS;
    } else {
        h->u8Flags &= (uint8_t)~ZCL_HDR_FLAG_RETRANS;
    }
}

// Sends a general or cluster record (first send or resend) and counts the attempt.
void send_record(ZWLH_tsPacketRecord *ps, bool bRetrans)
{
    // Restarts the interval at this attempt, so the next step comes one full resend interval after
    // the latest send and not after the first.
    ps->u64SendTime = record_now_ms();
    if (ps->u8PacketType == ZWLH_TYPE_GENERAL) {
        set_retrans(ps, bRetrans);
        send_general(ps);
    } else if (ps->u8PacketType == ZWLH_TYPE_CLUSTER) {
        set_retrans(ps, bRetrans);
        record_send_cluster(ps);
    }
    // ZDO records reach this line too: nothing is transmitted for them, but the count still falls,
    // and so they age out of the list like the others.
    ps->i8ResendCnt--;
}

// Gives records still marked NOT_SENT their first send once the queue is short enough. The length
// is tested once per pass, so a pass that starts sends all waiting records.
void delay_send(void)
{
    if (ZCL_iPortQueuedCount() >= ZWLH_DELAY_SEND_QUEUE) {
        return;
    }
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->i8ResendCnt != ZWLH_RESEND_NOT_SENT) {
            continue;
        }
        send_record(ps, false);
    }
}

// A retention step, or the deletion after the last one. True when the record was freed.
bool retention_step(ZWLH_tsPacketRecord *ps)
{
    // Each retention step lasts one resend interval, during which a late answer can still find the
    // record. If the last step were -2, a record at 0 would go to -1, then to -2, and be freed on
    // the third step.
    if (ps->i8ResendCnt > ZWLH_RETENTION_LAST) {
        ps->i8ResendCnt--;
        ps->u64SendTime = record_now_ms();
        return false;
    }
    // Only affects the log: the MAC is looked up to name a device from which no report was
    // counted, and the record is deleted either way.
    if (ps->u8ReportCnt == 0) {
        uint64_t u64Mac = 0;
        if (ZCL_bPortMacByShortId(ps->u16ShortId, &u64Mac)) {
            ZLOG_DEBUG("no answer from mac:0x%016llx", (unsigned long long)u64Mac);
        }
    }
    log_output(ZLOG_LEVEL_DEBUG, "del wireless packet shortid:0x%04x,packetype:%d times:%d", ps->u16ShortId,
               ps->u8PacketType, ps->u8ReportCnt);
    // Unlink first, then free: ZWLH_vZclWirelessPacketFree() does not touch the list and would
    // leave a link to freed memory.
    unlink_record(ps);
    ZWLH_vZclWirelessPacketFree(ps);
    return true;
}

// Moves each record that has been quiet for a full interval one step on: a send while the count is
// positive, otherwise a retention step. A record that never got its first send from delay_send()
// gets it here, whatever the queue length.
void record_pass(void)
{
    ZWLH_tsPacketRecord *psNext;
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = psNext) {
        // Read before any step, since retention_step() may free ps.
        psNext = ps->psNext;
        uint64_t u64Elapsed = elapsed_ms(ps->u64SendTime);
        // With many records, a random part of an interval is taken off the elapsed time so that
        // resends do not all fall into one pass. The value is drawn anew each pass, so a resend
        // comes after one to two intervals.
        if (s_u32PacketCount >= ZWLH_SPREAD_RECORDS && ps->i8ResendCnt > 0) {
            uint64_t r = (uint64_t)(rand() % ZWLH_RESEND_INTERVAL_MS);
            // Also keeps the unsigned subtraction below from wrapping to a huge elapsed time.
            if (u64Elapsed <= r) {
                continue;
            }
            u64Elapsed -= r;
        }
        if (u64Elapsed < ZWLH_RESEND_INTERVAL_MS) {
            continue;
        }
        // In Zigbee, 0x0000 is the coordinator and 0xFFFC to 0xFFFF are broadcast addresses; what
        // lies between can be a single device.
        bool bDevice = ps->u16ShortId >= 0x0001 && ps->u16ShortId <= 0xFFFB;
        if (!bDevice) {
            // The coordinator and broadcasts are never resent.
            if (ps->i8ResendCnt > 0) {
                // Skips the remaining sends and enters retention directly; the new stamp gives
                // this step a full interval as well.
                ps->i8ResendCnt = -1;
                ps->u64SendTime = record_now_ms();
            } else {
                retention_step(ps);
            }
            continue;
        }
        if (ps->i8ResendCnt <= 0) {
            retention_step(ps);
            continue;
        }
        // The flag is false only for a record not sent before, so the first transmission is not
        // marked as a retransmission.
        send_record(ps, ps->i8ResendCnt != ZWLH_RESEND_NOT_SENT);
    }
}

void record_task_cb(uint16_t, uintptr_t)
{
    ZWLH_vPacketRecordTask();
}

void record_wake_cb(uint16_t, uintptr_t)
{
    // The timer has fired, so its id is forgotten before anything else; otherwise a later
    // ZTIMER_vRemove() would be handed an id that is no longer ours.
    s_u16RecordWakeTimer = 0;
    ZWLH_vPacketRecordWake();
}

// Lowers *pu64Due to the earliest expiry in v. The extra 1 matches the purge test, which drops an
// entry only when its age exceeds the window: a stamp of 1000 with a window of 500 goes at 1501.
template <typename T> void earliest_expiry(const std::vector<T> &v, uint32_t u32WindowMs, uint64_t *pu64Due)
{
    for (const T &e : v) {
        if (e.u64Time + u32WindowMs + 1 < *pu64Due) *pu64Due = e.u64Time + u32WindowMs + 1;
    }
}

// When the lists next have a step due by time alone (a resend or retention step, an entry out of
// its window): UINT64_MAX for empty lists, 0 when a step waits on something else (a record not yet
// sent waits for room in the queue; many records spread their resends at random).
uint64_t lists_next_due(void)
{
    if (s_u32PacketCount >= ZWLH_SPREAD_RECORDS) return 0;
    uint64_t u64Due = UINT64_MAX;
    for (const ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->i8ResendCnt == ZWLH_RESEND_NOT_SENT) return 0;
        // No extra 1 here, because record_pass() acts as soon as the elapsed time equals the
        // interval.
        if (ps->u64SendTime + ZWLH_RESEND_INTERVAL_MS < u64Due) u64Due = ps->u64SendTime + ZWLH_RESEND_INTERVAL_MS;
    }
    earliest_expiry(s_vReports, ZWLH_REPORT_WINDOW_MS, &u64Due);
    earliest_expiry(s_vOtaBlocks, ZWLH_OTA_BLOCK_WINDOW_MS, &u64Due);
    earliest_expiry(s_vCache, ZWLH_CACHE_WINDOW_MS, &u64Due);
    return u64Due;
}

// Kind 0 compares the attribute id as well, kind 1 ignores it. For other kinds nothing is ever
// equal, so such reports always pass the filter.
bool report_key_equal(const ReportEntry &e, const ReportEntry &k)
{
    if (e.u8Kind != k.u8Kind || (k.u8Kind != 0 && k.u8Kind != 1)) {
        return false;
    }
    if (e.u16ShortId != k.u16ShortId || e.u16ClusterId != k.u16ClusterId || e.u16Code != k.u16Code ||
        e.u8Seq != k.u8Seq || e.u8EndPoint != k.u8EndPoint) {
        return false;
    }
    return k.u8Kind == 1 || e.u16AttrId == k.u16AttrId;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

void ZWLH_vPacketRecordClear(void)
{
    while (s_psRecordHead) {
        ZWLH_tsPacketRecord *ps = s_psRecordHead;
        // The head moves on before the record is freed, so the list never starts at freed memory.
        s_psRecordHead = ps->psNext;
        ps->psNext = NULL;
        ZWLH_vZclWirelessPacketFree(ps);
    }
    s_u32PacketCount = 0;
    s_vReports.clear();
    s_vOtaBlocks.clear();
    // The vector's clear() does not free the buffers behind the raw pointers, so they go first.
    for (ZWLH_tsCacheInfoPacket &e : s_vCache) {
        free(e.pu8Data);
    }
    s_vCache.clear();
}

// Empties the lists and starts the periodic task anew, so it can be called repeatedly. Both old
// timers are removed first, or a second task timer would run beside the new one. Checks from
// ZWLH_vAddPendingCheck() stay registered.
void ZWLH_vPacketRecordInit(void)
{
    ZWLH_vPacketRecordClear();
    if (s_u16RecordTaskTimer) {
        ZTIMER_vRemove(s_u16RecordTaskTimer);
    }
    ZTIMER_vRemove(s_u16RecordWakeTimer);
    s_u16RecordWakeTimer = 0;
    s_u16RecordTaskTimer = ZTIMER_vCreat(ZWLH_TASK_PERIOD_MS, 0, 1, record_task_cb, 0);
}

// One tick: first sends of waiting records, then expiry of filters and cache, then resends and
// retention. At the end it decides whether the timer keeps ticking or sleeps.
void ZWLH_vPacketRecordTask(void)
{
    delay_send();
    ZWLH_vReportWirelessPacketTask(ZWLH_REPORT_WINDOW_MS);
    ZCL_vPortTovrakCommandTask(ZWLH_REPORT_WINDOW_MS);
    ZWLH_vOtaBlockReqPacketTask(ZWLH_OTA_BLOCK_WINDOW_MS);
    ZCL_vPortVelkTransportTimeout(ZWLH_REPORT_WINDOW_MS);
    ZCL_vPortTovrakRecordTask(ZWLH_REPORT_WINDOW_MS);
    ZWLH_vCacheInfoPacketTask(ZWLH_CACHE_WINDOW_MS);
    record_pass();
    ZCL_vPortVelkTransportV2Task();
    ZCL_vPortLqiTimeCheckTimeout();
    for (int (*pfn)(void) : s_apfnPending) {
        // Work known only to a registered check has no due time here, so a nonzero result keeps
        // the task ticking.
        if (pfn && pfn()) return;
    }
    // With only steps of time left, the task sleeps until the first of them instead of ticking.
    uint64_t u64Due = lists_next_due();
    uint64_t u64Now = record_now_ms();
    // Keeps ticking if something is due within two periods, or already overdue. This also
    // guarantees that the delay computed below is at least one period and cannot wrap.
    if (u64Due == 0 || (u64Due != UINT64_MAX && u64Due < u64Now + 2 * ZWLH_TASK_PERIOD_MS)) return;
    if (!ZTIMER_bIsLive(s_u16RecordTaskTimer)) return;  // run by hand, not by its timer
    ZTIMER_vSleep(s_u16RecordTaskTimer);
    // Drops a wake timer left from an earlier sleep, so that at most one is pending.
    ZTIMER_vRemove(s_u16RecordWakeTimer);
    s_u16RecordWakeTimer = 0;
    // With empty lists no wake timer is set and the task sleeps until something is added.
    // Otherwise, with a period of 100, a time of 10000 and a step due at 15000, the timer runs
    // 4900 ms and the woken task acts at 15000.
    if (u64Due != UINT64_MAX) {
        // A woken task runs one period after its wake.
        s_u16RecordWakeTimer =
            ZTIMER_vCreat((uint32_t)(u64Due - u64Now - ZWLH_TASK_PERIOD_MS), 1, 0, record_wake_cb, 0);
    }
}

// Registers a function that returns nonzero while it still has work for the task. Slots fill from
// the front, so the first empty one proves the function is not registered yet; adding it twice has
// no effect.
void ZWLH_vAddPendingCheck(int (*pfnPending)(void))
{
    for (auto &slot : s_apfnPending) {
        if (slot == pfnPending) return;
        if (slot == nullptr) {
            slot = pfnPending;
            return;
        }
    }
    ZLOG_ERROR("no room for another pending-work check of the record task");
}

// Whatever adds a record, filter entry or cache entry has to call this, as the task may be asleep
// until a later due time or without one.
void ZWLH_vPacketRecordWake(void) { ZTIMER_vWake(s_u16RecordTaskTimer); }

// ---------------------------------------------------------------------------------------------
// Recording

// Adds a new general or cluster record: a group or a device known to be offline gets no resends.
static int queue_record(ZWLH_tsPacketRecord *ps, const ZCL_tsZclHeader *psHeader)
{
    if (is_group(psHeader) || record_device_offline(psHeader->sAddress)) {
        // With 0 the record goes straight to retention: it stays in the list to be matched with an
        // answer but is not sent again.
        ps->i8ResendCnt = 0;
    }
    int iRet = add_record(ps);
    // A result of 0 tells the caller to send now, so that send is counted here. The count thereby
    // drops below NOT_SENT, which keeps delay_send() from sending it again and lets the sequence
    // number functions accept the record.
    if (iRet == 0 && ps->i8ResendCnt > 0) {
        ps->i8ResendCnt--;
    }
    return iRet;
}

// Stores a deep copy of the command. Returns 1 when the caller should hold the send back, 0 when
// it should go ahead, and -1 when nothing was recorded: no header, no short id for the address, or
// no memory.
int ZWLH_iInsertZclGeneralCmd(const ZCL_tsGeneralCmd *psCmd)
{
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    int iShort = ZCL_iPortShortIdByAddr(psCmd->psHeader->sAddress);
    if (iShort < 0) {
        return -1;
    }
    ZCL_tsGeneralCmd *psCopy = (ZCL_tsGeneralCmd *)calloc(1, sizeof(*psCopy));
    if (!psCopy) {
        return -1;
    }
    *psCopy = *psCmd;
    psCopy->psHeader = copy_header(psCmd->psHeader);
    // The struct copy left the caller's pointer in place. It is cleared at once so that the
    // failure path below cannot free the caller's buffer.
    if (psCmd->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
        psCopy->uPayload.sWrite.pu8Value = NULL;
    }
    bool bFailed = psCopy->psHeader == NULL;
    if (!bFailed && psCmd->u8Kind == ZCL_GENERAL_WRITE_ATTR && psCmd->uPayload.sWrite.u8ValueLength) {
        uint8_t *pu8Value = (uint8_t *)malloc(psCmd->uPayload.sWrite.u8ValueLength);
        if (pu8Value && psCmd->uPayload.sWrite.pu8Value) {
            memcpy(pu8Value, psCmd->uPayload.sWrite.pu8Value, psCmd->uPayload.sWrite.u8ValueLength);
        }
        psCopy->uPayload.sWrite.pu8Value = pu8Value;
        // A length without data is refused as well, since the copy would hold undefined bytes that
        // a resend would transmit.
        bFailed = pu8Value == NULL || psCmd->uPayload.sWrite.pu8Value == NULL;
    }
    ZWLH_tsPacketRecord *ps = bFailed ? NULL : new_record(ZWLH_TYPE_GENERAL, (uint16_t)iShort, psCopy);
    if (!ps) {
        if (psCmd->u8Kind == ZCL_GENERAL_WRITE_ATTR) {
            free((void *)psCopy->uPayload.sWrite.pu8Value);
        }
        free(psCopy->psHeader);
        free(psCopy);
        return -1;
    }
    return queue_record(ps, psCopy->psHeader);
}

// Works like ZWLH_iInsertZclGeneralCmd() with the same results, except that the separately copied
// buffer is that of a private-cluster payload.
int ZWLH_iInsertZclClusterCmd(const ZCL_tsClusterCmd *psCmd)
{
    if (!psCmd || !psCmd->psHeader) {
        return -1;
    }
    int iShort = ZCL_iPortShortIdByAddr(psCmd->psHeader->sAddress);
    if (iShort < 0) {
        return -1;
    }
    ZCL_tsClusterCmd *psCopy = (ZCL_tsClusterCmd *)calloc(1, sizeof(*psCopy));
    if (!psCopy) {
        return -1;
    }
    *psCopy = *psCmd;
    psCopy->psHeader = copy_header(psCmd->psHeader);
    bool bFailed = psCopy->psHeader == NULL;
    if (!bFailed && has_private_copy(psCmd)) {
        const auto &p = psCmd->uPayload.sPrivate;
        uint8_t *pu8Data = NULL;
        if (p.u8Length) {
            pu8Data = (uint8_t *)malloc(p.u8Length);
            if (pu8Data && p.pu8Data) {
                memcpy(pu8Data, p.pu8Data, p.u8Length);
            }
            bFailed = pu8Data == NULL || p.pu8Data == NULL;
        }
        // Replaces the caller's pointer in every case, with NULL for an empty payload, so the
        // record owns whatever it points to.
        psCopy->uPayload.sPrivate.pu8Data = pu8Data;
    }
    ZWLH_tsPacketRecord *ps = bFailed ? NULL : new_record(ZWLH_TYPE_CLUSTER, (uint16_t)iShort, psCopy);
    if (!ps) {
        // If the header copy failed, pu8Data still points to the caller's buffer. Testing psHeader
        // first leaves that buffer alone.
        if (psCopy->psHeader && has_private_copy(psCopy)) {
            free((void *)psCopy->uPayload.sPrivate.pu8Data);
        }
        free(psCopy->psHeader);
        free(psCopy);
        return -1;
    }
    return queue_record(ps, psCopy->psHeader);
}

int ZWLH_iInsertZdoCmd(const ZDO_tsZdoCmd *psCmd)
{
    if (!psCmd || !psCmd->psAddress) {
        return -1;
    }
    int iShort = ZCL_iPortShortIdByAddr(psCmd->psAddress->sAddress);
    if (iShort < 0) {
        return -1;
    }
    ZDO_tsZdoCmd *psCopy = (ZDO_tsZdoCmd *)calloc(1, sizeof(*psCopy));
    ZDO_tsZdoAddr *psAddr = (ZDO_tsZdoAddr *)malloc(sizeof(*psAddr));
    // Everything is allocated before anything is copied, so failure handling needs only two frees,
    // and free(NULL) covers the one that may be missing.
    ZWLH_tsPacketRecord *ps = (psCopy && psAddr) ? new_record(ZWLH_TYPE_ZDO, (uint16_t)iShort, psCopy) : NULL;
    if (!ps) {
        free(psCopy);
        free(psAddr);
        return -1;
    }
    // ZDO records are matched, never resent: the payload is kept for the answer (a bind response
    // takes its request's endpoints and cluster from it), the memory it points to is not.
    *psCopy = *psCmd;
    // The caller's buffers may be gone by the time the answer arrives, so the pointers to them are
    // cleared; the plain values in the payload stay.
    switch (psCmd->u16Code) {
    case 0x0036:
        psCopy->uPayload.sPermitJoin.pu8InstallCode = NULL;
        break;
    case 0xFF07:
        psCopy->uPayload.sUpgrade.pcVersion = NULL;
        psCopy->uPayload.sUpgrade.pcPath = NULL;
        break;
    case 0xFF08:
        psCopy->uPayload.sFactoryPermitJoin.pu8InstallCode = NULL;
        break;
    default:
        break;
    }
    *psAddr = *psCmd->psAddress;
    psCopy->psAddress = psAddr;
    // The result can be ignored: same_command() never matches ZDO records, so nothing is replaced
    // and nothing is held back. The count stays at NOT_SENT until the task lowers it.
    add_record(ps);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sequence numbers

// iClusterId < 0: any cluster.
static void insert_general_seq(uint16_t u16ShortId, int iClusterId, uint8_t u8CommandId, uint8_t u8Seq)
{
    // The stack gives the sequence number after the send, so it goes to the oldest record of this
    // device and command that is already sent and not yet stamped. Two equal commands thus receive
    // their numbers in sending order.
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->u8PacketType != ZWLH_TYPE_GENERAL || ps->u16ShortId != u16ShortId ||
            ps->i8ResendCnt >= ZWLH_RESEND_NOT_SENT) {
            continue;
        }
        ZCL_tsGeneralCmd *p = (ZCL_tsGeneralCmd *)ps->pvCmd;
        if (is_group(p->psHeader)) {
            ZCL_vPortGroupSeq(u16ShortId, u8Seq);
        }
        // The flag, not the number, shows that a record is stamped, because 0 is a valid sequence
        // number.
        if (p->u8Kind == u8CommandId && !(p->psHeader->u8Flags & ZCL_HDR_FLAG_STAMPED) &&
            (iClusterId < 0 || p->psHeader->u16ClusterId == (uint16_t)iClusterId)) {
            p->psHeader->u8Flags |= ZCL_HDR_FLAG_STAMPED;
            p->psHeader->u8Seq = u8Seq;
            return;
        }
    }
}

void ZWLH_iInsertZclGeneralSeq(uint16_t u16ShortId, uint8_t u8CommandId, uint8_t u8Seq)
{
    insert_general_seq(u16ShortId, -1, u8CommandId, u8Seq);
}

void ZWLH_vInsertZclGeneralSeqOnCluster(uint16_t u16ShortId, uint16_t u16ClusterId, uint8_t u8CommandId,
                                        uint8_t u8Seq)
{
    insert_general_seq(u16ShortId, u16ClusterId, u8CommandId, u8Seq);
}

void ZWLH_iInsertZclClusterSeq(uint16_t u16ShortId, uint16_t u16ClusterId, uint8_t u8Seq)
{
    // Scene commands get their number through the port alone; records in this list are not stamped
    // for that cluster.
    if (u16ClusterId == ZCL_CLUSTER_SCENES) {
        ZCL_vPortSceneSeq(u16ShortId, u8Seq);
        return;
    }
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->u8PacketType != ZWLH_TYPE_CLUSTER || ps->u16ShortId != u16ShortId ||
            ps->i8ResendCnt >= ZWLH_RESEND_NOT_SENT) {
            continue;
        }
        ZCL_tsClusterCmd *p = (ZCL_tsClusterCmd *)ps->pvCmd;
        ZLOG_INFO("cluster record shortId:0x%04x cluster:0x%04x flags:0x%02x", ps->u16ShortId,
                  p->psHeader->u16ClusterId, p->psHeader->u8Flags);
        if (is_group(p->psHeader)) {
            ZCL_vPortGroupSeq(u16ShortId, u8Seq);
        }
        // Only the cluster is compared, not the command, so several commands to one cluster depend
        // on numbers arriving in the order of sending.
        if (p->psHeader->u16ClusterId == u16ClusterId && !(p->psHeader->u8Flags & ZCL_HDR_FLAG_STAMPED)) {
            p->psHeader->u8Flags |= ZCL_HDR_FLAG_STAMPED;
            p->psHeader->u8Seq = u8Seq;
            return;
        }
    }
}

void ZWLH_iInsertZdoCmdSeq(uint16_t u16ShortId, uint16_t u16ZdoCode, uint8_t u8Seq)
{
    // The send count is not tested as it is for ZCL records: for ZDO it is lowered by the task
    // alone and does not show whether the request went out.
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->u8PacketType != ZWLH_TYPE_ZDO || ps->u16ShortId != u16ShortId) {
            continue;
        }
        ZDO_tsZdoCmd *p = (ZDO_tsZdoCmd *)ps->pvCmd;
        if (p->u16Code == u16ZdoCode && !p->psAddress->u8Stamped) {
            p->psAddress->u8Stamped = 1;
            p->psAddress->u8Seq = u8Seq;
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Matching

ZWLH_tsPacketRecord *ZWLH_psZclWirelessPacketFind(uint16_t u16ShortId, uint8_t u8Seq, uint8_t u8Type)
{
    // The first match from the front wins, which is the oldest record. The pointer still belongs
    // to the list and is valid only until the record is removed, replaced or aged out.
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (u8Type != ZWLH_TYPE_ANY && ps->u8PacketType != u8Type) {
            continue;
        }
        if (ps->u8PacketType == ZWLH_TYPE_ZDO) {
            const ZDO_tsZdoCmd *p = (const ZDO_tsZdoCmd *)ps->pvCmd;
            if (p->psAddress->u8Seq == u8Seq && ps->u16ShortId == u16ShortId) {
                return ps;
            }
            continue;
        }
        const ZCL_tsZclHeader *h = header_of(ps);
        if (!h || h->u8Seq != u8Seq) {
            continue;
        }
        // Any member of a group may answer a group command.
        if (is_group(h) || ps->u16ShortId == u16ShortId) {
            return ps;
        }
    }
    return NULL;
}

ZWLH_tsPacketRecord *ZWLH_psZclAnswerFind(uint16_t u16ShortId, uint8_t u8Seq, uint8_t u8Type, uint16_t u16ClusterId,
                                          int iCommandId)
{
    if (u8Type != ZWLH_TYPE_GENERAL && u8Type != ZWLH_TYPE_CLUSTER) {
        return NULL;
    }
    // Remembers the oldest fitting group record while the search goes on for one sent to the
    // device itself. If a group command and one to 0x1234 share a number, an answer from 0x1234
    // takes its own record and one from 0x5678 takes the group's.
    ZWLH_tsPacketRecord *psGroup = NULL;
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps->u8PacketType != u8Type) {
            continue;
        }
        const ZCL_tsZclHeader *h = header_of(ps);
        if (!h || h->u8Seq != u8Seq || h->u16ClusterId != u16ClusterId) {
            continue;
        }
        // A negative iCommandId skips the comparison. A record whose own command is unknown is
        // accepted too, leaving type, number, cluster and address to decide.
        if (iCommandId >= 0) {
            int iRecorded = command_of(ps);
            if (iRecorded >= 0 && iRecorded != iCommandId) {
                continue;
            }
        }
        if (is_group(h)) {
            // Any member of the group may answer, but only when no command sent to this very
            // device is waiting for the same answer.
            if (!psGroup) {
                psGroup = ps;
            }
        } else if (ps->u16ShortId == u16ShortId) {
            return ps;
        }
    }
    return psGroup;
}

ZCL_tsZclHeader *ZWLH_psRecordHeader(const ZWLH_tsPacketRecord *psRecord)
{
    return header_of(psRecord);
}

// Stops further sends but keeps the record for its retention steps, so it can still be found. A
// record still waiting for its first send is not sent any more either.
void ZWLH_vPacketRecordResendClear(ZWLH_tsPacketRecord *psRecord)
{
    if (psRecord && psRecord->i8ResendCnt > 0) {
        psRecord->i8ResendCnt = 0;
    }
}

void ZWLH_vZclWirelessPacketRemove(ZWLH_tsPacketRecord *psRecord)
{
    // Searches by address before touching anything, so NULL or a record no longer listed is only
    // compared and never read.
    for (ZWLH_tsPacketRecord *ps = s_psRecordHead; ps; ps = ps->psNext) {
        if (ps == psRecord) {
            unlink_record(psRecord);
            ZWLH_vZclWirelessPacketFree(psRecord);
            return;
        }
    }
}

// Frees the record, its command and its place in the count, but does not unlink it; the caller
// must have taken it out of the list first.
void ZWLH_vZclWirelessPacketFree(ZWLH_tsPacketRecord *psRecord)
{
    if (!psRecord) {
        return;
    }
    free_cmd(psRecord);
    free(psRecord);
    // Prevents the count from wrapping to 2^32 - 1, which would look like a crowded list: resends
    // would be spread at random and the task would never sleep.
    if (s_u32PacketCount == 0) {
        log_output(ZLOG_LEVEL_DEBUG, "fixed fatal error.");
        return;
    }
    s_u32PacketCount--;
}

// ---------------------------------------------------------------------------------------------
// Filters

int ZWLH_vReportWirelessPacketUnique(const ZCL_tsZclHeader *psHeader, uint16_t u16AttrId, uint16_t u16Code,
                                     uint8_t u8Kind, int iSeq)
{
    // A result of 1 means process the report and 0 means drop it as a repeat. Without a header
    // there is nothing to compare, so the report passes.
    if (!psHeader) {
        return 1;
    }
    int iShort = ZCL_iPortShortIdByAddr(psHeader->sAddress);
    ReportEntry k = {};
    k.u8Kind = u8Kind;
    k.i8ReportCnt = 1;
    // A caller may supply its own sequence number; a negative iSeq selects the one in the header.
    k.u8Seq = iSeq >= 0 ? (uint8_t)iSeq : psHeader->u8Seq;
    k.u8EndPoint = psHeader->u8SrcEndpoint;
    k.u16ShortId = (uint16_t)iShort;
    k.u16ClusterId = psHeader->u16ClusterId;
    k.u16AttrId = u16AttrId;
    k.u16Code = u16Code;
    k.u64Time = record_now_ms();
    for (ReportEntry &e : s_vReports) {
        if (report_key_equal(e, k)) {
            log_output(ZLOG_LEVEL_INFO,
                       "Dorp repeat wirelessPacket report shortId:0x%04x seq:0x%x cluster:0x%04x attr:0x%04x "
                       "reportCnt:%d",
                       k.u16ShortId, k.u8Seq, k.u16ClusterId, k.u16AttrId, e.i8ReportCnt);
            // Stops at the largest value instead of overflowing; the count is only used for the
            // log.
            if (e.i8ReportCnt < INT8_MAX) {
                e.i8ReportCnt++;
            }
            return 0;
        }
    }
    s_vReports.push_back(k);
    ZWLH_vPacketRecordWake();
    return 1;
}

int ZWLH_vOtaBlockReqPacketUnique(uint16_t u16ShortId, uint8_t u8Seq, uint32_t u32FileOffset,
                                  uint32_t u32FileVersion, uint16_t u16ImageType, uint16_t u16ManufCode)
{
    // Same scheme as the report filter: 0 for a repeat, 1 for a new request. A repeat does not
    // renew the time, so the window runs from the first copy.
    for (OtaBlockEntry &e : s_vOtaBlocks) {
        if (e.u16ShortId == u16ShortId && e.u8Seq == u8Seq && e.u32FileOffset == u32FileOffset &&
            e.u32FileVersion == u32FileVersion && e.u16ImageType == u16ImageType && e.u16ManufCode == u16ManufCode) {
            log_output(ZLOG_LEVEL_INFO, "Dorp repeat otaBlockReqPacket shortId:0x%04x u32FileOffset:%d i16ReqCnt:%d",
                       u16ShortId, (int)u32FileOffset, e.i16ReqCnt);
            if (e.i16ReqCnt < INT16_MAX) {
                e.i16ReqCnt++;
            }
            return 0;
        }
    }
    // The values follow the order of the fields in OtaBlockEntry, beginning with a request count
    // of 1; a change to the struct has to be made here too.
    s_vOtaBlocks.push_back({1, u8Seq, u16ShortId, u32FileOffset, u32FileVersion, u16ImageType, u16ManufCode, record_now_ms()});
    ZWLH_vPacketRecordWake();
    return 1;
}

template <typename T>
static void purge(std::vector<T> &v, uint32_t u32WindowMs, const char *pcWhat)
{
    // The index moves on only when nothing was erased, because erase() shifts the next entry into
    // the current position.
    for (size_t i = 0; i < v.size();) {
        if (elapsed_ms(v[i].u64Time) > u32WindowMs) {
            ZLOG_DEBUG("drop %s entry", pcWhat);
            v.erase(v.begin() + (long)i);
        } else {
            i++;
        }
    }
}

void ZWLH_vReportWirelessPacketTask(uint32_t u32WindowMs)
{
    purge(s_vReports, u32WindowMs, "report");
}

void ZWLH_vOtaBlockReqPacketTask(uint32_t u32WindowMs)
{
    purge(s_vOtaBlocks, u32WindowMs, "ota block request");
}

// ---------------------------------------------------------------------------------------------
// Multi-frame cache

int ZWLH_iCacheInfoPacketAdd(const ZWLH_tsCacheInfoPacket *psEntry)
{
    // Returns 0 when the packet is in the cache afterwards and -1 when it was refused or memory
    // ran out. The caller keeps its own entry and data, as the cache stores a copy.
    if (!psEntry) {
        return -1;
    }
    // Received frames are tracked in a 32-bit map, one bit per frame, so a larger count could
    // never be recorded completely.
    if (psEntry->u8AllFramCount > ZWLH_CACHE_FRAMES_MAX) {
        ZLOG_WARN("cache entry of %d frames refused: at most %d", psEntry->u8AllFramCount, ZWLH_CACHE_FRAMES_MAX);
        return -1;
    }
    for (const ZWLH_tsCacheInfoPacket &e : s_vCache) {
        if (e.u16ShortId == psEntry->u16ShortId && e.u32PacketId == psEntry->u32PacketId &&
            e.u16ClusterId == psEntry->u16ClusterId && e.u16AttrId == psEntry->u16AttrId &&
            e.u8EndPoint == psEntry->u8EndPoint) {
            // An entry already present is kept with the frames it has received; adding it again
            // neither resets its progress nor extends its time.
            return 0;
        }
    }
    ZWLH_tsCacheInfoPacket sNew = *psEntry;
    // Progress always starts empty, whatever the caller's struct holds in these fields.
    sNew.u8Complete = 0;
    sNew.u32PacketMap = 0;
    sNew.pu8Data = NULL;
    if (psEntry->u16DataLen) {
        if (!psEntry->pu8Data) {
            return -1;
        }
        sNew.pu8Data = (uint8_t *)malloc(psEntry->u16DataLen);
        if (!sNew.pu8Data) {
            return -1;
        }
        memcpy(sNew.pu8Data, psEntry->pu8Data, psEntry->u16DataLen);
    }
    sNew.u64Time = record_now_ms();
    s_vCache.push_back(sNew);
    ZWLH_vPacketRecordWake();
    return 0;
}

ZWLH_tsCacheInfoPacket *ZWLH_vRecvRpSubPacketData(uint8_t u8Op, uint16_t u16ShortId, uint32_t u32PacketId,
                                                  uint8_t, uint8_t u8FrameIndex, const uint8_t *, uint16_t)
{
    // Only operation 2, which marks a frame as received, is handled here. The unnamed parameters
    // are ignored, so frame data passed in is not stored.
    if (u8Op != 2) {
        return NULL;
    }
    for (ZWLH_tsCacheInfoPacket &e : s_vCache) {
        if (e.u16ShortId != u16ShortId || e.u32PacketId != u32PacketId) {
            continue;
        }
        // Frame indexes count from 1 and a map holds 32 frames: anything else is not a frame of it.
        if (u8FrameIndex < 1 || u8FrameIndex > ZWLH_CACHE_FRAMES_MAX) {
            ZLOG_WARN("frame index %d out of range, ignored", u8FrameIndex);
            return NULL;
        }
        // Frame 1 is bit 0, so frame 3 sets 0x4. With three frames the entry is complete when the
        // map reaches 0x7. A frame received twice sets the same bit again and changes nothing.
        e.u32PacketMap |= 1u << (u8FrameIndex - 1);
        bool bAll = true;
        for (uint8_t i = 0; i < e.u8AllFramCount; i++) {
            log_output(ZLOG_LEVEL_DEBUG, "u8AllFramCount:%d,u32PacketMap:%d", e.u8AllFramCount, (int)e.u32PacketMap);
            if (!(e.u32PacketMap & (1u << i))) {
                bAll = false;
                break;
            }
        }
        e.u8Complete = bAll ? 1 : 0;
        // Points into the vector, so it is valid only until an entry is next added or removed;
        // callers must not keep it.
        return &e;
    }
    return NULL;
}

void ZWLH_vCacheInfoPacketTask(uint32_t u32WindowMs)
{
    // Does the same as purge(), but needs its own loop because the data buffer has to be freed
    // before the entry is erased. Completed entries leave the cache this way too.
    for (size_t i = 0; i < s_vCache.size();) {
        if (elapsed_ms(s_vCache[i].u64Time) > u32WindowMs) {
            ZLOG_DEBUG("drop cache entry shortId:0x%04x packetId:%u", s_vCache[i].u16ShortId,
                       (unsigned)s_vCache[i].u32PacketId);
            free(s_vCache[i].pu8Data);
            s_vCache.erase(s_vCache.begin() + (long)i);
        } else {
            i++;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Inspection

ZWLH_tsPacketRecord *ZWLH_psGetPacketListHead(void)
{
    // The list keeps ownership. A caller may follow psNext, but must not hold on to a record
    // across a task run or an insert, as both can free records.
    return s_psRecordHead;
}

uint32_t ZWLH_u32GetPacketCount(void)
{
    return s_u32PacketCount;
}

size_t ZWLH_uReportFilterCount(void)
{
    // Expired entries are included until the next task run purges them; the same holds for the two
    // counts below.
    return s_vReports.size();
}

size_t ZWLH_uOtaFilterCount(void)
{
    return s_vOtaBlocks.size();
}

size_t ZWLH_uCacheCount(void)
{
    return s_vCache.size();
}
