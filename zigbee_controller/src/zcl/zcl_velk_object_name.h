// Object-name records of the private cluster's history transfer: per device, the list of objects
// whose values its history packets carry. One global list, new records at the tail.
#pragma once

#include <stdint.h>

typedef struct ZSDEV_tsVelkObjectName {
    uint8_t u8ObjType;
    uint8_t u8ObjID;
    uint8_t u8DataType;
    uint16_t u16BitSize;
    uint16_t u16BacnetPropertyId;
    uint16_t u16DevPropertyId;
    struct ZSDEV_tsVelkObjectName *psNext;
} ZSDEV_tsVelkObjectName;

typedef struct ZSDEV_tsVelkDevObjectName {
    struct ZSDEV_tsVelkDevObjectName *psNext;
    uint8_t u8ItemNum;
    uint8_t u8PacketsPerReq;
    uint8_t u8ReqMsgType;
    uint8_t u8ReqLen;
    uint16_t u16TimerId;
    uint16_t u16OnePacketLen;
    uint16_t u16ShortId;
    uint32_t u32PacketCurr;
    uint32_t u32PacketReq;
    uint32_t u32PacketNum;
    uint8_t u8PageSeen;  // a page answered the current page request (a state may then move the transfer on)
    uint64_t u64MacAddr;
    uint8_t au8Req[64];
    ZSDEV_tsVelkObjectName *sObjectNameList;
} ZSDEV_tsVelkDevObjectName;

// Appends a record (the list takes it); 0.
int ZSDEV_vVelkDevObjectNameAdd(ZSDEV_tsVelkDevObjectName *psRecord);
// Unlinks and frees the record of that MAC with its objects; nothing when there is none.
void ZSDEV_vVelkDevObjectNameRemove(uint64_t u64Mac);
// Frees a record and its objects.
void ZSDEV_vVelkDevObjectNameFree(ZSDEV_tsVelkDevObjectName *psRecord);
ZSDEV_tsVelkDevObjectName *ZSDEV_psVelkDevObjectNameFind(uint64_t u64Mac);
ZSDEV_tsVelkDevObjectName *ZSDEV_psVelkDevObjectNameHead(void);
