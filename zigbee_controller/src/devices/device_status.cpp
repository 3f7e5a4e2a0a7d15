// Device status tasks (see device_status.h).
#include "devices/device_status.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cJSON.h>

#include "devices/device_file.h"
#include "devices/device_handler.h"
#include "tool/utility.h"
#include "zcl/packet_record.h"
#include "zcl/zcl.h"
#include "zlog.h"
#include "ztimer.h"

namespace {

uint16_t s_u16StatusCheckTimer;
uint16_t s_u16StatusPowerOnTimer;
// Offline check passes since the last coordinator time sync; stopping the tasks sets it back to 0.
uint8_t s_u8CheckRuns;
// Head of a singly linked list that owns its records: removal, timeout and clear each release them
// with free().
ZDEV_tsDevLqiTimeCheck *s_psLqiHead;

// The callback gets the address of this function's own parameter, so the pointer is good only
// during the call and a receiver must copy what it wants to keep.
void report_u32(ZDEV_tsDevObject *ps, uint8_t u8Type, uint16_t u16Property, uint32_t u32Value)
{
    ZDEV_sUp.pfnReport(ps, u8Type, u16Property, &u32Value);
}

// Accepts 0x0001 to 0xFFFB. Address 0x0000 belongs to the coordinator and 0xFFFC to 0xFFFF are
// broadcast addresses, so none of them may be stored as a device's short address.
bool device_short(uint16_t u16Short)
{
    return u16Short >= 0x0001 && u16Short <= 0xFFFB;
}

void status_check_cb(uint16_t, uintptr_t)
{
    ZDEV_vDeviceOfflineCheckTask();
}

void status_power_on_cb(uint16_t, uintptr_t)
{
    // This timer has done its work once it fires. Dropping the id first keeps a later stop from
    // removing a stale timer.
    s_u16StatusPowerOnTimer = 0;
    ZDEV_vDevicePowerOnTask();
}

}  // namespace

// Can be called repeatedly: a timer that is still live is kept, and one with a zero or dead id is
// created again.
void ZDEV_vDeviceStatusTasksStart(void)
{
    if (!s_u16StatusCheckTimer || !ZTIMER_bIsLive(s_u16StatusCheckTimer)) {
        s_u16StatusCheckTimer = ZTIMER_vCreat(ZDEV_STATUS_CHECK_MS, 0, 1, status_check_cb, 0);
    }
    if (!s_u16StatusPowerOnTimer || !ZTIMER_bIsLive(s_u16StatusPowerOnTimer)) {
        s_u16StatusPowerOnTimer = ZTIMER_vCreat(ZDEV_STATUS_POWER_ON_MS, 1, 0, status_power_on_cb, 0);
    }
}

void ZDEV_vDeviceStatusTasksStop(void)
{
    ZTIMER_vRemove(s_u16StatusCheckTimer);
    ZTIMER_vRemove(s_u16StatusPowerOnTimer);
    s_u16StatusCheckTimer = 0;
    s_u16StatusPowerOnTimer = 0;
    s_u8CheckRuns = 0;
}

void ZDEV_vDevOnlineStatusReport(ZDEV_tsDevListItem *psEntry, uint8_t u8Status)
{
    if (!psEntry || !psEntry->psDevObject) {
        return;
    }
    cJSON *psObj = cJSON_CreateObject();
    if (!psObj) {
        return;
    }
    // Nonzero means offline here, the same sense as u8DevStatus in the device record.
    cJSON_AddStringToObject(psObj, "status", u8Status ? "offline" : "online");
    cJSON_AddNumberToObject(psObj, "time", psEntry->psDevObject->u16OfflineTime);
    ZDEV_sUp.pfnReportJson(psEntry->psDevObject, ZDEV_PPTID_ONLINE_STATUS, psObj);
    cJSON_Delete(psObj);
}

// Marks a device as heard from. The offline time restarts on each call, while the report and the
// flash write happen only on the change from offline to online, so ordinary traffic does not wear
// the flash.
void ZDEV_vDeviceStatusUpdata(ZCL_tsAddress sAddr)
{
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByAddr(sAddr);
    if (!psEntry || !psEntry->psDevObject || psEntry == ZDEV_psGetCoordinatorEntry()) {
        return;
    }
    ZDEV_tsDevObject *ps = psEntry->psDevObject;
    // Must come before the online report, which sends this field as its time value.
    ps->u16OfflineTime = 0;
    ZLOG_DEBUG("device heard 0x%04x 0x%" PRIx64, ps->u16ShortId, ps->u64MacAddr);
    if (ps->u8DevStatus == 1) {
        ps->u8DevStatus = 0;
        ZDEV_vDevOnlineStatusReport(psEntry, 0);
        ZDEV_iDevInfoFlashDeviveUpdate(ps);
    }
}

