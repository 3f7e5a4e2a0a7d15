// How the coordinator module's values go north: property items reported, read or written for a
// device object (the coordinator's when none is named), and the gateway's own report message for
// "velk.0" built from resource/value pairs (published on the local broker only).
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

// Reports one value (raw in host order, typed as ZAPI_iPropertyItemCreat reads it).
int ZCDEV_iReportValue(ZDEV_tsDevObject *psObject, uint16_t u16Property, uint8_t u8Type, const void *pvRaw);
// Answers a read of the coordinator under the request's id.
int ZCDEV_iAnswerRead(uint16_t u16Property, uint8_t u8Type, const void *pvRaw, uint32_t u32PacketId);
// Publishes {"cmd":"report","id","did":"velk.0","dev_src":"0","time","rssi","params"}; takes the
// params array. 0, -1 when nothing could be published.
int ZCDEV_iPublishGatewayParams(cJSON *psParams);
// One {"res_name","value"} entry appended to the array; the value item is taken.
void ZCDEV_vParamAdd(cJSON *psParams, const char *pcResName, cJSON *psValue);
