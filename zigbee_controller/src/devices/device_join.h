// The join procedure: one record per device being joined in the joining list (one device at a
// time), a one-shot timer per record that walks the device through its descriptors, the IAS CIE
// address and the Basic reads, and the events (announce 0, model id 1, version 2, confirmed
// version 5) that decide when the record goes to the device registry. Also the install code and
// the newly associated device's addresses that the coordinator commands use. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/join_records.h"
#include "zcl/zcl_address.h"
#include "zcl/zcl_records.h"

// Join states.
#define ZNWKS_STATE_MODEL_FIRST 1
#define ZNWKS_STATE_VERSION_FIRST 2
#define ZNWKS_STATE_ANNOUNCED 3
#define ZNWKS_STATE_NODE_DESC 4
#define ZNWKS_STATE_NODE_DESC_DONE 5
#define ZNWKS_STATE_ACTIVE_EP 6
#define ZNWKS_STATE_ACTIVE_EP_DONE 7
#define ZNWKS_STATE_SIMPLE_DESC 8
#define ZNWKS_STATE_SIMPLE_DESC_DONE 9
#define ZNWKS_STATE_BASIC_READ 16
#define ZNWKS_STATE_IAS_CIE 17

// Join events (bit n of the event mask).
#define ZNWKS_EVENT_ANNOUNCE 0
#define ZNWKS_EVENT_MODEL_ID 1
#define ZNWKS_EVENT_VERSION 2
#define ZNWKS_EVENT_VERSION_CONFIRMED 5
#define ZNWKS_MASK_KNOWN 0x27
#define ZNWKS_MASK_COMPLETE 0x3F

#define ZNWKS_VERSION_REREAD 0xFFFFFFFFu  // confirmed version: a re-read is pending
#define ZNWKS_INSTALL_CODE_SIZE 18

// Timings (ms) and tries.
#define ZNWKS_ANNOUNCE_MS 1000
#define ZNWKS_REPORT_FIRST_MS 5000
#define ZNWKS_STEP_MS 100
#define ZNWKS_DESC_RETRY_MS 2000
#define ZNWKS_ATTR_RETRY_MS 5000
#define ZNWKS_MAX_TRIES 3

// Entries: 0, or -1 when no record could be allocated or (announce) the device was sent away.
int ZNWKS_iJoinAnnounce(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8MacCapability, uint8_t u8KeyFlag);
int ZNWKS_iJoinModelId(ZCL_tsAddress sAddr, const char *pcModelId);
int ZNWKS_iJoinVersion(ZCL_tsAddress sAddr, uint32_t u32Version);

// Descriptor responses (each acts only in its state). The payloads are those of the ZDO record.
void ZNWKS_vNodeDescriptorRsp(ZCL_tsAddress sAddr, uint16_t u16ManufacturerCode, uint16_t u16ServerMask);
void ZNWKS_vActiveEndPointRsp(ZCL_tsAddress sAddr, uint8_t u8Count, const uint8_t *pu8Endpoints);
void ZNWKS_vSimpleDescriptorRsp(ZCL_tsAddress sAddr, uint8_t u8Endpoint, uint8_t u8Version, uint16_t u16ProfileId,
                                uint16_t u16DeviceId, uint8_t u8InCount, const uint16_t *pu16In, uint8_t u8OutCount,
                                const uint16_t *pu16Out);
// The CIE address was written: returns the new timer id, or the state found when it is not that step.
int ZNWKS_vIASWriteCIEAddrRsp(ZCL_tsAddress sAddr);
// Accepted without effect: no step waits for a bind or a reporting configuration.
void ZNWKS_vClusterBindRsp(ZCL_tsAddress sAddr, uint8_t u8Status);
void ZNWKS_vConfigureReportRsp(ZCL_tsAddress sAddr, uint16_t u16ClusterId);

// Lookups: mode 2 matches the short address, mode 3 the IEEE address, other modes the first record.
ZNWKS_tsJoinInfo *ZNWKS_psJoinDeviceFindByAddr(ZCL_tsAddress sAddr);
int ZNWKS_psJoinDeviceShortIdFromList(ZCL_tsAddress sAddr);  // short address, or -1
ZNWKS_tsJoinInfo *ZNWKS_psJoinListHead(void);
// A device left the network: handed to the registry. Its result, -1 when the device is unknown.
int ZNWKS_iDeviceLeaveHandle(ZCL_tsAddress sAddr);
// Unlinks and frees a record with its endpoint and cluster lists, cancelling its timer.
int ZNWKS_iJoinInfoFree(ZNWKS_tsJoinInfo *psInfo);
void ZNWKS_vJoinListClear(void);  // frees every record (tests, shutdown)
// The timer task (exposed for tests that drive the timers).
void ZNWKS_vJoinTask(uint16_t u16TimerId, uintptr_t uBinding);

// Install code (never logged) and the newly associated device.
void ZNWKS_vSetJoinInstallCode(const uint8_t *pu8Code, uint8_t u8Len);  // more than 18 bytes: refused
const uint8_t *ZNWKS_psGetJoinInstallCode(uint8_t *pu8Len);             // NULL when none
void ZNWKS_vClearJoinInstallCode(void);
void ZNWKS_vSetJoinMac(uint64_t u64Mac);
uint64_t ZNWKS_u64GetJoinMac(void);
void ZNWKS_vSetJoinShortId(uint16_t u16Short);
uint16_t ZNWKS_u16GetJoinShortId(void);
void ZNWKS_vSetJoinParentId(uint16_t u16Short);
uint16_t ZNWKS_u16TakeJoinParentId(void);
