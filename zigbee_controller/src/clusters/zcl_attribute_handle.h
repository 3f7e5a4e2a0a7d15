// The attribute handler the standard clusters share: an attribute value arrived in a report, a
// read response or a write response. Also the source word of a change (attributes 0x00F5 and
// 0xF000 of On/Off, Level Control, Analog Output, Multistate Input and Output and Color Control),
// and the measured values turned into their units for devices that have no handler.
#pragma once

#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_records.h"

// Finds the device and the attribute's description row (an attribute outside the cluster's table
// is logged and ignored), keeps the frame's sequence number as the device's last, and for reports
// and read responses stores the value (link byte order) in the device's attribute node.
void ZclCommon_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                               uint8_t u8DataType, uint8_t *pu8Value);

// Source-word attributes: the main attribute the word of (cluster, attribute, kind) belongs to,
// or -1 when the attribute is an ordinary one (not a source word of that cluster) and -2 when it
// is a source word that this kind does not act on (or Color Control has no attribute to give it).
// Color Control's main attribute is the last other Color Control attribute handled, used once.
int ZCL_iTriSourceMainAttribute(uint16_t u16ClusterId, uint16_t u16AttributeId, uint8_t u8Kind);
// Forgets Color Control's last attribute (tests).
void ZCL_vTriSourceReset(void);
// Where a source word goes (default: the device handlers' source report; NULL restores it).
typedef int (*ZCL_tpfnTriSourceReport)(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *psHeader,
                                       uint16_t u16MainAttribute, uint8_t u8Endpoint, uint32_t u32Source);
void ZCL_vSetTriSourceReport(ZCL_tpfnTriSourceReport pfn);

// Measured values in their units. Light level: 10^((v - 1) / 10000) lux, truncated.
uint32_t ZCL_u32MeasuredToLux(uint16_t u16Measured);
// The value in its unit of a received light level (uint32 lux, type 0x23), active power or summation
// delivered (double, type 0x3A; scaled by the device's stored divisor and multiplier of the same
// endpoint), from the value in link byte order; false for any other attribute.
bool ZCL_bMeasuredValue(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                        const uint8_t *pu8Raw, uint8_t *pu8Type, uint8_t *pu8Out);
// value / divisor x multiplier; a divisor or multiplier of 0 is not applied.
double ZCL_dScaled(double dValue, uint32_t u32Divisor, uint32_t u32Multiplier);
