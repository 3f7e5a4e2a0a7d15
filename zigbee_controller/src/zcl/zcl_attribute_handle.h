// The attribute handler the standard clusters share: an attribute value arrived in a report, a
// read response or a write response.
#pragma once

#include <stdint.h>

#include "devices/nxp/zigbee_nxp_records.h"

// Finds the device and the attribute's description row (an attribute outside the cluster's table
// is logged and ignored), keeps the frame's sequence number as the device's last, and for reports
// and read responses stores the value (link byte order) in the device's attribute node.
void ZclCommon_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                               uint8_t u8DataType, uint8_t *pu8Value);
