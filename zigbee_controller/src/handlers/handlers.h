// The device handlers' shared parts: the common properties, the source-tagged report and the plug
// handler record (the cluster command senders are zcl/'s). What the modules below the handlers call
// in them (the routes' installation, the common hooks, the private transport) is
// protocol/bacnet/zapi_handlers.h, included here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"
#include "protocol/bacnet/zapi_handlers.h"
#include "zcl/zcl.h"
#include "zcl/zcl_cluster_senders.h"

// ---- common properties (ids above 0x8000) ----
int ZSDEV_iDevCommonPropertyRead(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
int ZSDEV_iDevCommonPropertyWrite(ZDEV_tsDevListItem *psDev, ZAPI_tsPropertyItem *psItem);
void ZSDEV_vDevIdentifyBlinkStart(ZDEV_tsDevListItem *psDev);
// The source-tagged report of a change that a device reports with its trigger word.
int ZSDEV_iDevTriSourceReport(ZDEV_tsDevListItem *psDev, const ZCL_tsZclHeader *psMsg, uint16_t u16Attribute,
                              uint8_t u8EndPoint, uint32_t u32Trigger);

// ---- the plug handler ----
extern const ZDEV_tsDevHandler ZdevPlug_sDevHandler;
bool ZdevPlug_bModelKeyMatch(uint32_t u32RowKey, uint32_t u32ModelKey);
const ZDEV_tsDevAttributeDescribe *ZdevPlug_psDescribeFindByAttribute(uint32_t u32ModelKey, uint16_t u16Cluster,
                                                                     uint16_t u16Attribute, uint8_t u8EndPoint);
const ZDEV_tsDevAttributeDescribe *ZdevPlug_psDescribeFindByProperty(uint32_t u32ModelKey, uint16_t u16PropertyId);
int ZdevPlug_iVelkTransportPayloadHandle(ZDEV_tsDevListItem *psDev, const ZSDEV_tsVelkTransportPayload *psMsg);

// A JSON number as an unsigned 32-bit integer: negative gives 0, fractions are cut, values above
// the range give 0xFFFFFFFF (NaN gives 0).
static inline uint32_t ZSDEV_u32Uint(double d)
{
    if (!(d > 0)) return 0;
    if (d >= 4294967295.0) return 0xFFFFFFFFu;
    return (uint32_t)d;
}
