// Network backup and restore. The controller keeps the network parameters (channel, PAN ids,
// coordinator MAC, outgoing frame counter, network key) in "networkBak.info" and the coordinator's
// child table in "childTabeBak.info" (raw, 12 bytes per child), both owner-only. It refreshes them
// from the coordinator, compares what the coordinator reports at each start with the copy, and
// when they differ pushes the saved parameters back (frame counter stepped by 2000 so no counter
// value is used twice) and then the child table in frames of 200 bytes. Mismatches are counted:
// at most five coordinator resets per 120-second window. The network key is never logged; the
// key that decrypts what the coordinator reports at start is a provisioned setting read from an
// owner-only file. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    uint8_t u8Channel;
    uint16_t u16PanId;
    uint64_t u64Mac;
    uint64_t u64ExtPanId;
    uint32_t u32OutFC;
    uint8_t au8NwkKey[16];
    uint8_t u8KeySeqNum;
    uint8_t u8KeyType;  // 1 normal
    uint16_t u16CheckTimer;
} ZCDEV_tsNetworkParams;

#define ZCDEV_FC_RESTORE_STEP 2000
#define ZCDEV_MISMATCH_LIMIT 6
#define ZCDEV_MISMATCH_WINDOW_MS 120000
#define ZCDEV_CHILD_FRAME 200
#define ZCDEV_CHILD_REQ_ID 2
#define ZCDEV_CHILD_RECORD 12
#define ZCDEV_CHILD_TABLE_MAX 2048
#define ZCDEV_CHILD_RETRY_MS 3600000
#define ZCDEV_RESTORE_TRIES 3
#define ZCDEV_NWK_CHECK_START_MS 30000
// The provisioned key shared with the coordinator firmware: 32 hex digits in this file of the data
// directory, readable by the owner only.
#define ZCDEV_COOR_KEY_FILE "coordinatorKey.conf"

// Reads the provisioned key into the settings. 0; -1 when missing, readable by others or malformed
// (the settings' key is then left as it was).
int ZCDEV_iLoadCoordinatorKey(void);

// The network record and its file.
const ZCDEV_tsNetworkParams *ZCDEV_psGetNetworkParams(void);
int ZCDEV_vReloadNetworkBackup(void);
int ZCDEV_vModifyNetworkParams(const ZCDEV_tsNetworkParams *psParams);

// The network check: asks the coordinator for its parameters after the delay.
void ZCDEV_vCheckNetworkTimerStart(uint32_t u32DelayMs);
void ZCDEV_vCheckNetworkTask(void);
// The coordinator's parameters (0xFF18). 0, or -1 when refused.
int ZCDEV_vSaveNetworkBackupResp(const ZCDEV_tsNetworkParams *psParams);
// Mismatch count: 0 below the limit, -1 at it (then reported as error 2600).
int ZCDEV_vCheckNetworkCntErroHandle(void);
uint8_t ZCDEV_u8GetMismatchCount(void);

// Restore from a record (its frame counter is stepped in place and written back). 0 or -1.
int ZCDEV_iNetworkRestore(ZCDEV_tsNetworkParams *psParams);
// Restore from the copy (property 0x6029).
int ZCDEV_iNetworkRestoreFromBackup(void);

// Start-up information of an NXP coordinator (0x0C18, 52 bytes, key encrypted). 0 nothing to do or
// restored; -1 refused or nothing to compare with.
int ZCDEV_vStartUpCoorInfoReport(const uint8_t *pu8Payload, size_t len);
// Decodes 0x0C18 (exposed for tests): 0, or -1 when short. The key is decrypted.
int ZCDEV_iDecodeStartUpInfo(const uint8_t *pu8Payload, size_t len, ZCDEV_tsNetworkParams *psOut,
                             uint8_t *pu8NodeState);
// The coordinator lost its persistent memory (0x0D06 with first byte 1): restore from the copy.
void ZCDEV_vStartUpCoorNetWorkInfoReport(void);

// Child table to the host.
void ZCDEV_vCheckChildTableTask(void);
void ZCDEV_vGetChildTableResp(const uint8_t *pu8Payload, size_t len);        // 0x0C15
void ZCDEV_vChildTableTransToHost(const uint8_t *pu8Payload, size_t len);    // 0x0D01
int ZCDEV_iChildTableStore(const uint8_t *pu8Data, size_t len);

// Child table to the coordinator.
int ZCDEV_iStartChildTableRestore(void);
void ZCDEV_vStartChildTableRestoreResp(const uint8_t *pu8Payload, size_t len);  // 0x0C17
void ZCDEV_vChildTableTransToCoor(const uint8_t *pu8Payload, size_t len);       // 0x0D04
void ZCDEV_vNetworkRestoreRsp(const uint8_t *pu8Payload, size_t len);           // 0x0D05

// Publishes channel, PAN id, extended PAN id, network key and MAC north (local broker only).
int ZCDEV_vReportNetworkParams(void);

// Forgets the record, the counts, the transfers and the timers' handles (tests).
void ZCDEV_vBackupReset(void);
