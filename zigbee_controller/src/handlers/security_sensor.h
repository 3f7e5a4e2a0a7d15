// The security sensor (IAS Zone) handler record and its lookups.
#pragma once

#include <stdint.h>

#include "protocol/bacnet/zapi.h"

extern const ZDEV_tsDevHandler ZdevIas_sDevHandler;
// The family key of a model key (0xFFFFFFFF outside every family).
uint32_t ZdevIas_u32Family(uint32_t u32ModelKey);
bool ZdevIas_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
int ZdevIas_iDescribeCount(void);
const ZDEV_tsDevAttributeDescribe *ZdevIas_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                    uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevIas_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);
