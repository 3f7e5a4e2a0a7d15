// What the ZCL core and the packet records need from modules that sit beside them (coordinator,
// ZDO, join, groups and scenes, the Silicon Labs link, the device families' periodic tasks, the
// northbound side). Each call goes through this one table so the core builds and runs on its own;
// the start-up installs the real operations as their modules come in and tests install recorders.
// An entry left NULL falls back to the documented default.
#pragma once

#include <stdint.h>

#include "zcl/zcl_records.h"
#include "zcl/zcl.h"

typedef struct {
    // The coordinator link the commands go out on (default: the configured chip's).
    const struct ZLINK_tsOps *psLink;
    // Device registry: the device at this address sent something (default: the status update).
    void (*pfnDeviceStatusUpdate)(ZCL_tsAddress sAddr);
    // ZDO: non-zero when the short address is unknown and was queried (default: the ZDO layer's
    // query).
    int (*pfnNwkAddrQuery)(uint16_t u16ShortId);
    // Join: non-zero while the device is still joining (default: the joining list).
    int (*pfnDeviceJoining)(uint16_t u16ShortId);
    // Join: a configure-reporting response with status 0 arrived (default: nothing).
    void (*pfnConfigureReportRsp)(ZCL_tsAddress sAddr, uint16_t u16ClusterId);
    // Northbound: a replaced cluster command's request is dropped (default: nothing).
    void (*pfnReportIgnorePacket)(const ZCL_tsClusterCmd *psCmd);
    // Group and scene records: the sequence number of a group or scene command (default: nothing).
    void (*pfnGroupSeq)(uint16_t u16ShortId, uint8_t u8Seq);
    void (*pfnSceneSeq)(uint16_t u16ShortId, uint8_t u8Seq);
    // Periodic work the record task runs for other modules, in its order (default: nothing, but
    // the LQI-time check records expire).
    void (*pfnTovrakCommandTask)(uint32_t u32WindowMs);
    void (*pfnVelkTransportTimeout)(uint32_t u32WindowMs);
    void (*pfnTovrakRecordTask)(uint32_t u32WindowMs);
    void (*pfnVelkTransportV2Task)(void);
    void (*pfnLqiTimeCheckTimeout)(void);
} ZCL_tsPort;

// The defaults of the entries above that have one, composed above the ZCL layer from the modules
// they name (compose/zcl_port_defaults.cpp).
typedef struct {
    const struct ZLINK_tsOps *(*pfnLink)(void);
    void (*pfnDeviceStatusUpdate)(ZCL_tsAddress sAddr);
    int (*pfnDeviceJoining)(uint16_t u16ShortId);
    void (*pfnLqiTimeCheckTimeout)(void);
    // The ZDO layer's query of an unknown short address.
    int (*pfnNwkAddrQuery)(uint16_t u16ShortId);
    // Device registry lookups of the packet records: a peer's short address (-1 when unknown),
    // whether it is a device known to be offline, and a short address's IEEE address (false when
    // no device has it).
    int (*pfnShortIdByAddr)(ZCL_tsAddress sAddr);
    bool (*pfnDeviceOffline)(ZCL_tsAddress sAddr);
    bool (*pfnMacByShortId)(uint16_t u16ShortId, uint64_t *pu64Mac);
} ZCL_tsPortDefaults;

extern const ZCL_tsPortDefaults ZCL_sPortDefaults;

void ZCL_vSetPort(const ZCL_tsPort *psPort);  // NULL restores every default
const ZCL_tsPort *ZCL_psGetPort(void);

// The link's senders (-1 when it has none), and whether a full send buffer holds commands back.
int ZCL_iPortSendGeneral(const ZCL_tsGeneralCmd *psCmd);
int ZCL_iPortSendCluster(ZCL_tsClusterCmd *psCmd);
int ZCL_iPortResendCluster(ZCL_tsClusterCmd *psCmd);
int ZCL_iPortSendZdo(const ZDO_tsZdoCmd *psCmd);
bool ZCL_bPortHoldBack(void);
int ZCL_iPortQueuedCount(void);  // 0 when the link keeps no queue
void ZCL_vPortDeviceStatusUpdate(ZCL_tsAddress sAddr);
int ZCL_iPortNwkAddrQuery(uint16_t u16ShortId);
int ZCL_iPortDeviceJoining(uint16_t u16ShortId);
void ZCL_vPortConfigureReportRsp(ZCL_tsAddress sAddr, uint16_t u16ClusterId);
void ZCL_vPortReportIgnorePacket(const ZCL_tsClusterCmd *psCmd);
void ZCL_vPortGroupSeq(uint16_t u16ShortId, uint8_t u8Seq);
void ZCL_vPortSceneSeq(uint16_t u16ShortId, uint8_t u8Seq);
void ZCL_vPortTovrakCommandTask(uint32_t u32WindowMs);
void ZCL_vPortVelkTransportTimeout(uint32_t u32WindowMs);
void ZCL_vPortTovrakRecordTask(uint32_t u32WindowMs);
void ZCL_vPortVelkTransportV2Task(void);
void ZCL_vPortLqiTimeCheckTimeout(void);
// The registry lookups above (see ZCL_tsPortDefaults).
int ZCL_iPortShortIdByAddr(ZCL_tsAddress sAddr);
bool ZCL_bPortDeviceOffline(ZCL_tsAddress sAddr);
bool ZCL_bPortMacByShortId(uint16_t u16ShortId, uint64_t *pu64Mac);
