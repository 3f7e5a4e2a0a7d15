// ZDO layer: one record type (ZDO_tsZdoCmd) for ZDO requests to devices, vendor commands to the
// coordinator and the messages the links deliver upward; one send entry (packet records, then the
// link of the chip in use), one receive entry that both links call, the request builders and the
// query for short addresses the gateway does not know. Everything runs on the event-loop thread.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"

// An unknown short address is queried at most once in this window (a chatty unknown device must
// not cause a broadcast storm).
#define ZDO_UNKNOWN_QUERY_WINDOW_MS 30000

// 0, or -1 when memory for the copy could not be had (nothing sent).
int ZDO_iSendMessage(const ZDO_tsZdoCmd *psCmd);
void ZDO_vIeeeAddrRequest(uint16_t u16DstShort, uint16_t u16ShortOfInterest, uint8_t u8RequestType,
                          uint8_t u8StartIndex);
void ZDO_vNodeDescriptorRequest(uint16_t u16Short);
void ZDO_vActiveEndPointRequest(uint16_t u16Short);
void ZDO_vSimpleDescriptorRequest(uint16_t u16Short, uint8_t u8Endpoint);
void ZDO_vBindRequest(ZCL_tsAddress sDevice, uint64_t u64SrcIeee, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                      ZCL_tsAddress sDst, uint8_t u8DstEndpoint);
void ZDO_vManagementLeaveRequest(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8RemoveChildren, uint8_t u8Rejoin);

// What the ZDO layer needs from modules beside it; NULL entries take the documented default.
typedef struct {
    // Join procedure: an announce with a key flag and the descriptor and bind responses 0x8002,
    // 0x8004, 0x8005, 0x8021 (default: the join procedure's entries).
    void (*pfnJoinAnnounce)(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8MacCapability, uint8_t u8KeyFlag);
    void (*pfnJoinResponse)(const ZDO_tsZdoCmd *psCmd);
    // Coordinator and network: the vendor responses 0xFF0A..0xFF18 (default: the coordinator's
    // answer handlers).
    void (*pfnCoordinatorResponse)(const ZDO_tsZdoCmd *psCmd);
    // Device registry: a known device's new short address, and an announce of a known device
    // (default: the registry's short-address change and announce handling).
    void (*pfnShortIdUpdate)(uint64_t u64Ieee, uint16_t u16Short);
    void (*pfnAnnounceUpdate)(uint16_t u16Short, uint64_t u64Ieee);
    // Device heartbeat report of a device of model key 2 (default: an empty heartbeat north).
    void (*pfnHeartbeatReport)(uint64_t u64Ieee);
    // Firmware upgrade server: forget the device's block state (default: nothing).
    void (*pfnOtaBlockReset)(uint16_t u16Short);
    // Join procedure: a device left the network (default: the join procedure's leave handling).
    void (*pfnDeviceLeave)(uint64_t u64Ieee);
} ZDO_tsPort;

// The defaults of the entries above that reach a layer above the ZDO layer, composed there from
// the modules they name (compose/zdo_port_defaults.cpp).
struct ZDEV_tsDevListItem;
typedef struct {
    void (*pfnCoordinatorResponse)(const ZDO_tsZdoCmd *psCmd);
    void (*pfnHeartbeatReport)(struct ZDEV_tsDevListItem *psEntry);
} ZDO_tsPortDefaults;

extern const ZDO_tsPortDefaults ZDO_sPortDefaults;

void ZDO_vSetPort(const ZDO_tsPort *psPort);  // NULL restores every default
const ZDO_tsPort *ZDO_psGetPort(void);

// The receive side (a received message, the unknown short-address query, a device's leave) acts
// on the device registry and the join procedure: devices/device_zdo.h.
