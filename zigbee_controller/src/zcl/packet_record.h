// Packet records: a private copy of every ZCL and ZDO command sent to a device, so that a newer
// identical command can replace a pending one, commands can be held back while the NXP
// coordinator's send buffer is congested, the sequence number a link assigned can be stamped and
// matched against the device's answer, and unanswered unicast commands are resent. Beside them:
// the duplicate filters for device reports and OTA block requests, and the cache of data written
// to a device in several frames. One 500 ms task drives all of it. Times are monotonic
// milliseconds from the timers' clock, so a wall-clock step never makes every record due at once.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_records.h"

typedef enum {
    ZWLH_TYPE_GENERAL = 1,
    ZWLH_TYPE_CLUSTER = 2,
    ZWLH_TYPE_ZDO = 3,
    ZWLH_TYPE_ANY = 4,  // searches only
} ZWLH_teType;

// Resend counter: 4 recorded, not sent; 3..1 sent, resends left; 0 answered or not to be resent;
// -1..-5 retention steps after the last transmission.
#define ZWLH_RESEND_NOT_SENT 4
#define ZWLH_RETENTION_LAST (-5)

#define ZWLH_TASK_PERIOD_MS 500
#define ZWLH_RESEND_INTERVAL_MS 3500
#define ZWLH_REPORT_WINDOW_MS 15000
#define ZWLH_OTA_BLOCK_WINDOW_MS 10000
#define ZWLH_CACHE_WINDOW_MS 15000
#define ZWLH_HOLD_BACK_QUEUE 5      // hold a replacing command back at this many waiting messages
#define ZWLH_DELAY_SEND_QUEUE 50    // no held-back sends at this many waiting messages
#define ZWLH_SPREAD_RECORDS 26      // random resend spreading from this many records
#define ZWLH_CACHE_FRAMES_MAX 32

typedef struct ZWLH_tsPacketRecord {
    struct ZWLH_tsPacketRecord *psNext;
    uint8_t u8PacketType;
    int8_t i8ResendCnt;
    uint8_t u8ReportCnt;
    uint16_t u16ShortId;
    uint64_t u64SendTime;  // monotonic ms
    void *pvCmd;           // ZCL_tsGeneralCmd, ZCL_tsClusterCmd or ZDO_tsZdoCmd, owned
} ZWLH_tsPacketRecord;

typedef struct {
    uint32_t u32PacketId;
    uint8_t u8EndPoint;
    uint16_t u16ShortId;
    uint16_t u16ClusterId;
    uint16_t u16AttrId;
    uint8_t u8AllFramCount;
    uint8_t u8Complete;
    uint32_t u32PacketMap;
    uint64_t u64Time;
    uint16_t u16DataLen;
    uint8_t *pu8Data;
} ZWLH_tsCacheInfoPacket;

// ---- life cycle ----
// Empties every list and starts the 500 ms record task.
void ZWLH_vPacketRecordInit(void);
// Empties every list (the task keeps running).
void ZWLH_vPacketRecordClear(void);
void ZWLH_vPacketRecordTask(void);
// The task sleeps while every module whose periodic work it runs (through the port) answers 0 to
// its check and its lists are empty, or hold only steps that come due by time (resend and retention
// steps, entries leaving their windows): then it sleeps until the first of those. A module that takes
// on such work wakes it. Checks are kept once each, at most ZWLH_PENDING_CHECKS.
#define ZWLH_PENDING_CHECKS 8
void ZWLH_vAddPendingCheck(int (*pfnPending)(void));
void ZWLH_vPacketRecordWake(void);

// ---- recording (1 held back, 0 send now, -1 not recorded: send all the same) ----
int ZWLH_iInsertZclGeneralCmd(const ZCL_tsGeneralCmd *psCmd);
int ZWLH_iInsertZclClusterCmd(const ZCL_tsClusterCmd *psCmd);
int ZWLH_iInsertZdoCmd(const ZDO_tsZdoCmd *psCmd);

