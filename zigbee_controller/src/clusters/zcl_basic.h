// Attribute handlers of the Basic and IAS Zone clusters, where attribute values feed the join
// procedure: the application version and model identifier of a joining device, and the answer to
// the IAS CIE address written during its interview. Everything else takes the shared handler.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zcl/zcl_records.h"

void ZclBasic_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                              uint8_t u8DataType, uint8_t *pu8Value);
void ZclIasZone_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                                uint8_t u8DataType, uint8_t *pu8Value);

// The IAS Zone cluster commands of a device (the zone status-change notification) go to its handler.
void ZclIasZone_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);
