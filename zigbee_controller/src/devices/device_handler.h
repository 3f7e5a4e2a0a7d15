// The device handler records: what the registry keeps of each device type's handler (its describe
// rows and operations) and the sub-device table that maps a Zigbee device id to its handler. The
// handlers fill them (handlers/); the registry, the cluster handlers and the northbound API read
// them, so they sit beside the registry. Every record has a struct tag of its own name.
#pragma once

#include <stdint.h>

#include "zcl/zcl_attribute.h"

// The registry's entry (devices/device.h), which the records only point to.
typedef struct ZDEV_tsDevListItem ZDEV_tsDevListItem;

#define ZAPI_DID_SIZE 32

// Resource of a northbound command: "objType.objID.property" and the device id text given.
typedef struct ZAPI_tsResource {
    uint8_t u8BacnetObjectType;
    uint8_t u8BacnetObjectId;
    uint16_t u16BacnetPropertyId;
    uint8_t au8DevDid[ZAPI_DID_SIZE];  // not NUL-terminated when full; empty for device values
} ZAPI_tsResource;

// One row of a handler's attribute-describe table.
typedef struct ZDEV_tsDevAttributeDescribe {
    uint32_t u32ModelKey;
    uint16_t u16Cluster;
    uint16_t u16Attribute;
    uint8_t u8EndPoint;
    uint16_t u16DevPropertyId;
    uint16_t u16Permission;  // bits 0x0008, 0x0080, 0x0100, 0x0200 are acted on by the stack
} ZDEV_tsDevAttributeDescribe;

// Request record handed to a handler's read and write operations (valid only during the call).
typedef struct ZSDEV_tsDevAttributeRequest {
    uint32_t u32RequestKind;  // 1 northbound request, 2 device response
    uint8_t u8SendOptions;
    void *pvData;
    uint32_t u32PacketId;
    uint16_t u16Tag;
    ZAPI_tsResource sResource;
    // Set by a handler during a northbound write whose value is a code or random text: the write
    // answer then carries no value.
    bool bAnswerWithoutValue;
} ZSDEV_tsDevAttributeRequest;

// A device handler: one constant record per device module.
typedef struct ZDEV_tsDevHandler {
    const ZDEV_tsDevAttributeDescribe *psDevAttributeDescribe;
    int (*iDeviceInit)(ZDEV_tsDevListItem *psDev);
    int (*iDescribeCount)(void);
    int (*iDevAttributeWrite)(ZDEV_tsDevListItem *psDev, uint16_t u16PropertyId, uint8_t u8ValueClass,
                              uint8_t u8EndPoint, uint16_t u16Cluster, const ZCL_tsAttributeDataInfo *psDataInfo,
                              ZSDEV_tsDevAttributeRequest *psRequest);
    int (*iDevAttributeRead)(ZDEV_tsDevListItem *psDev, uint16_t u16PropertyId, uint8_t u8EndPoint, uint16_t u16Cluster,
                             const ZCL_tsAttributeDataInfo *psDataInfo, ZSDEV_tsDevAttributeRequest *psRequest);
    int (*iDevAttributeReport)(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster,
                               const ZCL_tsAttributeDataInfo *psDataInfo, uint8_t u8EndPoint, const uint8_t *pu8Value);
    bool (*bModelKeyMatch)(uint32_t u32RowModelKey, uint32_t u32DevModelKey);
    int (*iDevClsuterCmdReceive)(ZDEV_tsDevListItem *psDev, uint16_t u16Cluster, uint8_t u8CommandId,
                                 uint8_t u8SrcEndPoint, const void *pvPayload);
} ZDEV_tsDevHandler;

// Sub-device define row: Zigbee device id to handler.
typedef struct ZSDEV_tsSubDevDefine {
    uint32_t u16DeviceID;  // 16-bit value held in a 32-bit cell
    const ZDEV_tsDevHandler *psDevHandler;
} ZSDEV_tsSubDevDefine;

// The define row of a Zigbee device id (id 0 is row 0; none for an unknown id), kept with the
// sub-device table (handlers/sub_device_define.cpp), and a device's describe row for (endpoint,
// cluster, attribute), the registry's (devices/device.cpp).
const ZSDEV_tsSubDevDefine *ZSDEV_psSubDevDefineFind(uint16_t u16DeviceID);
const ZDEV_tsDevAttributeDescribe *ZDEV_psGetDevAttributeDescribe(const ZDEV_tsDevListItem *psEntry, uint8_t u8Endpoint,
                                                                  uint16_t u16Cluster, uint16_t u16Attribute);