// Each pass adds ZDEV_STATUS_STEP_S to every device's silent time, and ZDEV_vDeviceStatusUpdata
// sets it back to 0. The step therefore has to agree with the period of the timer that runs this
// pass.
void ZDEV_vDeviceOfflineCheckTask(void)
{
    for (ZDEV_tsDevListItem *psEntry = ZDEV_psGetDeviceListHead(); psEntry; psEntry = psEntry->next) {
        ZDEV_tsDevObject *ps = psEntry->psDevObject;
        if (!ps) {
            continue;
        }
        // Stops counting near the top of the 16-bit range. A wrap to a small number would make a
        // long silent device look recently heard.
        if (ps->u16OfflineTime < 65535 - ZDEV_STATUS_STEP_S) {
            ps->u16OfflineTime = (uint16_t)(ps->u16OfflineTime + ZDEV_STATUS_STEP_S);
        }
        // The status test makes this fire once per silence: after the change to 1, later passes
        // skip the device until it is heard again.
        if (ps->u8DevStatus == 0 && ps->u16OfflineTime >= ZDEV_u16OfflineThreshold(ps)) {
            ps->u8DevStatus = 1;
            ZLOG_INFO("device 0x%04x 0x%" PRIx64 " offline after %d s", ps->u16ShortId, ps->u64MacAddr,
                      ps->u16OfflineTime);
            ZDEV_vDevOnlineStatusReport(psEntry, 1);
            ZDEV_iDevInfoFlashDeviveUpdate(ps);
        }
    }
    if (++s_u8CheckRuns >= ZDEV_STATUS_TIME_SYNC_RUNS) {
        s_u8CheckRuns = 0;
        ZDEV_sUp.pfnCoordinatorTimeSync();
    }
}

// Publishes the stored status of each device without changing it, so receivers learn the current
// state even when nothing changes after start.
void ZDEV_vDevicePowerOnTask(void)
{
    ZLOG_INFO("start");
    for (ZDEV_tsDevListItem *psEntry = ZDEV_psGetDeviceListHead(); psEntry; psEntry = psEntry->next) {
        if (psEntry->psDevObject) {
            ZDEV_vDevOnlineStatusReport(psEntry, psEntry->psDevObject->u8DevStatus);
        }
    }
}

void ZDEV_vDevShortIdUpdate(uint16_t u16Short, uint64_t u64Mac)
{
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByMac(u64Mac);
    // An unchanged address ends here too, which avoids a needless flash write and automation
    // notice.
    if (!psEntry || !psEntry->psDevObject || psEntry == ZDEV_psGetCoordinatorEntry() || !device_short(u16Short) ||
        psEntry->psDevObject->u16ShortId == u16Short) {
        return;
    }
    psEntry->psDevObject->u16ShortId = u16Short;
    ZDEV_iDevInfoFlashDeviveUpdate(psEntry->psDevObject);
    // Called after the record holds the new address, so a lookup by this MAC made from the
    // callback finds the current one.
    ZDEV_sUp.pfnAutomateAddrChanged(u64Mac);
}

void ZDEV_vAnnounceUpdata(uint16_t u16Short, uint64_t u64Mac)
{
    ZLOG_INFO("u16ShortID:0x%04x u64IEEEAddr:0x%" PRIx64, u16Short, u64Mac);
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByMac(u64Mac);
    if (!psEntry || !psEntry->psDevObject || psEntry == ZDEV_psGetCoordinatorEntry()) {
        return;
    }
    ZDEV_tsDevObject *ps = psEntry->psDevObject;
    if (ps->u16ShortId != u16Short) {
        ZDEV_vDevShortIdUpdate(u16Short, u64Mac);
    }
    // Only models with keys 82 to 88 have their handler's init run again on each announce; key 86
    // gets it, key 90 does not. The address update comes first so that init works with the new
    // short address.
    if (ps->u32ModelKey >= 82 && ps->u32ModelKey <= 88) {
        const ZSDEV_tsSubDevDefine *psDefine = ZSDEV_psSubDevDefineFind(ps->u16DeviceID);
        if (psDefine && psDefine->psDevHandler && psDefine->psDevHandler->iDeviceInit) {
            psDefine->psDevHandler->iDeviceInit(psEntry);
        }
    }
    report_u32(ps, 0x21, ZDEV_PPTID_ANNOUNCE_SHORT, u16Short);
}

