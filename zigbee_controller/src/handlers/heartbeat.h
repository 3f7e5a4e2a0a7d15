// Device heartbeat: the periodic status record of the maker's devices, in its tag-type-value form
// (Basic 0xFF01, private 0xFCC0 / 0x00F7) or its old fixed layout (Basic 0xFF02), turned into one
// heartbeat message north, a few immediate reports, and the device object's versions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

// One heartbeat value: a number (the little-endian bytes of the value) or, for the string types
// 0x41 to 0x44, a text of its own.
typedef struct ZdevHeartBeat_tsItem {
    struct ZdevHeartBeat_tsItem *psNext;
    uint8_t u8DataType;
    uint16_t u16PropertyId;
    uint8_t au8Value[8];
    char *pcText;
} ZdevHeartBeat_tsItem;

// A list in arrival order.
typedef struct {
    ZdevHeartBeat_tsItem *psHead;
    ZdevHeartBeat_tsItem **ppsTail;
} ZdevHeartBeat_tsList;

void ZdevHeartBeat_vListInit(ZdevHeartBeat_tsList *psList);
// Appends a number (u64Value's low bytes) or, for a string type, a copy of pcText. 0, or -1 when
// memory is short (the item is then missing).
int ZdevHeartBeat_iHeartbeatItemAdd(ZdevHeartBeat_tsList *psList, uint8_t u8DataType, uint16_t u16PropertyId,
                                    uint64_t u64Value);
int ZdevHeartBeat_iHeartbeatTextAdd(ZdevHeartBeat_tsList *psList, uint8_t u8DataType, uint16_t u16PropertyId,
                                    const char *pcText);
void ZdevHeartBeat_vHeartbeatItemFree(ZdevHeartBeat_tsList *psList);

// Battery percentage of a voltage in millivolts.
uint8_t ZdevHeartBeat_u8BatteryPercent(uint32_t u32MilliVolt);

// The parsers; pu8Payload starts at the length byte, len bytes were received. They stop at the end
// of what was received, whatever the length byte claims.
void ZdevHeartBeat_vHeartbeatNewGetItem(ZDEV_tsDevListItem *psDev, uint32_t u32ModelKey, const uint8_t *pu8Payload,
                                        size_t len, ZdevHeartBeat_tsList *psList);
// -1 (nothing added) for a record shorter than its fixed layout.
int ZdevHeartBeat_iHeartbeatOldGetItem(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len,
                                       ZdevHeartBeat_tsList *psList);

void ZdevHeartBeat_vHeartbeatReport(ZDEV_tsDevListItem *psDev, const ZdevHeartBeat_tsList *psList);
void ZdevHeartBeat_vHeartbeatPropertyUpdata(ZDEV_tsDevListItem *psDev, const ZdevHeartBeat_tsList *psList);

// Parse, report, update versions, free. A missing device is ignored.
void ZdevHeartBeat_vHeartbeatNewHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len);
void ZdevHeartBeat_vHeartbeatOldHandle(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Payload, size_t len);
// A heartbeat without items (the device showed it is alive).
void ZdevHeartBeat_vDevHeartbeatReport(ZDEV_tsDevListItem *psDev);
