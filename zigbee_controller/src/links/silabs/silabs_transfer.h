// Firmware transfers that the Silicon Labs host carries out: the coordinator (NCP) image load and
// the device image notify, watched through the host's "FileManagement", "upgradeNCP" and
// "otaEvent" messages, a watchdog and a progress re-report timer. One transfer is tracked at a
// time. Event-loop thread only.
#pragma once

#include <stdint.h>

#include <cJSON.h>

#include "zcl/zcl_records.h"
#include "zcl/zcl.h"

#define ZSICL_NCP_WATCHDOG_MS 180000
#define ZSICL_DEVICE_WATCHDOG_MS 300000
#define ZSICL_PROGRESS_REPEAT_MS 30000

// Upgrade status values this tracking reports.
typedef enum {
    ZSICL_UG_DONE = 0,
    ZSICL_UG_TIMEOUT = 6,
    ZSICL_UG_FOREIGN_FILE = 8,
    ZSICL_UG_RELOAD_FAILED = 23,
    ZSICL_UG_IMAGE_TYPE = 42,
} ZSICL_teUpgradeStatus;

typedef struct {
    uint16_t u16WatchdogTimer;
    uint16_t u16ProgressTimer;
    char *pcNcpImageName;
    uint64_t u64Mac;
    uint16_t u16Short;
    uint8_t u8Progress;
} ZSICL_tsUpgradeInfo;

const ZSICL_tsUpgradeInfo *ZSICL_psUpgradeInfo(void);
void ZSICL_vUpgradeInfoClear(void);  // stops its timers and forgets everything

int ZSICL_iZdoNcpUpgrade(const ZDO_tsZdoCmd *psCmd);
void ZSICL_vTransferArm(uint64_t u64Mac, uint16_t u16Short);
int ZSICL_iZclSendOtaNotify(uint64_t u64Mac, uint16_t u16Short, const ZCL_tsZclHeader *psHeader,
                            const ZCL_tuClusterPayload &uPayload);
void ZSICL_iMqttTopicFileManagement(const cJSON *psJson);
int ZSICL_iMqttTopicUpgradeNcp(const cJSON *psJson);
void ZSICL_iMqttTopicOtaEventHandle(const cJSON *psJson);
void ZSICL_vDeviceUpgradeTask(uint16_t u16TimerId, uintptr_t uUser);
void ZSICL_vUpgradeProgressTask(uint16_t u16TimerId, uintptr_t uUser);
void ZSICL_vUpgradeProgressTimerStop(void);
