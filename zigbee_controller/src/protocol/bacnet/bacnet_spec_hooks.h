// Seams through which the spec property layer serves the spec side of the Zigbee message: commands
// whose properties come as a "zeb_spec" array instead of "params", the "zeb_spec" arrays that read
// answers, write answers and reports carry, and the ids of spec commands these answers belong to.
// Every slot is optional; an empty one leaves the message as it is.
#pragma once

#include <cJSON.h>
#include <stdint.h>

#include "protocol/bacnet/zapi.h"

typedef struct {
    // A read or write command without "params" (the command's did text, id and whole message).
    void (*pfnSpecRead)(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg);
    void (*pfnSpecWrite)(const char *pcDid, uint32_t u32PacketId, const cJSON *psMsg);
    // The spec entries of a report, read answer or write answer (a new array, or NULL when empty).
    cJSON *(*pfnReportArray)(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
    cJSON *(*pfnReadArray)(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems);
    cJSON *(*pfnWriteArray)(ZDEV_tsDevObject *psDevObject, ZAPI_tsPropertyItem *psItems, int iCode);
    // The id of the spec command ("read" or "write") an answer of these items belongs to: 0 and the
    // id, or -1 when none.
    int (*pfnPacketIdFind)(ZDEV_tsDevObject *psDevObject, const char *pcCmd, ZAPI_tsPropertyItem *psItems,
                           uint32_t *pu32PacketId);
    // A device left or is being removed: what the spec side keeps for its IEEE address goes.
    void (*pfnDeviceRemoved)(uint64_t u64Mac);
} BACNET_tsSpecHooks;

void BACNET_vSetSpecHooks(const BACNET_tsSpecHooks *psHooks);  // NULL: none
const BACNET_tsSpecHooks *BACNET_psGetSpecHooks(void);
