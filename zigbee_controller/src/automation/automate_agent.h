// The device automation agent: keeps the linkage rules that local clients send (the agent store in
// "ostrel.info": "automateVersion", "maxDevLinkageId", "automateDateList", "automateDevices"), gives
// each rule a device linkage id, and keeps the automation-capable devices in step: new and changed
// rules and lists of deleted rules go to them as automation messages, then the data version and a
// checksum of the rule set; their reports are answered; they learn every device's network address.
// Everything travels as automation frames (message type 0x75) of the private transport and runs on
// the event-loop thread. Times come from the timer clock (ZTIMER_u64Now), so tests drive them.
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"

#define AUTOMATE_MODEL_KEY 412
#define AUTOMATE_MIN_APP_VERSION 40
#define AUTOMATE_SYNC_DELAY_MS 30000
#define AUTOMATE_STEP_MS 10000
#define AUTOMATE_WAIT_MS 30000
#define AUTOMATE_POWER_ON_MS 10000
#define AUTOMATE_ADDR_TABLE_MAX 12800

// Frame indices.
#define AUTOMATE_IDX_RULE 1
#define AUTOMATE_IDX_DELETE 2
#define AUTOMATE_IDX_VERSION 6
#define AUTOMATE_IDX_REPORT 7
#define AUTOMATE_IDX_ADDRESS 11
#define AUTOMATE_IDX_HEARTBEAT 12
#define AUTOMATE_IDX_POWER_ON 13
#define AUTOMATE_IDX_ERROR 240

// Sync states of a device entry.
#define AUTOMATE_SYNC_PENDING 0
#define AUTOMATE_SYNC_SENT 1
#define AUTOMATE_SYNC_CONFIRMED 2
#define AUTOMATE_SYNC_GIVEN_UP 3

// Address update options.
#define AUTOMATE_ADDR_FULL 0
#define AUTOMATE_ADDR_ONE 1
#define AUTOMATE_ADDR_REMOVED 3

// Northbound "linkage" actions: add, delete, enable. 0, or -1 for a missing or refused rule.
int Automate_vDataAdd(const cJSON *psParams);
int Automate_vDataDel(const cJSON *psParams);
int Automate_vDataEnable(const cJSON *psParams);
// The action hook's form: method "add", "delete" or "enable".
void Automate_vLinkage(const char *pcMethod, const cJSON *psParams);

// Device life.
int Automate_AddDevToSyncList(const ZDEV_tsDevObject *psDev);
int Automate_DelDevFromSyncList(const ZDEV_tsDevObject *psDev);
int Automate_vUpdateAllAddr(uint64_t u64Target, uint64_t u64Changed, uint8_t u8Option);

// Timers and the sync walk.
int Automate_iUpdateTimerStart(void);
int Automate_iPowerOnNotify(void);
void Automate_vUpdateTask(int iArgument);
int Automate_vCheckDataList(uint64_t u64Ieee, uint32_t u32DeviceVersion);

// Device reports (bodies of automation frames with operator type 4).
int Automate_iReportDataVersion(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len);
int Automate_iReportPxyHeatbeat(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len);
int Automate_iReportErrorCode(uint64_t u64Ieee, const uint8_t *pu8Body, size_t len);

// Frames a body (index, 0x41, 16-bit length) and sends it to the device; -1 when it is not in the
// device list.
int Automate_iTransV2Write(uint64_t u64Ieee, uint8_t u8Index, const uint8_t *pu8Body, size_t len);

// Decoded fields of a data report (index 7); a tag whose value does not fit ends the walk.
typedef struct {
    uint8_t u8Seen;  // bit per tag: 1 version, 2 count, 4 timestamp, 8 address checksum
    uint32_t u32Version;
    uint16_t u16Count;
    uint32_t u32Timestamp;
    uint32_t u32AddrChecksum;
} Automate_tsDataReport;
// 0, or -1 when an element did not fit the body (the fields read before it stay).
int Automate_iDataReportDecode(const uint8_t *pu8Body, size_t len, Automate_tsDataReport *psOut);
// The last heartbeat sequence number of tag 1 (0 when none); -1 for a malformed body.
int Automate_iHeartbeatSeqDecode(const uint8_t *pu8Body, size_t len, uint8_t *pu8Seq);

// The device linkage id of the live rule with exactly this id; 0, or -1 when there is none.
int Automate_iLinkageIdOfRule(const char *pcRuleId, int32_t *pi32LinkageId);
// The sync timer's id (0 when none is pending).
uint16_t Automate_u16SyncTimerId(void);
// Forgets the timers (tests; the store itself lives in storage.h).
void Automate_vReset(void);

// The automation sender and the report dispatch of the transport (message type 0x75).
int ZSDEV_vVelkDevAutomate(uint64_t u64Mac, const cJSON *psJson, uint8_t u8Op, uint32_t u32PacketId);
int ZSDEV_vVelkDevAutomateReport(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Data, size_t len,
                                 uint8_t u8OperatorType, uint8_t u8Index, uint8_t u8Seq);
