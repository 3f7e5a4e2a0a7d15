// The spec layer's three in-memory lists: spec packet records, colour records and elapsed-time
// records. Ages and tasks run on the timers' clock (ZTIMER_u64Now), which tests drive.
#include <stdlib.h>
#include <string.h>

#include "protocol/bacnet/bacnet_record.h"
#include "spec/spec_property.h"
#include "spec/spec_publish.h"
#include "ztimer.h"

namespace {

// Keeps three private linked lists on the heap and the two timer callbacks that age them. A
// command's packet id is stored with its did, command text and siid, piid and aiid, so a later
// answer can be matched back to that id. Colour records are found or created by MAC, and
// elapsed-time records are counted up by their task and published. Adding to the packet or time
// list wakes that list's task, which puts its timer back to sleep once the list is empty.
BACNET_tsSepcPacketRecord *s_psRecords = nullptr;
BACNET_tsDevValue *s_psColours = nullptr;
BACNET_tsSpecTimeRecord *s_psTimes = nullptr;
// The two tasks' timers sleep while their list is empty; a new record wakes its task.
uint16_t s_u16RecordTaskAsleep = 0;
uint16_t s_u16TimeTaskAsleep = 0;

// The stored timer id is zeroed after waking, so it is non-zero only while the task sleeps. Adds
// call this each time, also with 0 stored.
void spec_task_wake(uint16_t *pu16Timer)
{
    ZTIMER_vWake(*pu16Timer);
    *pu16Timer = 0;
}

// Called last in each task with the task's own timer id, which is kept so that the next add can
// wake it. An id of 0 stands for no timer and changes nothing.
void spec_task_sleep_while_empty(const void *pvList, uint16_t u16Timer, uint16_t *pu16Asleep)
{
    if (pvList != nullptr || u16Timer == 0) return;
    ZTIMER_vSleep(u16Timer);
    *pu16Asleep = u16Timer;
}

// Cuts the text to size - 1 characters and always terminates it; null becomes an empty text. An
// au8Cmd of 8 bytes therefore keeps at most 7 characters.
void spec_copy_text(char *pcDst, size_t size, const char *pcSrc)
{
    size_t n = pcSrc != nullptr ? strnlen(pcSrc, size - 1) : 0;
    if (n > 0) memcpy(pcDst, pcSrc, n);
    pcDst[n] = '\0';
}

// The record's text is the beginning of the given one.
bool prefix_of(const char *pcRecord, const char *pcGiven)
{
    // Because the stored text may have been cut, only its own length is compared: a stored "read"
    // matches a given "read_rsp", but not the other way round.
    return pcGiven != nullptr && strncmp(pcRecord, pcGiven, strlen(pcRecord)) == 0;
}

// Takes the distance in either direction, since the unsigned difference would wrap if the clock
// stood behind the stamp: stamp 5000 and now 4000 give 1000, not a huge age that would expire the
// record at once.
uint64_t spec_age_of(uint64_t u64Time)
{
    uint64_t now = ZTIMER_u64Now();
    return now >= u64Time ? now - u64Time : u64Time - now;
}

}  // namespace

void BACNET_vSepcPacketRecordDel(uint32_t u32PacketId)
{
    // Walking the links rather than the nodes lets the head be unlinked like any other record.
    for (BACNET_tsSepcPacketRecord **pp = &s_psRecords; *pp != nullptr; pp = &(*pp)->psNext) {
        if ((*pp)->u32PacketId == u32PacketId) {
            BACNET_tsSepcPacketRecord *ps = *pp;
            *pp = ps->psNext;
            free(ps);
            // One hit is enough, because adding deletes the id first and so no id occurs twice.
            return;
        }
    }
}

int BACNET_iSepcPacketRecordAdd(uint32_t u32PacketId, const char *pcDid, const char *pcCmd, int iSiid, int iPiid,
                                int iAiid)
{
    // Runs before the allocation, so a result of -1 also leaves no record under this id.
    BACNET_vSepcPacketRecordDel(u32PacketId);
    BACNET_tsSepcPacketRecord *psNew = (BACNET_tsSepcPacketRecord *)calloc(1, sizeof *psNew);
    if (psNew == nullptr) return -1;
    psNew->iSiid = iSiid;
    psNew->iPiid = iPiid;
    psNew->iAiid = iAiid;
    psNew->u32PacketId = u32PacketId;
    psNew->u64Time = ZTIMER_u64Now();
    spec_copy_text(psNew->au8Cmd, sizeof psNew->au8Cmd, pcCmd);
    spec_copy_text(psNew->au8DevDid, sizeof psNew->au8DevDid, pcDid);
    spec_task_wake(&s_u16RecordTaskAsleep);
    // One walk does two jobs: it drops older records of the same request and ends on the tail
    // link, where the new record is hung.
    BACNET_tsSepcPacketRecord **pp = &s_psRecords;
    while (*pp != nullptr) {
        BACNET_tsSepcPacketRecord *ps = *pp;
        // A piid or aiid of 0 never counts as a match. Reading siid 2, piid 1 again replaces the
        // earlier record, while two records with both ids 0 stay side by side.
        bool same = ps->iSiid == iSiid && strcmp(ps->au8DevDid, psNew->au8DevDid) == 0 &&
                    strcmp(ps->au8Cmd, psNew->au8Cmd) == 0 &&
                    ((iPiid != 0 && ps->iPiid == iPiid) || (iAiid != 0 && ps->iAiid == iAiid));
        if (same) {
            *pp = ps->psNext;
            free(ps);
        } else {
            pp = &ps->psNext;
        }
    }
    *pp = psNew;
    return 0;
}

