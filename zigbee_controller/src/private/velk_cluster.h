// The maker's private cluster 0xFCC0: its attribute handler (values reported, read or written by a
// device become property items north or actions of the controller), its cluster-command handler
// (spec content from devices), and the decoders of two structured values (exception events and
// system errors). Everything runs on the event-loop thread inside the ZCL receive path.
//
// Entry points for device modules built on this cluster:
//   ZclVelk_vAttribteHandle / ZclVelk_vClusterCmd  - the cluster table row's operations;
//   ZclVelk_iExceptionEvent / ZSDEV_vVelkSystemError - structured values a module received;
//   ZclVelk_iDeviceDidGet                            - device id text of a MAC;
//   ZclVelk_vSetHooks                                - services of other modules this one calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_records.h"

#define ZCL_CLUSTER_VELK 0xFCC0
#define VELK_ATTR_TRANSPORT 0xFFF2

// Kinds of message that carry an attribute value (the ZCL general command id).
#define VELK_KIND_READ 0
#define VELK_KIND_READ_RSP 1
#define VELK_KIND_WRITE_RSP 4
#define VELK_KIND_REPORT 10

// Services of other modules; an empty slot: the value is logged and dropped.
typedef struct {
    // The gateway's network-status store took a device's answer to the cloud-link write.
    int (*pfnNetworkNotifyStatus)(ZDEV_tsDevListItem *psDev, uint8_t u8Status);
    // A router's neighbour table (octet-string bytes without their length byte).
    void (*pfnRouterNeighbor)(uint64_t u64Mac, uint16_t u16Short, const uint8_t *pu8Data, size_t len);
    // A heartbeat value (octet string, length byte first).
    void (*pfnHeartbeat)(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value);
} ZclVelk_tsHooks;
void ZclVelk_vSetHooks(const ZclVelk_tsHooks *psHooks);  // NULL: none
// Fills only the network-notify and router-neighbour slots (the coordinator module's services),
// leaving the others as they are.
void ZclVelk_vSetNetworkHooks(int (*pfnNetworkNotifyStatus)(ZDEV_tsDevListItem *psDev, uint8_t u8Status),
                              void (*pfnRouterNeighbor)(uint64_t u64Mac, uint16_t u16Short, const uint8_t *pu8Data,
                                                        size_t len));

void ZclVelk_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                             uint8_t u8DataType, uint8_t *pu8Value);
void ZclVelk_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);

// pu8Value: length byte, then the 8-byte block. 0, or -1 when the length byte is not 8.
int ZclVelk_iExceptionEvent(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value);
// pu8Value: length byte, then records (tag, data type, value). Records that do not fit in the
// given length are not read (the walk stops there). 0.
int ZSDEV_vVelkSystemError(ZDEV_tsDevListItem *psDev, const uint8_t *pu8Value, uint8_t u8Kind, uint32_t u32PacketId);
// Copies the device id text of that MAC (no terminator) into pcDst of size bytes; its length, 0
// when there is no such device.
int ZclVelk_iDeviceDidGet(uint64_t u64Mac, char *pcDst, size_t size);

// State code of an exception value, and of a system-error record (tag, first value byte).
uint8_t ZclVelk_u8ExceptionState(uint32_t u32Value);
uint8_t ZclVelk_u8SystemErrorState(uint8_t u8Tag, uint8_t u8Value);
