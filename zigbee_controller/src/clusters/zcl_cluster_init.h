// Join-time initialisation of a device's standard clusters: the cluster is bound to the
// coordinator's endpoint 1, and some clusters read the attributes whose answers create the
// device's attribute nodes (reads of origin 2); the Power Configuration cluster also configures the
// battery voltage report.
#pragma once

#include <stdint.h>

#include "devices/device.h"

// The cluster's initialiser (bind, reads, report configuration); nothing for clusters without one.
// 0, 2 when the device has no object, -1 for a cluster without an initialiser.
int ZCL_iClusterInit(ZDEV_tsDevListItem *psDevice, uint8_t u8Endpoint, uint16_t u16ClusterId);
// The table row's form of the same.
void ZclStd_vClusterInit(ZDEV_tsDevListItem *psDevice, uint8_t u8Endpoint, const ZCL_tsDevClusterInfo *psCluster);
// A joined device's clusters on each of its endpoints, by the cluster table's initialisers.
void ZCL_vJoinClusterInit(ZDEV_tsDevListItem *psDevice, ZNWKS_tsEndpoint *const *ppsEndpoints,
                          uint8_t u8EndpointCount);
