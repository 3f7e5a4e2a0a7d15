// Pending command records (see bacnet_record.h).
#include "protocol/bacnet/bacnet_record.h"

#include <stdlib.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "links/link.h"
#include "tool/utility.h"
#include "protocol/bacnet/bacnet_report.h"
#include "ztimer.h"
#include "zlog.h"

// Keeps two linked lists of commands that wait for an outcome, so that what a device sends later
// can be tied to the command's id. Packet records are looked up by device, command word and
// property, write records by id alone; both lists keep insertion order and own their records.
// Adding a record wakes the expiry task, which frees old records, answers writes that got no
// answer, and sleeps once both lists are empty unless the network check keeps it running. A
// pointer from a find function is good only until that record is deleted or expires.
static BACNET_tsPacketRecord *s_psPackets;
static BACNET_tsWriteRecord *s_psWrites;
static uint16_t s_u16TaskTimer;
static int (*s_pfnNetworkCheck)(void);
// The task's timer while it sleeps with nothing recorded; a new record wakes it.
static uint16_t s_u16BacnetTaskAsleep;

static void bacnet_task_wake(void)
{
    ZTIMER_vWake(s_u16BacnetTaskAsleep);
    // Cleared so that it names a timer only while the task sleeps; the task sets it again at its
    // next sleep.
    s_u16BacnetTaskAsleep = 0;
}

void BACNET_vSetNetworkCheck(int (*pfnCheck)(void)) { s_pfnNetworkCheck = pfnCheck; }

static uint64_t age_of(uint64_t u64Time)
{
    uint64_t now = ZTIMER_u64Now();
    // The distance is taken in either direction, so a clock that was set back does not wrap the
    // unsigned result into a huge age: now 100 and a record time of 400 give 300.
    return now >= u64Time ? now - u64Time : u64Time - now;
}

static void bacnet_copy_text(char *pcDst, size_t size, const char *pcSrc)
{
    memset(pcDst, 0, size);
    // At most size - 1 characters are copied and the memset leaves the last byte 0, so text that
    // is cut is still terminated.
    if (pcSrc != nullptr) strncpy(pcDst, pcSrc, size - 1);
}

static size_t did_len(const char *pc)
{
    size_t n = 0;
    while (pc[n] != '\0' && pc[n] != '_') n++;
    return n;
}

int BACNET_bDidSame(const char *pcA, const char *pcB)
{
    if (pcA == nullptr || pcB == nullptr) return 0;
    size_t a = did_len(pcA), b = did_len(pcB);
    // "velk.1_2" and "velk.1" both have length 6 and match. Ids with nothing before the first "_"
    // match nothing, not even each other.
    return a == b && a > 0 && memcmp(pcA, pcB, a) == 0;
}

// The command word as the record keeps it (15 characters at most) begins the given word.
static bool cmd_matches(const BACNET_tsPacketRecord *ps, const char *pcCmd)
{
    // A record of "read" matches "read" and "read_x", but a record of "read_x" does not match
    // "read".
    size_t n = strnlen(ps->au8Cmd, sizeof ps->au8Cmd);
    return pcCmd != nullptr && strncmp(ps->au8Cmd, pcCmd, n) == 0;
}

void BACNET_vPacketRecordDel(uint32_t u32PacketId)
{
    // pp points at the link that leads to the record, so the head and any later record are
    // unlinked in the same way.
    for (BACNET_tsPacketRecord **pp = &s_psPackets; *pp != nullptr; pp = &(*pp)->psNext) {
        if ((*pp)->u32PacketId == u32PacketId) {
            BACNET_tsPacketRecord *ps = *pp;
            *pp = ps->psNext;
            free(ps);
            return;
        }
    }
}

