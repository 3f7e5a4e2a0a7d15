// Device history transfer over the private transport (message type 0x74): the controller learns a
// device's object names (kept per device in the object-name records, saved with the device files),
// pulls the recorded history in pages, and reports every recorded value north as property items.
// Requests that answer a device message wait 500 ms in the device's record (a newer one replaces
// it) before they are written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_velk_object_name.h"

#define VELK_HISTORY_REQ_DELAY_MS 500
#define VELK_HISTORY_BITS_MAX 64
#define VELK_HISTORY_FRAME_BYTES 62  // history bytes a device puts in one page

// One received history message (value and length as the transport cut them out). 0, or -1 when an
// argument is missing, no object list is known where one is needed, or memory runs out.
int ZSDEV_vVelkTransportHistoryData(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, size_t len,
                                    uint8_t u8EndPoint, uint8_t u8Index, uint8_t u8Seq);
// Aborts the transfer of the device with that short address (its message was given up).
void ZSDEV_vVelkDevObjectNameTimeOut(uint16_t u16ShortId);
// The one-shot timer that writes a record's stored request (user data: the record's MAC).
void ZSDEV_vVelkHistoryDataTask(uint16_t u16TimerId, uintptr_t uMac);

// MSB-first bit field of iBits (1..64) bits at iOffset of src (srcLen bytes): true and the value,
// false when the field does not lie inside the source.
bool VELK_bBitsGet(const uint8_t *pu8Src, size_t srcLen, size_t offset, unsigned bits, uint64_t *pu64Out);
// Packets per request for a packet length (> 0): 62 / length, or 3 when that is below 2.
uint8_t VELK_u8PacketsPerReq(uint16_t u16OnePacketLen);