void ZDEV_vDevUpgradeProgressReport(uint64_t u64Mac, uint8_t u8Progress)
{
    ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByMac(u64Mac);
    if (ps) {
        report_u32(ps, 0x20, ZDEV_PPTID_UPGRADE_PROGRESS, u8Progress);
    }
}

void ZDEV_vDevUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status)
{
    ZDEV_tsDevObject *ps = ZDEV_psDeviceFindByMac(u64Mac);
    if (ps) {
        report_u32(ps, 0x20, ZDEV_PPTID_UPGRADE_STATUS, u8Status);
    }
}

void ZDEV_vDevAppVersionReport(uint16_t u16Short, uint8_t u8Version)
{
    ZDEV_tsDevListItem *psEntry = ZDEV_psDeviceListFindByShortId(u16Short);
    // An unknown short address and the coordinator's own entry produce no report.
    if (psEntry && psEntry->psDevObject && psEntry != ZDEV_psGetCoordinatorEntry()) {
        report_u32(psEntry->psDevObject, 0x20, ZDEV_PPTID_APP_VERSION, u8Version);
    }
}

// ---------------------------------------------------------------------------------------------
// LQI-time check records

int ZDEV_iDeviceLqiTimeCheckAdd(ZDEV_tsDevLqiTimeCheck *psRecord)
{
    // On success the list takes ownership, so the record must come from malloc and the caller must
    // not free it. The caller also fills in u64CreateTime, which the timeout relies on. A record
    // goes to the tail, so with duplicate short addresses the oldest is found first.
    if (!psRecord) {
        return -1;
    }
    psRecord->psNext = NULL;
    ZDEV_tsDevLqiTimeCheck **pp = &s_psLqiHead;
    while (*pp) {
        pp = &(*pp)->psNext;
    }
    *pp = psRecord;
    ZWLH_vPacketRecordWake();  // its task expires the check
    return 0;
}

int ZDEV_iDeviceLqiTimeCheckPending(void) { return s_psLqiHead != NULL; }

ZDEV_tsDevLqiTimeCheck *ZDEV_psDeviceLqiTimeCheckFind(uint16_t u16Short)
{
    for (ZDEV_tsDevLqiTimeCheck *p = s_psLqiHead; p; p = p->psNext) {
        if (p->u16ShortId == u16Short) {
            return p;
        }
    }
    return NULL;
}

int ZDEV_vDeviceLqiTimeCheckRemove(uint16_t u16Short)
{
    if (!s_psLqiHead) {
        return -1;
    }
    // Walking the address of the link rather than the record lets the head be unlinked like any
    // other record. Only the first match is removed.
    for (ZDEV_tsDevLqiTimeCheck **pp = &s_psLqiHead; *pp; pp = &(*pp)->psNext) {
        if ((*pp)->u16ShortId == u16Short) {
            ZDEV_tsDevLqiTimeCheck *p = *pp;
            *pp = p->psNext;
            free(p);
            break;
        }
    }
    return 0;
}

void ZDEV_vDeviceLqiTimeCheckTimeout(void)
{
    uint64_t u64Now = ZTIMER_u64Now();
    for (ZDEV_tsDevLqiTimeCheck **pp = &s_psLqiHead; *pp;) {
        ZDEV_tsDevLqiTimeCheck *p = *pp;
        if (u64Now - p->u64CreateTime >= ZDEV_LQI_CHECK_LIFE_MS) {
            // After an unlink the same link already points at the next record, so pp moves on only
            // when a record is kept.
            ZLOG_INFO("timeout remove lqi check dev : 0x%04x", p->u16ShortId);
            *pp = p->psNext;
            free(p);
        } else {
            pp = &p->psNext;
        }
    }
}

void ZDEV_vDeviceLqiTimeCheckClear(void)
{
    while (s_psLqiHead) {
        ZDEV_tsDevLqiTimeCheck *p = s_psLqiHead;
        s_psLqiHead = p->psNext;
        free(p);
    }
}

// ---------------------------------------------------------------------------------------------
// Diagnostic report

