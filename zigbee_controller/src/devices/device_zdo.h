// The receive side of the ZDO layer: what a received ZDO message does to the device registry and
// the join procedure (address responses, announces, descriptor and bind responses, the
// coordinator's vendor answers through the port), the query for short addresses the gateway does
// not know, and a device's leave. Both links call it; the port and senders are zdo/zdo.h.
// Event-loop thread only.
#pragma once

#include <stdint.h>

#include "zdo/zdo.h"

// One received message (owned by the caller, unchanged). 0, or -1 when no memory.
int ZDO_vRecvMessageHandle(const ZDO_tsZdoCmd *psCmd);

// 1 when the short address is unknown and an IEEE address query was sent (or was sent within
// the window and is not repeated), 0 when it is known or belongs to a deleted device.
int ZDO_vNwkAddrQueryHandle(uint16_t u16ShortId);
// Forgets the query times (tests).
void ZDO_vQueryTimesClear(void);

// The join procedure's leave handling through the port (the links' leave indications).
void ZDO_vPortDeviceLeave(uint64_t u64Ieee);
