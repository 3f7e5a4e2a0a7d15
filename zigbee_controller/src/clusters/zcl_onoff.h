// On/Off attribute handler with the press tracker of the maker's switches: attribute 0x0000
// reports of a switch are a button going down (0) and up (1). A press held for 400 ms reports
// 0x10 (held), its release 0x11; a release before that reports 1 (click). Presses are tracked per
// device and endpoint, so two buttons of one device never clear each other. Event-loop thread only.
#pragma once

#include <stdint.h>

#include "devices/device.h"
#include "zcl/zcl_records.h"

#define ZCL_PRESS_HOLD_MS 400
#define ZCL_PRESS_CLICK 0x01
#define ZCL_PRESS_HELD 0x10
#define ZCL_PRESS_RELEASED 0x11

void ZclOnOff_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                              uint8_t u8DataType, uint8_t *pu8Value);

// The model keys of the maker's wireless switches, whose On/Off reports are button presses.
bool ZclOnOff_bSwitchModel(uint32_t u32ModelKey);

// Where the press values go (NULL: the device's handler, as a report of attribute 0x0000).
typedef void (*ZclOnOff_tpfnPressReport)(ZDEV_tsDevListItem *psDev, uint8_t u8Endpoint, uint8_t u8Value);
void ZclOnOff_vSetPressReport(ZclOnOff_tpfnPressReport pfn);
// Tracked presses (tests) and forgetting them all.
int ZclOnOff_iPressCount(void);
void ZclOnOff_vPressClear(void);
