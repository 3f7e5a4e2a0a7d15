// The contract between the Zigbee stack (coordinator links, ZCL, devices) and the device handlers,
// northbound API and automation module of ostrel. Both sides include this header: it holds the
// records that cross the boundary and the northbound calls the stack makes. The stack's own records
// and lookups (device objects, device list, attribute nodes, ZCL addresses) come from its headers,
// included here so the handlers see them too. Every record here has a struct tag of its own name,
// so a stack header can forward-declare it ("struct ZDEV_tsDevHandler;") without including this one.
//
// Where the two sides name one thing differently, the name of the module that defines the thing
// is used (for example the ZCL core's request information record, not a "send context").
#pragma once

#include <cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "devices/device.h"
#include "devices/device_handler.h"
#include "zcl/zcl_address.h"
#include "zcl/zcl_attribute.h"

// ---------------------------------------------------------------- property items

// How an item holds its value.
typedef enum {
    ZAPI_VALUE_U32 = 0,     // unsigned 32-bit integer
    ZAPI_VALUE_U64 = 1,     // 64-bit raw value (north: 16 lower-case hex digits)
    ZAPI_VALUE_DOUBLE = 2,  // double
    ZAPI_VALUE_TEXT = 3,    // borrowed NUL-terminated text
    ZAPI_VALUE_JSON = 4,    // borrowed JSON item
} ZAPI_teValueClass;

typedef union {
    uint32_t u32Value;
    uint64_t u64Value;
    double dValue;
    const char *pcText;
    cJSON *psJson;
} ZAPI_tuValue;

// Item origins.
#define ZAPI_ORIGIN_RAW 1    // ZAPI_iPropertyItemCreat
#define ZAPI_ORIGIN_VALUE 2  // ZAPI_iPropertyItemCreatByValue

// ZCL data type of JSON payload items (value is a borrowed cJSON tree).
#define ZAPI_DATA_TYPE_JSON 0xF8

// One property value; items chain through psNext and the first item's property id routes the chain.
typedef struct ZAPI_tsPropertyItem {
    struct ZAPI_tsPropertyItem *psNext;
    uint8_t u8EndPoint;
    uint8_t u8DataType;
    uint8_t u8Origin;
    uint16_t u16Cluster;
    uint16_t u16Attribute;
    uint8_t u8ValueClass;  // ZAPI_teValueClass
    uint16_t u16DevPropertyId;
    uint32_t u32PacketId;  // northbound request id this item answers; 0 for spontaneous values
    ZAPI_tsResource sResource;
    ZAPI_tuValue uValue;
} ZAPI_tsPropertyItem;

// Property-id ranges.
#define ZAPI_PPTID_DEVICE_MAX 0x4000
#define ZAPI_PPTID_NONE_MIN 0x4001
#define ZAPI_PPTID_NONE_MAX 0x6000
#define ZAPI_PPTID_GATEWAY_MIN 0x6001
#define ZAPI_PPTID_GATEWAY_MAX 0x8000
#define ZAPI_PPTID_COMMON_MIN 0x8001

#define ZAPI_PPTID_DEVICE_JOIN 0x6005
#define ZAPI_PPTID_DEVICE_LEAVE 0x6006
#define ZAPI_PPTID_REMOVE_ALL 0x6007
#define ZAPI_PPTID_IOCTL_MIN 0x7001
#define ZAPI_PPTID_IOCTL_MAX 0x7004
#define ZAPI_PPTID_UPGRADE_STATUS 0x801D
#define ZAPI_PPTID_UPGRADE_PROGRESS 0x801E
#define ZAPI_PPTID_OTA_STATUS 0x8029

// Builds one zero-filled item from raw ZCL data in host order (integers read by the type's length,
// 64-bit types as 8 bytes, signed types and floats as doubles, text and JSON pointers borrowed) and
// stores it through ppsItem. 0, or -1 when memory runs out (nothing stored).
int ZAPI_iPropertyItemCreat(ZAPI_tsPropertyItem **ppsItem, uint8_t u8DataType, uint8_t u8EndPoint,
                            uint16_t u16Cluster, uint16_t u16Attribute, uint16_t u16PropertyId, const void *pvRaw);
// The same from a value record: signed 8- to 32-bit types stay unsigned integers (class 0).
int ZAPI_iPropertyItemCreatByValue(ZAPI_tsPropertyItem **ppsItem, uint8_t u8DataType, uint8_t u8EndPoint,
                                   uint16_t u16Cluster, uint16_t u16Attribute, uint16_t u16PropertyId,
                                   const void *pvValue);
// Frees every item of the chain (NULL allowed); borrowed texts and JSON trees are not freed.
void ZAPI_vPropertyItemFree(ZAPI_tsPropertyItem *psItem);
// Sets an item's resource record from a resource name text "service.object.resource".
void ZAPI_vPropertyItemSetResource(ZAPI_tsPropertyItem *psItem, const char *pcResName);