// Needs siid, piid and aiid all equal, zeros included, and returns the oldest match, since records
// are appended at the tail.
static BACNET_tsSepcPacketRecord *find_spec(const char *pcDid, const char *pcCmd, int iSiid, int iPiid, int iAiid)
{
    for (BACNET_tsSepcPacketRecord *ps = s_psRecords; ps != nullptr; ps = ps->psNext) {
        if (prefix_of(ps->au8DevDid, pcDid) && prefix_of(ps->au8Cmd, pcCmd) && ps->iSiid == iSiid &&
            ps->iPiid == iPiid && ps->iAiid == iAiid) {
            return ps;
        }
    }
    return nullptr;
}

// Converts the item to its siid and piid and looks for a property record, hence aiid 0. The kind
// follows from how the command begins, and anything but read or write is converted as a report. On
// -1 the caller's packet id is left untouched.
int BACNET_iSepcPacketRecordFindByValue(ZDEV_tsDevObject *psDevObject, const char *pcCmd,
                                        const ZAPI_tsPropertyItem *psItem, uint32_t *pu32PacketId)
{
    if (psDevObject == nullptr || pcCmd == nullptr || psItem == nullptr) return -1;
    uint32_t kind = strncmp(pcCmd, "read", 4) == 0    ? ZSPEC_KIND_READ_RSP
                    : strncmp(pcCmd, "write", 5) == 0 ? ZSPEC_KIND_WRITE_RSP
                                                      : ZSPEC_KIND_REPORT;
    ZSPEC_tsSpecEntry e;
    if (BACNET_iZclToZebSpecOne(kind, psItem, psDevObject, &e) != 0) return -1;
    BACNET_tsSepcPacketRecord *ps = find_spec(psDevObject->au8DevDid, pcCmd, e.u16Siid, e.u16Piid, 0);
    if (ps == nullptr) return -1;
    if (pu32PacketId != nullptr) *pu32PacketId = ps->u32PacketId;
    return 0;
}

uint32_t BACNET_u32SepcPacketIdFindBySpec(ZDEV_tsDevObject *psDevObject, const char *pcCmd, int iSiid, int iPiid,
                                          int iAiid)
{
    BACNET_tsSepcPacketRecord *ps =
        psDevObject != nullptr ? find_spec(psDevObject->au8DevDid, pcCmd, iSiid, iPiid, iAiid) : nullptr;
    // A miss is not reported: the caller gets an id from BACNET_u32GetPacketId() instead.
    return ps != nullptr ? ps->u32PacketId : BACNET_u32GetPacketId();
}

void BACNET_vSepcPacketRecordTask(uint16_t u16TimerId, uintptr_t)
{
    BACNET_tsSepcPacketRecord **pp = &s_psRecords;
    while (*pp != nullptr) {
        BACNET_tsSepcPacketRecord *ps = *pp;
        // With runs 5 s apart, a record goes on the first run at or after 20 s, so it can live
        // almost 25 s.
        if (spec_age_of(ps->u64Time) >= BACNET_SPEC_RECORD_LIFE_MS) {
            *pp = ps->psNext;
            free(ps);
        } else {
            pp = &ps->psNext;
        }
    }
    spec_task_sleep_while_empty(s_psRecords, u16TimerId, &s_u16RecordTaskAsleep);
}

size_t BACNET_uSepcPacketRecordCount(void)
{
    size_t n = 0;
    for (BACNET_tsSepcPacketRecord *ps = s_psRecords; ps != nullptr; ps = ps->psNext) n++;
    return n;
}

// ---------------------------------------------------------------- colour records

BACNET_tsDevValue *BACNET_vHovoDevValueAdd(uint64_t u64Mac)
{
    BACNET_tsDevValue **pp = &s_psColours;
    for (; *pp != nullptr; pp = &(*pp)->psNext) {
        // The list keeps ownership of the record it returns; the pointer holds until the record is
        // removed.
        if ((*pp)->u64Mac == u64Mac) return *pp;
    }
    BACNET_tsDevValue *ps = (BACNET_tsDevValue *)calloc(1, sizeof *ps);
    if (ps == nullptr) return nullptr;
    ps->u64Mac = u64Mac;
    ps->au8Kind[0] = 2;
    ps->au8Kind[1] = 4;
    *pp = ps;
    return ps;
}

