// Default responses that confirm a command the gateway sent to an On/Off, Level Control or Color
// Control cluster: the value the command set is acknowledged north on the device handler's
// property of the attribute it changed.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"

typedef struct {
    uint16_t u16AttributeId;
    uint8_t u8DataType;
    uint32_t u32Value;
} ZCL_tsConfirmedValue;

// The attribute, type and value a sent command of the cluster confirms: 0, or -1 when the
// command confirms nothing. On/Off 0..2 -> 0x0000 = the command; Level Control 0..7 -> 0x0000 =
// the level in percent (255 is 100); Color Control 7..9 -> 0x0003 = x << 16 | y (uint32), 10 ->
// 0x0007 = the colour temperature, 0, 3, 6 -> 0x0003 = low byte of the first field, the others up
// to 10 -> 0x0003 = low byte of the third 16-bit field.
int ZCL_iDefaultRspConfirmedValue(uint16_t u16ClusterId, const ZCL_tuClusterPayload *puSent,
                                  ZCL_tsConfirmedValue *psOut);

void ZclOnOff_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);
void ZclLevelCtrl_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);
void ZclColCtrl_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload);
