// Door Lock attribute handler: the lock's protected attributes arrive encrypted with the device's
// lock key (AES-128, ECB) or, from a lock without a key, in a plain "ML" frame; they are opened
// here and then handled like any other attribute. Event-loop thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_records.h"

#define ZCL_DOORLOCK_BUF 128

typedef enum {
    ZCL_DOORLOCK_OK = 0,
    ZCL_DOORLOCK_SHORT_HEAD = -1,    // first byte below 3: no data behind the head
    ZCL_DOORLOCK_BLOCKS_BEYOND = -2, // the block count claims more than was received
    ZCL_DOORLOCK_NO_BLOCKS = -3,
    ZCL_DOORLOCK_NOT_PLAIN = -4,     // no key and not a plain "ML" frame
    ZCL_DOORLOCK_CIPHER = -5,
} ZCL_teDoorLockResult;

bool ZclDoorLock_bProtected(uint16_t u16AttributeId);
// Opens a received value (len bytes as received) into out (ZCL_DOORLOCK_BUF bytes, zeroed first);
// key NULL: the plain form. *pOutLen gets the bytes copied.
ZCL_teDoorLockResult ZclDoorLock_eOpen(const uint8_t *pu8Key16, const uint8_t *pu8Value, size_t len,
                                       uint8_t *pu8Out, size_t *pOutLen);

void ZclDoorLock_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                                 uint8_t u8DataType, uint8_t *pu8Value);