char *ZDEV_pcDiagnosticItemsText(const uint8_t *pu8Data, size_t len)
{
    // Turns length-prefixed items of id, ZCL type and value into a JSON object keyed by decimal
    // id. Bytes 07 03 20 1E 05 21 01 02 give {"3":30,"5":513}. If no item can be read, the result
    // is an empty object, not NULL.
    if (!pu8Data || len == 0) {
        return NULL;
    }
    // The first byte gives the items' length; never read beyond what was received.
    size_t n = pu8Data[0];
    if (n > len - 1) {
        n = len - 1;
    }
    const uint8_t *pu8Items = pu8Data + 1;
    cJSON *psObj = cJSON_CreateObject();
    if (!psObj) {
        return NULL;
    }
    size_t pos = 0;
    // Needs room for id and type, which also keeps the unsigned n - pos - 2 below from wrapping.
    while (pos + 2 <= n) {
        uint8_t u8Id = pu8Items[pos];
        uint8_t u8Type = pu8Items[pos + 1];
        size_t valueLen = ZCL_u8GetDataTypeLength(u8Type, pu8Items + pos + 2, n - pos - 2);
        // Without a usable length the start of the next item is unknown, so parsing ends and the
        // items already read are kept.
        if (valueLen == 0 || pos + 2 + valueLen > n) {
            break;
        }
        const uint8_t *v = pu8Items + pos + 2;
        if (valueLen == 1 || valueLen == 2 || valueLen == 4) {
            uint32_t u32 = 0;
            // Values arrive low byte first: 01 02 becomes 0x0201, which is 513.
            for (size_t i = 0; i < valueLen; i++) {
                u32 |= (uint32_t)v[i] << (8 * i);
            }
            // Fits the longest id, "255", and its terminator.
            char acId[4];
            snprintf(acId, sizeof(acId), "%u", u8Id);
            cJSON_AddNumberToObject(psObj, acId, u32);
        } else {
            ZLOG_INFO("%s:, NO FINDE DATA TYPE! ", "ZDEV_vDevDiagnosticInfoReport");
        }
        // Also runs for a value whose size was not reported, so the items behind it are still
        // read.
        pos += valueLen + 2;
    }
    char *pcText = cJSON_PrintUnformatted(psObj);
    cJSON_Delete(psObj);
    return pcText;  // freed with cJSON_free
}

int ZDEV_vDevDiagnosticInfoReport(ZDEV_tsDevListItem *psEntry, const uint8_t *pu8Data, size_t len)
{
    if (!psEntry || !psEntry->psDevObject) {
        return -1;
    }
    char *pcValue = ZDEV_pcDiagnosticItemsText(pu8Data, len);
    if (!pcValue) {
        return -1;
    }
    cJSON *psMsg = cJSON_CreateObject();
    cJSON *psParams = cJSON_CreateArray();
    cJSON *psItem = cJSON_CreateObject();
    if (!psMsg || !psParams || !psItem) {
        // cJSON_Delete accepts NULL, so whichever of the three were created are released.
        cJSON_Delete(psMsg);
        cJSON_Delete(psParams);
        cJSON_Delete(psItem);
        cJSON_free(pcValue);
        return -1;
    }
    cJSON_AddStringToObject(psMsg, "cmd", "report");
    cJSON_AddNumberToObject(psMsg, "id", ZDEV_sUp.pfnNextPacketId());
    cJSON_AddStringToObject(psMsg, "did", psEntry->psDevObject->au8DevDid);
    cJSON_AddStringToObject(psMsg, "dev_src", "0");
    cJSON_AddNumberToObject(psMsg, "time", (double)UTLT_u64GetTimeMs());
    cJSON_AddNumberToObject(psMsg, "rssi", ZCL_iGetRecvRssi());
    cJSON_AddStringToObject(psItem, "res_name", "8.0.2239");
    // The items go in as a string, not a nested object, so receivers must parse this value a
    // second time. cJSON copies the text, and pcValue still has to be freed here.
    cJSON_AddStringToObject(psItem, "value", pcValue);
    cJSON_AddItemToArray(psParams, psItem);
    // From here psMsg owns the array and its item, so the single delete at the end releases all
    // three.
    cJSON_AddItemToObject(psMsg, "params", psParams);
    char *pcText = cJSON_PrintUnformatted(psMsg);
    if (pcText) {
        ZDEV_sUp.pfnPublishReport(pcText, (int)strlen(pcText));
        cJSON_free(pcText);
    }
    cJSON_Delete(psMsg);
    cJSON_free(pcValue);
    return 0;
}
