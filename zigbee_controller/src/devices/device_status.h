// Per-device duties around the registry that keep the northbound side informed: online/offline
// tracking (a 10 s check task and the frame-heard update), the power-on status report, short
// address changes and announces of known devices, upgrade and version reports, the LQI-time
// check list and the diagnostic report. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"

#define ZDEV_STATUS_CHECK_MS 10000
#define ZDEV_STATUS_POWER_ON_MS 3000
#define ZDEV_STATUS_STEP_S 10
#define ZDEV_STATUS_TIME_SYNC_RUNS 180
#define ZDEV_LQI_CHECK_LIFE_MS 10000

#define ZDEV_PPTID_APP_VERSION 0x800D
#define ZDEV_PPTID_ONLINE_STATUS 0x801B
#define ZDEV_PPTID_UPGRADE_STATUS 0x801D
#define ZDEV_PPTID_UPGRADE_PROGRESS 0x801E
#define ZDEV_PPTID_ANNOUNCE_SHORT 0x802B

// Starts the 10 s check and the one-shot power-on report (once; later calls do nothing).
void ZDEV_vDeviceStatusTasksStart(void);
void ZDEV_vDeviceStatusTasksStop(void);

// A frame from this address was received: the device is online again.
void ZDEV_vDeviceStatusUpdata(ZCL_tsAddress sAddr);
void ZDEV_vDeviceOfflineCheckTask(void);
void ZDEV_vDevicePowerOnTask(void);
// Reports 0x801B {"status": "online"|"offline", "time": seconds silent}.
void ZDEV_vDevOnlineStatusReport(ZDEV_tsDevListItem *psEntry, uint8_t u8Status);

void ZDEV_vDevShortIdUpdate(uint16_t u16Short, uint64_t u64Mac);
void ZDEV_vAnnounceUpdata(uint16_t u16Short, uint64_t u64Mac);

void ZDEV_vDevUpgradeProgressReport(uint64_t u64Mac, uint8_t u8Progress);
void ZDEV_vDevUpgradeStatusReport(uint64_t u64Mac, uint8_t u8Status);
void ZDEV_vDevAppVersionReport(uint16_t u16Short, uint8_t u8Version);

// LQI-time check records: a cloud-requested timing of one read to a device.
typedef struct ZDEV_tsDevLqiTimeCheck {
    uint8_t u8SerialNum;
    uint16_t u16ShortId;
    double dT1;
    uint64_t u64CreateTime;  // milliseconds on the timers' clock
    char acTargetId[32];
    char acTid[32];
    uint8_t u8Reported;
    char acNextNodeId[32];
    struct ZDEV_tsDevLqiTimeCheck *psNext;
} ZDEV_tsDevLqiTimeCheck;

int ZDEV_iDeviceLqiTimeCheckAdd(ZDEV_tsDevLqiTimeCheck *psRecord);  // takes the record (malloc'd)
ZDEV_tsDevLqiTimeCheck *ZDEV_psDeviceLqiTimeCheckFind(uint16_t u16Short);
int ZDEV_vDeviceLqiTimeCheckRemove(uint16_t u16Short);
void ZDEV_vDeviceLqiTimeCheckTimeout(void);
int ZDEV_iDeviceLqiTimeCheckPending(void);  // non-zero while a check waits
void ZDEV_vDeviceLqiTimeCheckClear(void);

// Diagnostic items (length byte, then id, ZCL type, little-endian value ...) published as one
// report of resource "8.0.2239". 0, -1 for no device or data.
int ZDEV_vDevDiagnosticInfoReport(ZDEV_tsDevListItem *psEntry, const uint8_t *pu8Data, size_t len);
// The value text of that report (tests): the items as compact JSON, NULL on bad input; the caller
// frees it with cJSON_free.
char *ZDEV_pcDiagnosticItemsText(const uint8_t *pu8Data, size_t len);
