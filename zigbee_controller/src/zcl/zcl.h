// ZCL core: the layer between the coordinator links and everything that speaks the Zigbee Cluster
// Library. It owns the send entry points (through the packet records to the link of the chip in
// use), the general-command senders, the receive entry points the links call for each attribute
// record or cluster frame (duplicate filter, matching against the sent packet records), the
// cluster handler table, the data-type lengths and the byte-order rules of attribute values.
// Everything runs on the event-loop thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_records.h"
#include "zcl/zcl_attribute.h"

// Header flags bits 3-4: where the request came from ("WherePacket").
#define ZCL_HDR_ORIGIN_SHIFT 3
#define ZCL_HDR_ORIGIN_MASK 0x18
#define ZCL_ORIGIN_CLUSTER_INIT 2
// Header flag of a received default response that answers a command found in the sent records
// (its payload is then that command).
#define ZCL_HDR_FLAG_SENT_MATCHED 0x20

// Received frame kinds of a cluster frame.
#define ZCL_FRAME_KIND_DEFAULT_RSP 11
#define ZCL_FRAME_KIND_CLUSTER_CMD 255

// Received general command kinds.
#define ZCL_GENERAL_READ_ATTR_RSP 0x01
#define ZCL_GENERAL_WRITE_ATTR_RSP 0x04
#define ZCL_GENERAL_CONFIG_REPORT_RSP 0x07
#define ZCL_GENERAL_REPORT_ATTR 0x0A

#define ZCL_CLUSTER_TABLE_ROWS 28

// The platform of the coordinator chip: which link frames a command.
typedef enum {
    ZCL_PLATFORM_NONE = 0,
    ZCL_PLATFORM_SILABS = 1,
    ZCL_PLATFORM_NXP = 2,
} ZCL_tePlatform;

// A device of the registry (devices/device.h), which lies above this layer.
struct ZDEV_tsDevListItem;

// Context a device handler or the northbound API attaches to a request.
typedef struct {
    uint8_t u8Origin;  // low two bits used
    uint32_t u32PacketId;
    uint16_t u16RequestWord;
    uint8_t u8RequestByte1;
    uint8_t u8RequestByte2;
    char acCommandKey[32];
} ZCL_tsRequestInfo;

// A received profile-wide command, one attribute record. Values point into link-order bytes
// (most significant byte first, 24-bit types in 4 bytes, 40- to 56-bit types in 8, strings
// length byte first).
typedef struct {
    uint8_t u8Kind;
    ZCL_tsZclHeader *psHeader;
    uint8_t u8Status;
    uint8_t u8DataType;
    uint16_t u16AttributeId;
    uint16_t u16MinInterval;
    uint16_t u16MaxInterval;
    uint16_t u16ReportableChange;
    const uint8_t *pu8Value;
    size_t valueLen;  // bytes available behind pu8Value
} ZCL_tsRecvGeneralCmd;

// One row of the cluster handler table; any operation may be absent.
typedef struct {
    uint16_t u16ClusterId;
    const ZCL_tsAttributeDataInfo *(*psAttributeDataInfoFind)(uint16_t u16AttributeId);
    void (*vAttribteHandle)(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                            uint8_t u8DataType, uint8_t *pu8Value);
    void (*vClusterCmd)(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);
    void (*vClusterInit)(ZDEV_tsDevListItem *psDevice, uint8_t u8Endpoint, const ZCL_tsDevClusterInfo *psCluster);
} ZCL_tsClusterHandler;

// ---- cluster table ----
const ZCL_tsClusterHandler *ZCL_psClusterHandlerTable(void);
// The first row of the cluster, or none.
const ZCL_tsClusterHandler *ZCL_psClusterHandlerFind(uint16_t u16ClusterId);

