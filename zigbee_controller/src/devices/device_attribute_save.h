// Storing a received attribute value into a device's attribute node.
#pragma once

#include <stdint.h>

#include "devices/device.h"

// Stores a value given in the links' byte order (most significant byte first, 24-bit types in a
// 4-byte field, 40- to 64-bit types in an 8-byte field, strings length byte first) into the
// device's node for (cluster, the row's attribute, endpoint) through the registry's typed setters,
// and saves the node to the device's attribute file when it changed. 0, also for types it does not
// store and for a device without such a node; -1 when the device or the row is missing.
int ZSDEV_iDevAttributeSave(ZDEV_tsDevListItem *psDev, const ZCL_tsAttributeDataInfo *psDataInfo,
                            uint16_t u16ClusterId, uint8_t u8Endpoint, uint8_t u8DataType, const uint8_t *pu8Value);
