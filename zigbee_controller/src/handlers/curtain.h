// The curtain handler record (curtain and roller-blind motors, a window opener) and its lookups.
#pragma once

#include <stdint.h>

#include "protocol/bacnet/zapi.h"

extern const ZDEV_tsDevHandler ZdevCurtain_sDevHandler;
bool ZdevCurtain_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevCurtain_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevCurtain_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                        uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevCurtain_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);
// The 12-byte packed-parameter record of a 64-bit number (bits 32-47 are not carried) and back.
void ZdevCurtain_vPackParams(uint64_t u64Value, uint8_t *pu8Out12);
uint64_t ZdevCurtain_u64UnpackParams(const uint8_t *pu8Content, uint8_t u8Len);