// ---- sequence numbers a link assigned ----
void ZWLH_iInsertZclGeneralSeq(uint16_t u16ShortId, uint8_t u8CommandId, uint8_t u8Seq);
// The same for a link whose announcement names the frame's cluster: only a record on that cluster
// takes the number, so two commands waiting for one device each get their own.
void ZWLH_vInsertZclGeneralSeqOnCluster(uint16_t u16ShortId, uint16_t u16ClusterId, uint8_t u8CommandId,
                                        uint8_t u8Seq);
void ZWLH_iInsertZclClusterSeq(uint16_t u16ShortId, uint16_t u16ClusterId, uint8_t u8Seq);
void ZWLH_iInsertZdoCmdSeq(uint16_t u16ShortId, uint16_t u16ZdoCode, uint8_t u8Seq);

// ---- matching ----
ZWLH_tsPacketRecord *ZWLH_psZclWirelessPacketFind(uint16_t u16ShortId, uint8_t u8Seq, uint8_t u8Type);
// The record a device's ZCL answer belongs to (type 1 or 2). Beside the sequence number the answer
// must come on the record's cluster and, when iCommandId is not negative, answer the record's
// command (general or cluster command id). A record sent to this device wins over a group-addressed
// record, so a group command that happens to carry the same sequence number never takes over a
// device's answer to its own command.
ZWLH_tsPacketRecord *ZWLH_psZclAnswerFind(uint16_t u16ShortId, uint8_t u8Seq, uint8_t u8Type, uint16_t u16ClusterId,
                                          int iCommandId);
void ZWLH_vPacketRecordResendClear(ZWLH_tsPacketRecord *psRecord);
void ZWLH_vZclWirelessPacketRemove(ZWLH_tsPacketRecord *psRecord);
void ZWLH_vZclWirelessPacketFree(ZWLH_tsPacketRecord *psRecord);
// The header of a ZCL record's copy (none for ZDO records).
ZCL_tsZclHeader *ZWLH_psRecordHeader(const ZWLH_tsPacketRecord *psRecord);

// ---- filters ----
int ZWLH_vReportWirelessPacketUnique(const ZCL_tsZclHeader *psHeader, uint16_t u16AttrId, uint16_t u16Code,
                                     uint8_t u8Kind, int iSeq);
int ZWLH_vOtaBlockReqPacketUnique(uint16_t u16ShortId, uint8_t u8Seq, uint32_t u32FileOffset,
                                  uint32_t u32FileVersion, uint16_t u16ImageType, uint16_t u16ManufCode);
void ZWLH_vReportWirelessPacketTask(uint32_t u32WindowMs);
void ZWLH_vOtaBlockReqPacketTask(uint32_t u32WindowMs);

// ---- multi-frame cache ----
int ZWLH_iCacheInfoPacketAdd(const ZWLH_tsCacheInfoPacket *psEntry);
// Operation 2 marks frame u8FrameIndex (1..32) of the entry with this short address and packet
// id; returns the entry, or none when none matches or the index is out of range.
ZWLH_tsCacheInfoPacket *ZWLH_vRecvRpSubPacketData(uint8_t u8Op, uint16_t u16ShortId, uint32_t u32PacketId,
                                                  uint8_t u8FrameCount, uint8_t u8FrameIndex,
                                                  const uint8_t *pu8Data, uint16_t u16Len);
void ZWLH_vCacheInfoPacketTask(uint32_t u32WindowMs);

// ---- inspection (diagnostics and tests) ----
ZWLH_tsPacketRecord *ZWLH_psGetPacketListHead(void);
uint32_t ZWLH_u32GetPacketCount(void);
size_t ZWLH_uReportFilterCount(void);
size_t ZWLH_uOtaFilterCount(void);
size_t ZWLH_uCacheCount(void);