int BACNET_iPacketRecordAdd(uint32_t u32PacketId, const char *pcDid, const char *pcCmd, uint8_t u8ObjectType,
                            uint8_t u8ObjectId, uint16_t u16ResourceProperty, uint16_t u16PropertyId)
{
    // An id has at most one packet record. The earlier one is gone even when the allocation below
    // fails.
    BACNET_vPacketRecordDel(u32PacketId);
    BACNET_tsPacketRecord *psNew = (BACNET_tsPacketRecord *)calloc(1, sizeof *psNew);
    if (psNew == nullptr) return -1;
    psNew->u8BacnetObjectType = u8ObjectType;
    psNew->u8BacnetObjectId = u8ObjectId;
    psNew->u16BacnetPropertyId = u16ResourceProperty;
    psNew->u16DevPropertyId = u16PropertyId;
    psNew->u32PacketId = u32PacketId;
    psNew->u64Time = ZTIMER_u64Now();
    bacnet_copy_text(psNew->au8Cmd, sizeof psNew->au8Cmd, pcCmd);
    bacnet_copy_text(psNew->au8DevDid, sizeof psNew->au8DevDid, pcDid);
    // An older command for the same property of the same device is superseded.
    bool bRemoved = false;
    BACNET_tsPacketRecord **pp = &s_psPackets;
    while (*pp != nullptr) {
        BACNET_tsPacketRecord *ps = *pp;
        if (!bRemoved && ps->u16DevPropertyId == u16PropertyId && BACNET_bDidSame(ps->au8DevDid, psNew->au8DevDid) &&
            strncmp(ps->au8Cmd, psNew->au8Cmd, sizeof ps->au8Cmd) == 0) {
            *pp = ps->psNext;
            free(ps);
            bRemoved = true;
            continue;
        }
        // The walk goes on after a removal so that pp ends at the last link, where the new record
        // is appended.
        pp = &ps->psNext;
    }
    *pp = psNew;
    bacnet_task_wake();
    return 0;
}

BACNET_tsPacketRecord *BACNET_iPacketRecordFindByValue(const char *pcDid, const char *pcCmd, uint16_t u16PropertyId)
{
    // Records are appended, so the first hit is the oldest one that fits.
    for (BACNET_tsPacketRecord *ps = s_psPackets; ps != nullptr; ps = ps->psNext) {
        if (ps->u16DevPropertyId == u16PropertyId && BACNET_bDidSame(ps->au8DevDid, pcDid) && cmd_matches(ps, pcCmd)) {
            return ps;
        }
    }
    return nullptr;
}

BACNET_tsPacketRecord *BACNET_iPacketRecordFindByProIds(const char *pcDid, const ZAPI_tsPropertyItem *psItems)
{
    for (const ZAPI_tsPropertyItem *pi = psItems; pi != nullptr; pi = pi->psNext) {
        BACNET_tsPacketRecord *ps = BACNET_iPacketRecordFindByValue(pcDid, "write", pi->u16DevPropertyId);
        if (ps != nullptr) return ps;
    }
    return nullptr;
}

static void write_record_free(BACNET_tsWriteRecord *ps)
{
    cJSON_Delete(ps->psParams);
    free(ps);
}

void BACNET_vWriteRecordAdd(uint32_t u32PacketId, const char *pcDid, const cJSON *psParams)
{
    BACNET_tsWriteRecord **pp = &s_psWrites;
    while (*pp != nullptr) {
        if ((*pp)->u32PacketId == u32PacketId) {
            BACNET_tsWriteRecord *ps = *pp;
            *pp = ps->psNext;
            write_record_free(ps);
            continue;
        }
        pp = &(*pp)->psNext;
    }
    BACNET_tsWriteRecord *psNew = (BACNET_tsWriteRecord *)calloc(1, sizeof *psNew);
    // Without a record this write gets neither an "ignore" nor a time-out answer from this list.
    if (psNew == nullptr) return;
    psNew->u32PacketId = u32PacketId;
    bacnet_copy_text(psNew->au8DevDid, sizeof psNew->au8DevDid, pcDid);
    // A deep copy is needed because an inbound message tree is deleted as soon as its handler
    // returns.
    psNew->psParams = psParams != nullptr ? UTLT_psJsonDuplicate(psParams) : nullptr;
    psNew->u64Time = ZTIMER_u64Now();
    *pp = psNew;
    bacnet_task_wake();
}

BACNET_tsWriteRecord *BACNET_psWriteRecordFind(uint32_t u32PacketId)
{
    for (BACNET_tsWriteRecord *ps = s_psWrites; ps != nullptr; ps = ps->psNext) {
        if (ps->u32PacketId == u32PacketId) return ps;
    }
    return nullptr;
}

void BACNET_vWriteRecordAnswered(uint32_t u32PacketId)
{
    BACNET_tsWriteRecord *ps = BACNET_psWriteRecordFind(u32PacketId);
    // The record stays in the list and only its time-out answer is called off; a later drop of the
    // write can still be reported through it.
    if (ps != nullptr) ps->u8Answered = 1;
}