void BACNET_vHovoDevValueRemove(uint64_t u64Mac)
{
    BACNET_tsDevValue **pp = &s_psColours;
    while (*pp != nullptr) {
        BACNET_tsDevValue *ps = *pp;
        if (ps->u64Mac == u64Mac) {
            *pp = ps->psNext;
            free(ps);
        } else {
            pp = &ps->psNext;
        }
    }
}

// ---------------------------------------------------------------- elapsed-time records

const BACNET_tsSpecTimeRecord *BACNET_psSpecTimeRecordFind(uint64_t u64Mac, uint8_t u8Siid)
{
    for (BACNET_tsSpecTimeRecord *ps = s_psTimes; ps != nullptr; ps = ps->psNext) {
        if (ps->u64Mac == u64Mac && ps->u8Siid == u8Siid && ps->u8Piid == 1) return ps;
    }
    return nullptr;
}

// A repeated start does not reset a running count: at count 6, a value of 0 leaves 6, 0xFFFF stops
// it, and a following 0 starts it again. A stopped record stays in the list.
void BACNET_vSpecTimeRecordAdd(ZDEV_tsDevObject *psDevObject, uint8_t u8Siid, uint16_t u16Value)
{
    if (psDevObject == nullptr) return;
    BACNET_tsSpecTimeRecord **pp = &s_psTimes;
    for (; *pp != nullptr; pp = &(*pp)->psNext) {
        BACNET_tsSpecTimeRecord *ps = *pp;
        if (ps->u64Mac == psDevObject->u64MacAddr && ps->u8Siid == u8Siid && ps->u8Piid == 1) {
            // A running count is restarted only from idle, and stopped at any time.
            if (u16Value == BACNET_SPEC_TIME_IDLE || ps->u16Count == BACNET_SPEC_TIME_IDLE) ps->u16Count = u16Value;
            return;
        }
    }
    BACNET_tsSpecTimeRecord *ps = (BACNET_tsSpecTimeRecord *)calloc(1, sizeof *ps);
    if (ps == nullptr) return;
    ps->u8Siid = u8Siid;
    ps->u8Piid = 1;
    ps->u16Count = u16Value;
    ps->u64Mac = psDevObject->u64MacAddr;
    *pp = ps;
    // Needed only for a new record, as the task does not sleep while the list holds one.
    spec_task_wake(&s_u16TimeTaskAsleep);
}

void BACNET_vSpecTimeReportTask(uint16_t u16TimerId, uintptr_t)
{
    BACNET_tsSpecTimeRecord *gone = nullptr;
    for (BACNET_tsSpecTimeRecord *ps = s_psTimes; ps != nullptr; ps = ps->psNext) {
        ZDEV_tsDevObject *o = ZDEV_psDeviceFindByMac(ps->u64Mac);
        // Only remembered here, because freeing it now would break the walk. One record of a
        // vanished device goes per run, the next on a later run.
        if (o == nullptr && gone == nullptr) gone = ps;
        // Counting ends at 13107, which is 65535 s at 5 s a step; idle, 0xFFFF, lies above the
        // limit too.
        if (ps->u16Count >= BACNET_SPEC_TIME_LIMIT) continue;
        ps->u16Count++;
        // Every fourth step publishes: count 4 reports 20 s, count 8 reports 40 s.
        if (ps->u16Count % 4 != 0 || o == nullptr) continue;
        cJSON *spec = cJSON_CreateArray();
        cJSON *entry = cJSON_CreateObject();
        if (spec == nullptr || entry == nullptr) {
            cJSON_Delete(spec);
            cJSON_Delete(entry);
            continue;
        }
        cJSON_AddNumberToObject(entry, "siid", ps->u8Siid);
        cJSON_AddNumberToObject(entry, "piid", ps->u8Piid);
        cJSON_AddNumberToObject(entry, "value", (double)ps->u16Count * 5);
        cJSON_AddItemToArray(spec, entry);
        // The array now belongs to the publisher, so it is not deleted here.
        BACNET_vSpecPublish("report", BACNET_u32GetPacketId(), o->au8DevDid, "0", 255, spec, BACNET_MSG_KIND_REPORT);
    }
    if (gone != nullptr) {
        for (BACNET_tsSpecTimeRecord **pp = &s_psTimes; *pp != nullptr; pp = &(*pp)->psNext) {
            if (*pp == gone) {
                *pp = gone->psNext;
                free(gone);
                break;
            }
        }
    }
    spec_task_sleep_while_empty(s_psTimes, u16TimerId, &s_u16TimeTaskAsleep);
}

void BACNET_vSpecListsClear(void)
{
    while (s_psRecords != nullptr) BACNET_vSepcPacketRecordDel(s_psRecords->u32PacketId);
    while (s_psColours != nullptr) BACNET_vHovoDevValueRemove(s_psColours->u64Mac);
    // Time records have no removal function of their own, so they are unlinked and freed directly.
    while (s_psTimes != nullptr) {
        BACNET_tsSpecTimeRecord *ps = s_psTimes;
        s_psTimes = ps->psNext;
        free(ps);
    }
}
