// Pending command records of the northbound API: every forwarded resource read and write for 20 s
// (so answers and follow-up reports carry the command's id), and a copy of each write command's
// parameters (so a write the radio layer drops for a newer one is still answered "ignore"). Ages are
// read from the timers' clock (ZTIMER_u64Now), which tests drive.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "zcl/zcl_records.h"
#include "protocol/bacnet/zapi.h"

#define BACNET_RECORD_LIFE_MS 20000
#define BACNET_RECORD_TASK_MS 5000
#define BACNET_RECORD_DID_SIZE 40
#define BACNET_RECORD_CMD_SIZE 16

typedef struct BACNET_tsPacketRecord {
    struct BACNET_tsPacketRecord *psNext;
    uint8_t u8BacnetObjectType;
    uint8_t u8BacnetObjectId;
    uint16_t u16BacnetPropertyId;
    uint16_t u16DevPropertyId;
    uint32_t u32PacketId;
    uint64_t u64Time;
    char au8Cmd[BACNET_RECORD_CMD_SIZE];
    char au8DevDid[BACNET_RECORD_DID_SIZE];
} BACNET_tsPacketRecord;

typedef struct BACNET_tsWriteRecord {
    uint32_t u32PacketId;
    char au8DevDid[BACNET_RECORD_DID_SIZE];
    uint32_t u32Reserved;
    cJSON *psParams;  // owned deep copy
    uint64_t u64Time;
    uint8_t u8Answered;  // a write answer under this id was published
    struct BACNET_tsWriteRecord *psNext;
} BACNET_tsWriteRecord;

// 1 when two device ids name the same device: equal up to their first "_" (a suffix after it
// names a part of the device), compared whole, so "velk.1" never matches "velk.12".
int BACNET_bDidSame(const char *pcA, const char *pcB);

int BACNET_iPacketRecordAdd(uint32_t u32PacketId, const char *pcDid, const char *pcCmd, uint8_t u8ObjectType,
                            uint8_t u8ObjectId, uint16_t u16ResourceProperty, uint16_t u16PropertyId);
// The first record of that device (BACNET_bDidSame), whose command word begins with the record's
// word, and that property id.
BACNET_tsPacketRecord *BACNET_iPacketRecordFindByValue(const char *pcDid, const char *pcCmd, uint16_t u16PropertyId);
// For each item in order, the first "write" record of the device and the item's property id.
BACNET_tsPacketRecord *BACNET_iPacketRecordFindByProIds(const char *pcDid, const ZAPI_tsPropertyItem *psItems);
void BACNET_vPacketRecordDel(uint32_t u32PacketId);

void BACNET_vWriteRecordAdd(uint32_t u32PacketId, const char *pcDid, const cJSON *psParams);
void BACNET_vWriteRecordDel(uint32_t u32PacketId);
BACNET_tsWriteRecord *BACNET_psWriteRecordFind(uint32_t u32PacketId);
// Notes that a write answer under this id went north.
void BACNET_vWriteRecordAnswered(uint32_t u32PacketId);

// A queued cluster command was replaced by a newer one: its write is answered "ignore".
void reportIgnorePacket(const ZCL_tsClusterCmd *psCmd);

// The expiry task (every 5 s): drops records aged 20 s or more; a write that no answer has
// reached by then is answered with the time-out code; on NXP coordinators it also runs the
// coordinator network check.
void BACNET_vPacketRecordTask(uint16_t u16TimerId, uintptr_t uArg);
// Starts the 5 s task (once).
void BACNET_vPacketRecordTaskStart(void);
// Empties both lists (tests).
void BACNET_vRecordsClear(void);
size_t BACNET_uPacketRecordCount(void);
size_t BACNET_uWriteRecordCount(void);
// The coordinator network check the task runs every 5 s on NXP coordinators (installed by the
// coordinator module; none: nothing runs).
void BACNET_vSetNetworkCheck(int (*pfnCheck)(void));
