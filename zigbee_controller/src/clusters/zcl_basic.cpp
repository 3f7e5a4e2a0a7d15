// Basic and IAS Zone attribute handlers (see zcl_basic.h).
#include "clusters/zcl_basic.h"

#include "clusters/zcl_attribute_handle.h"
#include "devices/device.h"
#include "devices/device_join.h"
#include "handlers/handlers.h"
#include "handlers/heartbeat.h"
#include "zcl/zcl.h"
#include "zcl/zcl_model_id.h"
#include "zlog.h"

void ZclBasic_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                              uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader || !pu8Value) {
        return;
    }
    // The join procedure takes these. Answers to its reads come here before the device is in the
    // registry; reports of a device not yet registered reach it from the link's own model-id and
    // version reports instead, so they are not counted twice.
    bool bRegistered = ZDEV_psDeviceListFindByAddr(psHeader->sAddress) != NULL;
    if (u8Kind == ZCL_GENERAL_READ_ATTR_RSP || (u8Kind == ZCL_GENERAL_REPORT_ATTR && bRegistered)) {
        if (u16AttributeId == 0x0001) {
            ZLOG_INFO("report version %d", pu8Value[0]);
            ZNWKS_iJoinVersion(psHeader->sAddress, pu8Value[0]);
        } else if (u16AttributeId == 0x0005 && ZCL_bIsStringType(u8DataType)) {
            char acModel[64];
            ZclBasic_vModelIdFilter((const char *)pu8Value + 1, pu8Value[0], acModel, sizeof(acModel));
            ZLOG_INFO("report model id :%s", acModel);
            ZNWKS_iJoinModelId(psHeader->sAddress, acModel);
        }
    }
    // The maker's heartbeat records: the new tagged form and the old fixed layout.
    if (u8Kind == ZCL_GENERAL_REPORT_ATTR && bRegistered && (u16AttributeId == 0xFF01 || u16AttributeId == 0xFF02)) {
        ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
        size_t len = ZCL_u8GetDataTypeLength(u8DataType, pu8Value, 264);
        if (u16AttributeId == 0xFF01) {
            ZdevHeartBeat_vHeartbeatNewHandle(psDev, pu8Value, len);
        } else {
            ZdevHeartBeat_vHeartbeatOldHandle(psDev, pu8Value, len);
        }
    }
    ZclCommon_vAttribteHandle(u8Kind, psHeader, u16AttributeId, u8DataType, pu8Value);
}

void ZclIasZone_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                                uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader) {
        return;
    }
    if (u16AttributeId == 0x0010) {
        if (u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
            ZNWKS_vIASWriteCIEAddrRsp(psHeader->sAddress);
        }
        return;
    }
    ZclCommon_vAttribteHandle(u8Kind, psHeader, u16AttributeId, u8DataType, pu8Value);
}

void ZclIasZone_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    if (!psHeader || !puPayload || psHeader->u8FrameKind != ZCL_FRAME_KIND_CLUSTER_CMD) {
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (psDev) {
        ZSDEV_iSubDevClsuterCmdRecv(psDev, ZCL_CLUSTER_IAS_ZONE, puPayload->sIasZone.u8CmdId, psHeader->u8SrcEndpoint,
                                    puPayload);
    }
}