// ---- data types and byte order ----
// Length in bytes of a value of the type; the value is read only for variable-length types, and
// never beyond valueLen bytes (a value that claims more than it holds gives 0).
uint8_t ZCL_u8GetDataTypeLength(uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen);
// The width of the field a numeric value travels in: 1, 2, 4 or 8 (3 -> 4, 5..7 -> 8).
uint8_t ZCL_u8FieldWidth(uint8_t u8Length);
// In-place reversal of the value's field into host order (little-endian hosts only).
void ZCL_vValueSwapToHost(uint8_t *pu8Value, uint8_t u8DataType);
// As above, but leaves string types untouched.
void ZCL_vAttributeValueToHost(uint8_t *pu8Value, uint8_t u8DataType);

// ---- senders (0 handed on, -1 no memory) ----
int ZCL_iInsertSendGeneralCmd(const ZCL_tsZclHeader *psHeader, const ZCL_tsGeneralCmd *psCmd);
int ZCL_iInsertSendClusterCmd(const ZCL_tsZclHeader *psHeader, const ZCL_tuClusterPayload *puPayload);
int ZclGeneralCmd_iReadAttributeCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                    uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode,
                                    const ZCL_tsRequestInfo *psRequest);
// The value is in host order (strings length byte first); its length comes from the data type.
int ZclGeneralCmd_iWriteAttributeCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                     uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode, uint8_t u8DataType,
                                     const uint8_t *pu8Value, size_t valueLen, const ZCL_tsRequestInfo *psRequest);
int ZclGeneralCmd_vConfigureReportCmd(ZCL_tsAddress sAddr, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                      uint8_t u8DstEndpoint, uint16_t u16ManufacturerCode, uint8_t u8DataType,
                                      uint16_t u16MinInterval, uint16_t u16MaxInterval, uint16_t u16ReportableChange);

// ---- receive entry points (one attribute record each; values in link order, valueLen bytes) ----
void ZCL_vRecvReportAttribute(ZCL_tsAddress sAddr, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                              uint16_t u16AttributeId, uint16_t u16ManufacturerCode, int32_t i32Rssi,
                              uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen, uint8_t u8Seq);
void ZCL_vRecvReadAttributeResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                    uint16_t u16ClusterId, uint16_t u16AttributeId, uint16_t u16ManufacturerCode,
                                    uint8_t u8DataType, const uint8_t *pu8Value, size_t valueLen, uint8_t u8Seq);
void ZCL_vRecvWriteAttributeResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                     uint16_t u16ClusterId, uint16_t u16AttributeId,
                                     uint16_t u16ManufacturerCode, uint8_t u8Seq);
void ZCL_vRecvConfigureReportResponse(ZCL_tsAddress sAddr, uint8_t u8Status, uint8_t u8SrcEndpoint,
                                      uint16_t u16ClusterId, uint16_t u16ManufacturerCode, uint8_t u8Seq);
int ZCL_vRecvGeneralCmdHandle(const ZCL_tsRecvGeneralCmd *psCmd);
// A cluster-specific command (frameKind 255) or a successful default response (frameKind 11,
// commandId = the answered command, no payload). iSeq < 0: no sequence number, no duplicate check.
void ZCL_vReportClusterCmdHandle(ZCL_tsAddress sAddr, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                                 uint8_t u8CommandId, uint16_t u16ManufacturerCode, uint16_t u16PayloadLength,
                                 const uint8_t *pu8Payload, int iSeq, uint8_t u8FrameKind);

// ---- attributes ----
// The registry's attribute node of a received attribute, made when the device has none yet; it
// acts on the registry, so it lives with the cluster handlers (clusters/zcl_cluster_setup.cpp) and
// the core reaches it by name as it does the cluster table.
void ZCL_vZclPacketCreatDevAttribute(const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId, uint8_t u8DataType);
int ZCL_vClusterConfigureReportDefault(uint8_t u8ServerFlag, uint16_t u16ClusterId, uint16_t u16AttributeId,
                                       uint16_t *pu16MinInterval, uint16_t *pu16MaxInterval,
                                       uint16_t *pu16ReportableChange);

// ---- the frame being handled ----
void ZCL_vSetRecvRssi(int32_t i32Rssi);
int32_t ZCL_iGetRecvRssi(void);
void ZCL_vSetRecvLqi(uint8_t u8Lqi);
uint8_t ZCL_u8GetRecvLqi(void);
