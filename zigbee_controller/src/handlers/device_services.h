// Services of the stack that the heartbeat, light and scene panel modules call but that live in
// modules of their own (the private-cluster transport of version 2, the exception-event sink, the
// gateway network-status store). Each is a slot that its module fills at start; an empty slot is
// logged and the call counts as refused (-1), so a handler never calls into nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"

typedef struct {
    // Sends one private-cluster transport message (message type, operator type, version, endpoint,
    // data and its length, the request's context); 0 when queued, -1 otherwise. Empty: the private
    // cluster's own transport.
    int (*pfnTransportV2Write)(ZDEV_tsDevListItem *psDev, uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Version,
                               uint8_t u8EndPoint, uint8_t u8Len, const uint8_t *pu8Data,
                               const ZCL_tsRequestInfo *psRequest);
    // The network-notice status a heartbeat carries for the device. Empty: logged and dropped.
    int (*pfnNetworkNotifyStatus)(ZDEV_tsDevObject *psDevObject, uint8_t u8Status);
} ZDEV_tsDeviceServices;

// Installs the services (NULL empties every slot); the record is copied.
void ZDEV_vSetDeviceServices(const ZDEV_tsDeviceServices *psServices);
// Installs the handlers' receivers into the private cluster (the heartbeat of attribute 0x00F7).
void ZDEV_vDeviceServicesInit(void);

int ZDEV_iTransportWrite(ZDEV_tsDevListItem *psDev, uint8_t u8MsgType, uint8_t u8OperatorType, uint8_t u8Version,
                         uint8_t u8EndPoint, uint8_t u8Len, const uint8_t *pu8Data, const ZCL_tsRequestInfo *psRequest);
int ZDEV_iGwSaveDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Status);

// ---- describe rows ----

// A handler's describe table: its rows in table order, the rule that says which rows a model sees
// (its own key and its family's) and, optionally, the property a requested property is looked up
// as (properties that travel inside another row, aliases of one row).
typedef struct {
    const ZDEV_tsDevAttributeDescribe *psRows;
    size_t uCount;
    bool (*pfnModelKeyMatch)(uint32_t u32RowKey, uint32_t u32ModelKey);
    uint16_t (*pfnPropertyAlias)(uint32_t u32ModelKey, uint16_t u16PropertyId);  // NULL: none
} ZDEV_tsDescribeTable;

// The first row the model sees with that cluster, attribute and endpoint; NULL when none.
const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindByAttribute(const ZDEV_tsDescribeTable *psTable,
                                                                  uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                  uint16_t u16Attribute, uint8_t u8EndPoint);
// The first row the model sees with the property (after its alias); NULL when none.
const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindByProperty(const ZDEV_tsDescribeTable *psTable,
                                                                 uint32_t u32ModelKey, uint16_t u16PropertyId);
// The row of a read or write: by property when one is given, else by the answered attribute
// (cluster, the data-info row's attribute, endpoint) when the endpoint and the data-info row are.
const ZDEV_tsDevAttributeDescribe *ZDEV_psDescribeFindForRequest(const ZDEV_tsDescribeTable *psTable,
                                                                 uint32_t u32ModelKey, uint16_t u16PropertyId,
                                                                 uint16_t u16Cluster,
                                                                 const ZCL_tsAttributeDataInfo *psInfo,
                                                                 uint8_t u8EndPoint);

// A device's answer as an item of the row (its endpoint, cluster and property; the answered
// attribute and the value as given) carrying the request's packet id; NULL when it cannot be built.
ZAPI_tsPropertyItem *ZDEV_psAnswerItem(const ZDEV_tsDevAttributeDescribe *psRow, uint8_t u8DataType,
                                       uint16_t u16Attribute, const void *pvValue, uint32_t u32PacketId);
// The read answer north: the item of ZDEV_psAnswerItem handed to ZAPI_iReadResponse and freed.
// Nothing is sent when the item cannot be built.
void ZDEV_vReadAnswer(ZDEV_tsDevObject *psDevObject, const ZDEV_tsDevAttributeDescribe *psRow, uint8_t u8DataType,
                      uint16_t u16Attribute, const void *pvValue, uint32_t u32PacketId);

// ---- value handling the handlers share ----

// The size of the value buffer the ZCL core hands a handler: a string's length byte and 255 bytes fit.
#define ZDEV_VALUE_BUF 264

// Copies a received value of the type into pu8Buf (size bytes, zeroed first): at most the type's
// length, what the core's buffer holds, and size. The number of bytes copied; -1 when the type
// has no length or a string's length byte claims more than was received.
int ZDEV_iValueCopy(uint8_t u8DataType, const uint8_t *pu8Value, uint8_t *pu8Buf, size_t size);

// The request's value as a number: a double for class 2, 0 for every other class.
double ZDEV_dRequestNumber(uint8_t u8ValueClass, const void *pvData);
// The request's value as a text for class 3, else NULL.
const char *ZDEV_pcRequestText(uint8_t u8ValueClass, const void *pvData);

// A request context for a command that serves a northbound request (mode 0).
ZCL_tsRequestInfo ZDEV_sRequestInfo(uint32_t u32PacketId, uint16_t u16Tag);
// The device's IEEE address record (mode 3).
ZCL_tsAddress ZDEV_sIeeeAddress(const ZDEV_tsDevObject *psDevObject);
// Lower-case hex text of n bytes into pcOut (2n + 1 bytes).
void ZDEV_vHexText(const uint8_t *pu8Bytes, size_t n, char *pcOut);
// A uniformly drawn random number from one generator seeded once per process.
uint32_t ZDEV_u32Random(void);

// The common step every handler runs for each attribute node at initialisation: flag 0x80 reads the
// attribute, 0x100 writes the node's value, 0x200 binds the node's cluster and the power cluster to
// the coordinator and configures battery-voltage reporting (5 s to 3600 s, change 1).
void ZDEV_vDevAttributeDescHandle(const ZCL_tsDevAttribute *psAttribute, const ZDEV_tsDevObject *psDevObject);

// Sends items north as a report (ZAPI_iReport, trigger 0) after showing them to the observer.
int ZDEV_iReportItems(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
// Sees every item list a handler reports through ZDEV_iReportItems (tests; NULL: none).
void ZDEV_vSetReportObserver(void (*pfnObserver)(const ZDEV_tsDevObject *psDevObject,
                                                 const ZAPI_tsPropertyItem *psItems));
