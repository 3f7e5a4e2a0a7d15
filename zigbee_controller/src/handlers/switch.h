// The switch handler: wireless buttons and remotes, wired wall switches and relay modules, wall
// switches with the private cluster, vibration sensors, the rotary knob, the pass-through module,
// the family-418 sensor and the cubes (Zigbee device ids 0x0000 and 0x0103). Its describe rows are
// generated (switch_rows.cpp); the cube and knob gestures live in cube_knob.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "handlers/handlers.h"

extern const ZDEV_tsDevAttributeDescribe ZdevSwitch_asDescribe[];
extern const int ZdevSwitch_iDescribeRows;
extern const ZDEV_tsDevHandler ZdevSwitch_sDevHandler;

// The family key a model key folds into (itself for a family key), or 0xFFFFFFFF outside every family.
uint32_t ZdevSwitch_u32Family(uint32_t u32ModelKey);
bool ZdevSwitch_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevSwitch_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevSwitch_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                       uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevSwitch_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);
int ZdevSwitch_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg);
// True for the devices whose private settings travel inside the Basic 0xFFF0 transport.
bool ZdevSwitch_bTransportDevice(uint32_t u32ModelKey);
// True for the devices whose private transport frames this handler takes: the wired switches, the
// relay module and the pass-through module.
bool ZdevSwitch_bTransportReceiver(uint32_t u32ModelKey);

// The button-event maps of a report (value bytes in host order, changed in place; the property id
// may change to a button combination): false when nothing is to be reported.
bool ZdevSwitch_bButtonEventMap(uint32_t u32ModelKey, uint16_t *pu16Pid, uint8_t u8DataType, uint8_t *pu8Value);
// Operating mode (0x001B-0x001D) and inverted switch (0x0021) values as the device gives them.
void ZdevSwitch_vModeFromDevice(uint32_t u32ModelKey, uint16_t u16Pid, uint8_t *pu8Value);

// Device ids of the comma-separated list as 64-bit IEEE addresses, most significant byte first;
// unknown ids add nothing. Returns the number of bytes written (at most u32Capacity).
int didListToHexMac(const char *pcList, size_t uListLen, uint8_t *pu8Out, size_t uCapacity);
// Hex digits to bytes (a non-digit counts as 0); nothing when the text or the output is missing.
void ZdevSwitch_vHexStringToBytes(const char *pcText, size_t uTextLen, uint8_t *pu8Out, size_t uCapacity);

// The time window: attribute value (32-bit) to its text and back. The parse returns -1 for a text
// without its two "-".
int ZdevSwitch_iTimeWindowText(uint32_t u32Value, char *pcOut, size_t uSize);
int ZdevSwitch_iTimeWindowParse(const char *pcText, uint32_t *pu32Value);

// The bound-device text of a reported octet string (length byte first, uLen bytes held): the ids
// of the addresses joined by ",". An id that would not fit the text is left out with a log line.
// -1 when the length byte is not 8n + 1 or claims more than was received (the caller reports the
// string as received).
int ZdevSwitch_iBoundListText(const uint8_t *pu8Octets, size_t uLen, char *pcOut, size_t uSize);
#define ZSWITCH_BOUND_TEXT_SIZE 270
#define ZSWITCH_BOUND_IDS_MAX 255
#define ZSWITCH_BOUND_IDS_PER_FRAME 8

// ---- cube and knob gestures ----
int ZdevSwitch_iVelkCubeStatusReport(ZDEV_tsDevListItem *psDev, uint16_t u16Status);
int ZdevSwitch_iVelkCubeRotateReport(ZDEV_tsDevListItem *psDev, double dAngle, const ZDEV_tsDevAttributeDescribe *psRow);
// The knob event of rows 0x0048 / 0x0049 (the event attribute 0xFCC0/0x023A on endpoint 71 / 72).
int ZdevSwitch_iKnobEventReport(ZDEV_tsDevListItem *psDev, uint8_t u8EndPoint, uint8_t u8DataType, uint8_t u8Value);
// The gesture name of a cube status word ("" for none); the number table of the model that
// reports numbers: property and value, false for a word no row covers.
const char *ZdevSwitch_pcCubeGestureName(uint16_t u16Status);
bool ZdevSwitch_bCubeGestureNumber(uint16_t u16Status, uint16_t *pu16Property, uint8_t *pu8Value);
// trunc(angle x 100 / 360), saturated to the signed 32-bit range.
double ZdevSwitch_dCubeRotation(double dAngle);
