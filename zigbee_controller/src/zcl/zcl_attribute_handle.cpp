// The standard clusters' shared attribute handler (see zcl_attribute_handle.h).
#include "zcl/zcl_attribute_handle.h"

#include "devices/device.h"
#include "devices/device_attribute_save.h"
#include "zcl/zcl.h"
#include "zlog.h"

void ZclCommon_vAttribteHandle(uint8_t u8Kind, const ZCL_tsZclHeader *psHeader, uint16_t u16AttributeId,
                               uint8_t u8DataType, uint8_t *pu8Value)
{
    if (!psHeader) {
        return;
    }
    ZLOG_DEBUG("start cluster:0x%04x attribute:0x%04x kind:%d", psHeader->u16ClusterId, u16AttributeId, u8Kind);
    const ZCL_tsAttributeDataInfo *psInfo = ZCL_psAttributeDataInfoFind(psHeader->u16ClusterId, u16AttributeId);
    if (!psInfo) {
        ZLOG_WARN("can't register attribute:0x%04x", u16AttributeId);
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (!psDev || !psDev->psDevObject) {
        return;
    }
    psDev->psDevObject->u8Zseq = psHeader->u8Seq;
    if (u8Kind != ZCL_GENERAL_WRITE_ATTR_RSP) {
        ZSDEV_iDevAttributeSave(psDev, psInfo, psHeader->u16ClusterId, psHeader->u8SrcEndpoint, u8DataType, pu8Value);
    }
}