void BACNET_vWriteRecordDel(uint32_t u32PacketId)
{
    for (BACNET_tsWriteRecord **pp = &s_psWrites; *pp != nullptr; pp = &(*pp)->psNext) {
        if ((*pp)->u32PacketId == u32PacketId) {
            BACNET_tsWriteRecord *ps = *pp;
            *pp = ps->psNext;
            write_record_free(ps);
            return;
        }
    }
}

void reportIgnorePacket(const ZCL_tsClusterCmd *psCmd)
{
    if (psCmd == nullptr || psCmd->psHeader == nullptr) return;
    uint32_t u32PacketId = psCmd->psHeader->u32PacketId;
    ZLOG_INFO("packet id %u", u32PacketId);
    BACNET_tsWriteRecord *ps = BACNET_psWriteRecordFind(u32PacketId);
    if (ps == nullptr) return;
    BACNET_iReportIgnore(ps->u32PacketId, ps->au8DevDid, ps->psParams);
    // Deleting comes after the report, which reads the did and the parameters out of the record.
    BACNET_vWriteRecordDel(u32PacketId);
}

void BACNET_vPacketRecordTask(uint16_t u16TimerId, uintptr_t)
{
    for (BACNET_tsPacketRecord **pp = &s_psPackets; *pp != nullptr;) {
        // Expiry happens on a tick, not at 20 s sharp. A record made 1 s after a tick is 19 s old
        // at the fourth tick after that one and is kept, then goes at the fifth, aged 24 s.
        if (age_of((*pp)->u64Time) >= BACNET_RECORD_LIFE_MS) {
            BACNET_tsPacketRecord *ps = *pp;
            *pp = ps->psNext;
            free(ps);
        } else {
            pp = &(*pp)->psNext;
        }
    }
    for (BACNET_tsWriteRecord **pp = &s_psWrites; *pp != nullptr;) {
        if (age_of((*pp)->u64Time) >= BACNET_RECORD_LIFE_MS) {
            BACNET_tsWriteRecord *ps = *pp;
            *pp = ps->psNext;
            // ps is off the list but not yet freed, so its did and parameters are still valid for
            // the answer, and the list walk that the answer sets off does not meet it.
            if (!ps->u8Answered) {
                ZLOG_WARN("[BACNET] write %u to %s unanswered after %d ms", ps->u32PacketId, ps->au8DevDid,
                          BACNET_RECORD_LIFE_MS);
                BACNET_vWriteResponseError(ps->au8DevDid, ps->u32PacketId, ps->psParams, BACNET_ERR_TIMEOUT);
            }
            write_record_free(ps);
        } else {
            pp = &(*pp)->psNext;
        }
    }
    // While the network check applies, the task keeps ticking with empty lists. Otherwise it
    // sleeps until a record is added; a timer id of 0 means there is no timer to put to sleep.
    if (s_pfnNetworkCheck != nullptr && ZCDEV_psLink()->bVendorCommands) {
        s_pfnNetworkCheck();
    } else if (s_psPackets == nullptr && s_psWrites == nullptr && u16TimerId != 0) {
        ZTIMER_vSleep(u16TimerId);
        s_u16BacnetTaskAsleep = u16TimerId;
    }
}

void BACNET_vPacketRecordTaskStart(void)
{
    // A live timer is left alone, so a second start does not double the task.
    if (s_u16TaskTimer != 0 && ZTIMER_bIsLive(s_u16TaskTimer)) return;
    s_u16TaskTimer = ZTIMER_vCreat(BACNET_RECORD_TASK_MS, 0, ZTIMER_MODE_AUTO_RESET, BACNET_vPacketRecordTask, 0);
}

void BACNET_vRecordsClear(void)
{
    // Records are dropped without any answer going north, and the timer is left as it is.
    while (s_psPackets != nullptr) {
        BACNET_tsPacketRecord *ps = s_psPackets;
        s_psPackets = ps->psNext;
        free(ps);
    }
    while (s_psWrites != nullptr) {
        BACNET_tsWriteRecord *ps = s_psWrites;
        s_psWrites = ps->psNext;
        write_record_free(ps);
    }
}

size_t BACNET_uPacketRecordCount(void)
{
    size_t n = 0;
    for (BACNET_tsPacketRecord *ps = s_psPackets; ps != nullptr; ps = ps->psNext) n++;
    return n;
}

size_t BACNET_uWriteRecordCount(void)
{
    size_t n = 0;
    for (BACNET_tsWriteRecord *ps = s_psWrites; ps != nullptr; ps = ps->psNext) n++;
    return n;
}
