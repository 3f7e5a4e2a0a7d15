// Devices that asked to be told the gateway's cloud-link state: the "GwNetStatus" list of the
// entry-list document. A device's heartbeat adds or withdraws its wish; every change of the
// cloud-link state is written to the listed devices (private cluster attribute 0x00E4, u32), and a
// device's write response marks the state as taken. Event-loop thread only.
#pragma once

#include <stdint.h>

#include "devices/device.h"

#define ZCDEV_NET_STATUS_ATTR 0x00E4

// A device's heartbeat wish (1 notify me, 0 stop): 0, -1 for no device or an item not made.
int ZCDEV_iGwSaveDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Status);
// Writes the state to every listed device. An item whose device is gone is deleted and the others
// are still told. 0, or -1 when an item's device was gone.
int ZDEV_vGwWriteNetworkStatusToDev(uint8_t u8State);
// The device's "DevNotifyFlg" (0 once it took the state): 0, -1 for no device.
int ZDEV_iGwSetDevNetworkNotifyStatus(ZDEV_tsDevObject *psDevObject, uint8_t u8Flag);