// ---------------------------------------------------------------- routing of reads and writes

// Handlers that reads and writes are routed to by property id. Each handler module installs its own
// slots at start; an empty slot drops the request with a log line.
typedef int (*ZAPI_tpfnPropertyHandler)(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItems);

typedef enum {
    ZAPI_ROUTE_COMMON = 0,   // ids above 0x8000
    ZAPI_ROUTE_GATEWAY = 1,  // 0x6001..0x8000, and device ids addressed to the coordinator itself
    ZAPI_ROUTE_DEVICE = 2,   // up to 0x4000: the device type's handler
    ZAPI_ROUTE_NONE = 3,     // 0x4001..0x6000: dropped
} ZAPI_teRoute;

// Route of a property id for a device (bIsCoordinator: the device is the gateway's own record).
ZAPI_teRoute ZAPI_eRouteGet(uint16_t u16PropertyId, int bIsCoordinator);
void ZAPI_vSetReadHandler(ZAPI_teRoute eRoute, ZAPI_tpfnPropertyHandler pfnHandler);
void ZAPI_vSetWriteHandler(ZAPI_teRoute eRoute, ZAPI_tpfnPropertyHandler pfnHandler);
// Routes a northbound read / write by the first item's property id; always 0.
int ZAPI_iPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItems);
int ZAPI_iPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItems);

// ---------------------------------------------------------------- reports and answers north
// Built by the northbound writers; declared here so both sides share one signature.

