// The join procedure's records: a joining device's endpoints and the record that walks it through
// its interview (devices/device_join.h). The registry takes a finished record when the device
// joins, so they sit apart from the procedure itself.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"

typedef struct {
    uint8_t u8Endpoint;
    uint8_t u8Version;
    uint8_t u8InClusterCount;
    uint8_t u8OutClusterCount;
    uint16_t u16ProfileId;
    uint16_t u16DeviceId;
    ZCL_tsDevClusterInfo *psInClusterList;
    ZCL_tsDevClusterInfo *psOutClusterList;
} ZNWKS_tsEndpoint;

typedef struct ZNWKS_tsJoinInfo {
    struct ZNWKS_tsJoinInfo *psNext;
    uint8_t u8State;
    uint8_t u8RequestCount;
    uint8_t u8EndpointPos;
    uint8_t u8ClusterPos;
    uint8_t u8BindFlag;       // the device's standard flag (bit 0)
    uint8_t u8MacCapability;  // bit 1: full-function device (router)
    uint8_t u8StackRevision;
    uint8_t u8EndpointCount;
    uint8_t u8BasicEndpointIndex;  // the endpoint whose device id a model outside the table takes
    uint8_t u8IasEndpoint;
    uint8_t u8Announced;
    uint16_t u16EventMask;
    uint16_t u16TimerId;
    uint16_t u16ShortId;
    uint16_t u16ManufacturerCode;  // from the node descriptor; 0 until then
    uint32_t u32Version;
    uint32_t u32ConfirmedVersion;
    uint32_t u32ModelKey;
    uint8_t u8KeyFlag;  // how the device joined (reported north as the join type)
    uint64_t u64IEEEAddr;
    char acModelId[32];
    char acDid[96];
    ZNWKS_tsEndpoint **ppsEndpointList;
    uint32_t u32Binding;  // what the record's timer is bound to (unique per record)
} ZNWKS_tsJoinInfo;
