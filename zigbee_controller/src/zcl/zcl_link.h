// The coordinator link's operations: what the ZCL and ZDO layers and the services above them ask
// of the coordinator, whichever chip is fitted. The interface belongs to its users, so it sits
// here beside the records it carries; each link (links/nxp/, links/silabs/) fills one table and
// links/link.h picks one. An entry left NULL means the link has no such operation and the caller
// does nothing.
#pragma once

#include <stdint.h>

#include "zcl/zcl.h"

typedef struct ZLINK_tsOps {
    // The platform number the coordinator record gives out: 2 NXP, 1 Silicon Labs, 0 none.
    uint8_t u8Platform;
    // Manufacturer text of coordinator.info and the network backup ("NXP", "silicon labs", " ").
    const char *pcManufacturer;
    // The chip is owned by a host process reached over the broker (host version and directory,
    // device images linked into the host's "ota-files", the host's own OTA policy).
    bool bHostProcess;
    // The coordinator answers the controller's vendor commands and keeps a network record (network
    // checks, the health timer, the network parameter request).
    bool bVendorCommands;
    // A full send buffer makes the packet records hold a replaced command back.
    bool bHoldBack;

    // Outgoing ZCL commands and ZDO requests: 0 sent or queued, < 0 not sent.
    int (*pfnSendGeneral)(const ZCL_tsGeneralCmd *psCmd);
    int (*pfnSendCluster)(ZCL_tsClusterCmd *psCmd);
    int (*pfnSendZdo)(const ZDO_tsZdoCmd *psCmd);
    // Which cluster commands the packet records send again (NULL: all of them).
    bool (*pfnResends)(const ZCL_tsClusterCmd *psCmd);
    // Commands waiting in the link's send queue.
    int (*pfnQueuedCount)(void);

    // Start-up and shut-down of the link (the coordinator start and stop).
    int (*pfnStart)(void);
    void (*pfnStop)(void);
    // The broker connection came up (the host link subscribes to its topics).
    void (*pfnBrokerConnected)(void);
    // Coordinator version (NXP version request) and the host's gateway information summary.
    int (*pfnVersionReq)(void);
    int (*pfnCoordinatorInfoReq)(void);
    // Network: parameters, backup record, permit join, channel change, reset.
    int (*pfnNetworkParamsReq)(void);
    int (*pfnNetworkBackupReq)(void);
    void (*pfnPermitJoin)(uint16_t u16ShortAddr, uint8_t u8Seconds);
    void (*pfnChangeChannel)(uint8_t u8Channel);
    void (*pfnReset)(void);
    // Factory test data for the coordinator (JSON text).
    int (*pfnAutoTest)(const char *pcJson);
    // The end of a device upgrade.
    void (*pfnUpgradeEnd)(void);
} ZLINK_tsOps;