// Trigger word: bits 31-24 source code, 23-8 short address of the trigger, 7-0 sequence or scene id.
int ZAPI_iReport(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, uint32_t u32Trigger);
int ZAPI_iReadResponse(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
int ZAPI_iWriteResponse(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode);
int ZAPI_iHeartbeat(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
int ZAPI_iIoctlResult(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem);
int ZAPI_iIOControl(ZDEV_tsDevListItem *psCoordinator, ZAPI_tsPropertyItem *psItem);
int ZAPI_iPrivateSpecFromDevice(ZDEV_tsDevObject *psDevObject, uint8_t u8CommandId, const void *pvData);

// ---------------------------------------------------------------- dispatch into the handlers
// (The handler records themselves, with the sub-device table's lookup, are
// devices/device_handler.h's, included above.)

// The coordinator line, for the answers north: a command handed to the stack while the line is
// lost (ZNXP_bLineDown), or one the line's send queue refused (ZNXP_u32RefusedCount grew while it
// was handed over), is answered as for an unreachable device, BACNET_ERR_OFFLINE. Neither holds on
// the Silicon Labs platform. Defined by the NXP link (links/nxp/zigbee_nxp.h).
int ZNXP_bLineDown(void);
uint32_t ZNXP_u32RefusedCount(void);

// What the stack's write-response path hands the write-response dispatcher: the packet id and the
// 16-bit tag kept with the sent Write Attributes command.
typedef struct {
    uint8_t u8Status;
    uint32_t u32PacketId;
    uint16_t u16Tag;
} ZSDEV_tsWriteRspContext;

// Dispatchers of the device handlers (handlers/sub_device_dispatch.cpp). Values are in host order.
int ZSDEV_iDevPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZSDEV_iDevPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZSDEV_iDevAttributeReadRespone(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                   const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                   const uint8_t *pu8Value, uint32_t u32PacketId, uint8_t u8SendOptions);
int ZSDEV_iDevAttributeWriteRespone(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                    const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                    const uint8_t *pu8Value, const ZSDEV_tsWriteRspContext *psContext);
int ZSDEV_iSubDevAttributeReport(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                                 const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint,
                                 const uint8_t *pu8Value);
int ZSDEV_iSubDevClsuterCmdRecv(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, uint8_t u8CommandId,
                                uint8_t u8SrcEndPoint, const void *pvPayload);
// The first describe row of the device's handler that its model matches, by attribute or by property.
const ZDEV_tsDevAttributeDescribe *ZSDEV_psDevAttributeDescribeFind(ZCL_tsAddress sAddr, uint16_t u16Cluster,
                                                                    uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZSDEV_psDevAttributeDescribeFindByProperty(ZCL_tsAddress sAddr,
                                                                              uint16_t u16PropertyId);
// Report acknowledgement north with the repeat filter on (short address, sequence, endpoint,
// cluster, attribute, kind) when a describe row is given. -1 for a repeat or missing arguments.
typedef struct {
    ZDEV_tsDevAttributeDescribe sRow;
    uint8_t u8AckKind;
} ZSDEV_tsAckDescriptor;
int ZSDEV_iSubDevReportAck(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem, uint32_t u32Code,
                           const ZSDEV_tsAckDescriptor *psAck);
int ZSDEV_iSubDevMultiReportAck(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItem, uint32_t u32Code,
                                const ZSDEV_tsAckDescriptor *psAck, uint8_t u8Seq);

// The coordinator's ioctl handler that ZAPI_iIOControl hands items to (installed by the coordinator
// module; none: items are logged and dropped).
void ZAPI_vSetIOControlHandler(ZAPI_tpfnPropertyHandler pfnHandler);

// ---------------------------------------------------------------- northbound core

// Message kinds: each selects the topic it is published on.
typedef enum {
    BACNET_MSG_KIND_NONE = 0,
    BACNET_MSG_KIND_HEARTBEAT = 1,
    BACNET_MSG_KIND_REPORT = 2,
    BACNET_MSG_KIND_READ_RSP = 4,
    BACNET_MSG_KIND_WRITE_RSP = 6,
    BACNET_MSG_KIND_ACTION_RSP = 9,
    BACNET_MSG_KIND_ZIGBEE_RECV = 10,
    BACNET_MSG_KIND_IOCTL_SEND = 11,
    BACNET_MSG_KIND_IOCTL_RECV = 12,
    BACNET_MSG_KIND_PING = 13,
} BACNET_teMsgKind;

#define BACNET_PACKET_ID_FIRST 2000000000u

// Error codes carried in error_code and code.
#define BACNET_ERR_NOT_EXIST (-4003)
#define BACNET_ERR_INTERNAL (-4004)
#define BACNET_ERR_PARAM (-5005)
#define BACNET_ERR_NO_DEVICE (-5015)
#define BACNET_ERR_OFFLINE (-5020)
#define BACNET_ERR_TIMEOUT (-5033)  // a write no device answer reached within the record's life

// The MQTT client the northbound core starts, subscribes and publishes through, and hands the
// broker's ping echo to: the controller's one client, composed above this module
// (compose/bacnet_client.cpp) so the core includes nothing of the start-up.
typedef struct {
    int (*pfnInit)(void);
    int (*pfnSubscribe)(const char *pcTopic, uint8_t u8Qos);
    void (*pfnPublish)(const char *pcTopic, const char *pcPayload, int iLen, uint8_t u8Qos);
    int (*pfnBrokerPing)(const cJSON *psMsg);
    const char *pcDebugTopic;  // the debug commands' topic, subscribed with the northbound ones
} BACNET_tsMqttClient;
extern const BACNET_tsMqttClient BACNET_sMqttClient;

// Starts the northbound API: packet ids from 2000000000, then the MQTT client. 0, or -1 when the
// client was not created or not connected.
int ZAPI_iInit(void);
int BACNET_iInit(void);
// Subscribes "zigbee/recv", "ioctl/recv", "broker/ping", "debug/host" (QoS 0, in this order).
int ZAPI_iSubscribe(void);
int BACNET_iSubscribe(void);
// 1 when the topic (exactly, over its length) is one of the northbound topics.
int ZAPI_bTopicMatch(const char *pcTopic, int iTopicLen);
uint32_t BACNET_u32MqttTopicKind(const char *pcTopic, int iTopicLen);
// Inbound dispatch of one message (payload not NUL-terminated). 0, -1 for a missing topic/payload
// or a payload that is not JSON.
int ZAPI_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen);
int BACNET_iMqttMessageHandle(const char *pcTopic, int iTopicLen, const char *pcPayload, int iLen);
// Publishes the text on the topic of the kind (QoS 0, no retain); other kinds publish nothing. 0.
int BACNET_iMqttPublish(uint32_t u32Kind, const char *pcText, int iLen);
// Sees every published message before it goes to the client (tests and benchmarks; NULL: none).
void BACNET_vSetPublishHook(void (*pfnHook)(const char *pcTopic, const char *pcText, int iLen));
// Next packet id: 2000000000 first; 0xFFFFFFFF is never handed out (2000000000 again instead).
uint32_t BACNET_u32GetPacketId(void);
void BACNET_vPacketIdReset(void);
void BACNET_vPacketIdSet(uint32_t u32Next);  // the id handed out next (tests)
// "service.object.resource" into its three numbers (missing parts read 0).
void BACNET_vStrResourceIdParse(const char *pcText, uint8_t *pu8Service, uint8_t *pu8Object,
                                uint16_t *pu16Resource);

// Handlers of the inbound commands, installed by the command-handling module; a command whose
// handler slot is empty is logged and dropped.
typedef int (*BACNET_tpfnCommandHandler)(const cJSON *psMsg);
typedef enum {
    BACNET_CMD_READ = 0,
    BACNET_CMD_WRITE = 1,
    BACNET_CMD_ACTION = 2,
    BACNET_CMD_IOCTL = 3,
    BACNET_CMD_COUNT = 4,
} BACNET_teCommand;
void BACNET_vSetCommandHandler(BACNET_teCommand eCommand, BACNET_tpfnCommandHandler pfnHandler);
// Installs this module's own command handlers (read, write, action, ioctl); BACNET_iInit does it.
void BACNET_vCommandHandlersInstall(void);
