// OTA Upgrade cluster commands from devices (see ota_cluster.h).
#include "ota/ota_cluster.h"

#include "devices/device.h"
#include "devices/device_status.h"
#include "ota/ota_server.h"
#include "zlog.h"

// Passes two OTA cluster commands of a listed device on to the upgrade server, keyed by the
// device's short address; other commands and default responses end here without effect.
#define OTA_CMD_QUERY_NEXT_IMAGE 0x01
#define OTA_CMD_UPGRADE_END 0x06

void ZclOTA_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    if (psHeader == nullptr || puPayload == nullptr || psHeader->u8FrameKind == ZCL_FRAME_KIND_DEFAULT_RSP) return;
    ZDEV_tsDevListItem *dev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (dev == nullptr || dev->psDevObject == nullptr) {
        ZLOG_WARN("OTA command 0x%02x of an unknown device: dropped", (unsigned)puPayload->sOtaEndReq.u32CmdId);
        return;
    }
    uint16_t u16Short = dev->psDevObject->u16ShortId;
    // The id is read through sOtaEndReq whichever command arrived, so the payload union must keep
    // it in the same place for both.
    switch (puPayload->sOtaEndReq.u32CmdId) {
    case OTA_CMD_QUERY_NEXT_IMAGE:
        ZdevOta_iZigbeeRequestBlockProcess(u16Short);
        break;
    case OTA_CMD_UPGRADE_END:
        // A non-zero status leaves the upgrade record and its running timer as they are.
        if (puPayload->sOtaEndReq.u8Status != 0) break;
        ZdevOta_vOtaEndHandle(u16Short, ZDEVOTA_STATUS_DONE);
        // Only the low byte is passed on: 0x00000123 becomes 0x23.
        ZDEV_vDevAppVersionReport(u16Short, (uint8_t)puPayload->sOtaEndReq.u32FileVersion);
        break;
    default:
        break;
    }
}

// Sources may be compiled in batches: this file's macros end here.
#undef OTA_CMD_QUERY_NEXT_IMAGE
#undef OTA_CMD_UPGRADE_END
