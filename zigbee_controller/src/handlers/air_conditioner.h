// The air-conditioning handler: temperature, humidity and pressure sensors, air-conditioner
// companions and multi-unit (VRF) controllers that speak records inside the private transport, the
// control panel with its packed 64-bit state, and the bathroom heater with a light (Zigbee device
// ids 0x0301 and 0x0302).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "handlers/handlers.h"

extern const ZDEV_tsDevHandler ZdevHvac_sDevHandler;

uint32_t ZdevHvac_u32Family(uint32_t u32ModelKey);  // 0xFFFFFFFF outside every group
bool ZdevHvac_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevHvac_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevHvac_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevHvac_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);
int ZdevHvac_iVelkPressureReport(ZDEV_tsDevListItem *psDev);
// Pressure from the scaled value and its scale (value x 10^-scale); -1 when 10^scale does not fit.
int ZdevHvac_iPressure(int64_t i64Scaled, int iScale, int64_t *pi64Out);
// Records of the private transport from a companion or VRF controller (operator type 2 or 0x11).
int ZdevHvac_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg);
int ZdevHvac_iTransportAckPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg);
// True for the devices whose state travels in the private transport.
bool ZdevHvac_bTransportDevice(uint32_t u32ModelKey);

// The panel state: word 0 the high 32 bits of the 64-bit attribute value, word 1 the low 32 bits.
// The compress-code text "P%d_M%d_T%d_S%d_D%d" of the two words (-1 when the text does not fit).
int ZdevHvac_iCompressCodeGet(uint32_t u32Word0, uint32_t u32Word1, char *pcText, size_t uSize);
// The two words of a compress-code text: (word0 << 32) | word1. -1 for a missing argument.
int ZdevHvac_iCompressCodeSet(uint64_t *pu64Result, const char *pcText);

// The sensor binding list holds at most this many sensors (six bytes each in one frame).
#define ZHVAC_BIND_MAX 41
