// The encrypted device handler (Zigbee device id 0xFFF0, model key 0xFFFFFFFE): northbound reads
// and writes of object-model resources become private messages, sent plain in attribute
// 0xFCC0/0xFFF1 or, once a channel key is agreed, encrypted in 0xFCC0/0xFFF3; device messages
// become property items. Messages sent are recorded so their answers find the northbound packet
// id; messages for a device whose negotiation is under way wait in a queue.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"

#define TOVRAK_QUEUE_MS 15000
#define TOVRAK_RECORD_MS 15000
#define TOVRAK_HOUSEKEEPING_MS 500

extern const ZDEV_tsDevHandler ZdevTovrak_sDevHandler;

bool ZdevTovrak_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevTovrak_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevTovrak_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                       uint16_t u16Attribute, uint8_t u8EndPoint);

// A device message (private-data value, szLen bytes received) from the device: 0, or -1 when it
// is malformed or a fragmented message is not complete yet.
int ZdevTovrak_iReportValue(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, size_t szLen);
// Sends one message body to a device: encrypted when the device has a channel key record, else
// plain (fragmented above 60 bytes).
void ZdevTovrak_vWriteAttributev2(ZCL_tsAddress sAddr, const ZCL_tsRequestInfo *psRequest, const uint8_t *pu8Body,
                                  size_t szLen);
// The restart-negotiation request [0x01, 0x2B] to the device.
void ZTovrakDev_vNegotiationRestart(uint16_t u16ShortId);

int ZTovrakDev_iCommandPacketAdd(uint16_t u16ShortId, uint8_t u8EndPoint, uint8_t u8Op, uint8_t u8Seq,
                                 uint32_t u32PacketId, const uint8_t *pu8Frame, size_t szLen);
int ZTovrakDev_iPacketRecordAdd(uint16_t u16ShortId, uint8_t u8EndPoint, uint8_t u8Op, uint8_t u8Seq,
                                uint32_t u32PacketId, const uint8_t *pu8Frame, size_t szLen);
// Housekeeping (every 500 ms with 15000): queued messages whose device now has a key go out,
// older ones are dropped; packet and reassembly records expire.
void ZWLH_vTvkCommandPacketTask(uint32_t u32Ms);
void ZWLH_vTvkPacketRecordTask(uint32_t u32Ms);
size_t ZdevTovrak_uQueuedCount(void);
size_t ZdevTovrak_uPacketRecordCount(void);

// Connects the key channel to this handler, drops a device's key record as soon as it leaves or is
// removed, and starts the housekeeping timer, which also removes (as a backstop) the key records of
// devices no longer listed and starts the renegotiation check when the cloud link
// comes up; then restores the key file's devices (their records hold no key and wait for a new
// negotiation). Returns the number of devices restored, or -1 for a damaged file.
int ZTovrakDev_iInfoReloadStart(void);
// Everything dropped: records, queue, reassembly, channel records and timers (tests, shutdown).
void ZdevTovrak_vReset(void);
