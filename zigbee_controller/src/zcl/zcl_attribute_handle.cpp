// The standard clusters' shared attribute handler (see zcl_attribute_handle.h).
#include "zcl/zcl_attribute_handle.h"

#include "devices/device.h"
#include "devices/device_attribute_save.h"
#include "handlers/handlers.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"
#include "zlog.h"

// Routes one received attribute value to the device's record and then to the outside. The
// description row and the device must both be found first, or nothing is stored. Two special cases
// leave early: the On/Off trigger word and the private string in Basic 0xFFF0. Otherwise reports
// and read responses are saved and converted to host order, and the same buffer then goes to the
// model-specific functions for a known model, or out as a plain property item for an unknown one.
// Write responses skip the save and are passed on only for a known model.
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
    // The trigger word of an On/Off change: who caused it (the value, most significant byte first).
    if (psHeader->u16ClusterId == 0x0006 && (u16AttributeId == 0x00F5 || u16AttributeId == 0xF000)) {
        if (u8Kind == ZCL_GENERAL_REPORT_ATTR && pu8Value != NULL) {
            // Bytes 00 01 02 03 give 0x00010203. The casts come before the shifts so that a first
            // byte of 0x80 or more does not shift into the sign bit of an int.
            uint32_t u32Trigger = (uint32_t)pu8Value[0] << 24 | (uint32_t)pu8Value[1] << 16 |
                                  (uint32_t)pu8Value[2] << 8 | pu8Value[3];
            ZSDEV_iDevTriSourceReport(psDev, psHeader, 0x0000, psHeader->u8SrcEndpoint, u32Trigger);
        }
        // Read and write responses for these two attributes also end here, so the trigger word is
        // never stored as an ordinary attribute.
        return;
    }
    // The maker's private transport in Basic 0xFFF0: an octet string, length byte first, whose
    // length the receive path has already checked against the frame.
    if (psHeader->u16ClusterId == 0x0000 && u16AttributeId == 0xFFF0 && pu8Value != NULL) {
        // The size counts the length byte too: a first byte of 5 passes 6 bytes.
        ZSDEV_iVelkTransportPayloadHandle(psDev, pu8Value, (size_t)pu8Value[0] + 1,
                                          u8Kind == ZCL_GENERAL_READ_ATTR_RSP || u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP);
        return;
    }
    if (u8Kind != ZCL_GENERAL_WRITE_ATTR_RSP) {
        // The save has to precede the conversion below, because it takes the value in link byte
        // order and both work on the same buffer.
        ZSDEV_iDevAttributeSave(psDev, psInfo, psHeader->u16ClusterId, psHeader->u8SrcEndpoint, u8DataType, pu8Value);
        // Write responses carry the recorded value, already in host order.
        ZCL_vAttributeValueToHost(pu8Value, psInfo->u8DataType);
    }
    ZDEV_tsDevObject *psObj = psDev->psDevObject;
    if (psObj->u32ModelKey != ZDEV_MODEL_KEY_UNKNOWN) {
        if (u8Kind == ZCL_GENERAL_READ_ATTR_RSP) {
            ZSDEV_iDevAttributeReadRespone(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value,
                                           psHeader->u32PacketId,
                                           (uint8_t)((psHeader->u8Flags & ZCL_HDR_ORIGIN_MASK) >> ZCL_HDR_ORIGIN_SHIFT));
        } else if (u8Kind == ZCL_GENERAL_REPORT_ATTR) {
            ZSDEV_iSubDevAttributeReport(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value);
        } else if (u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
            ZSDEV_tsWriteRspContext sCtx = {0, psHeader->u32PacketId, psHeader->u16RequestWord};
            ZSDEV_iDevAttributeWriteRespone(psDev, psHeader->u16ClusterId, psInfo, psHeader->u8SrcEndpoint, pu8Value,
                                            &sCtx);
        }
        return;
    }
    // A device of unknown model: the plain value north.
    if (u8Kind == ZCL_GENERAL_WRITE_ATTR_RSP) {
        // There is no plain form for a write result, so it ends here once the sequence number is
        // kept.
        return;
    }
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, psInfo->u8DataType, psHeader->u8SrcEndpoint, psHeader->u16ClusterId,
                                u16AttributeId, 0, pu8Value) != 0) {
        return;
    }
    // The packet id ties a read response to the request that asked for it.
    psItem->u32PacketId = psHeader->u32PacketId;
    if (u8Kind == ZCL_GENERAL_READ_ATTR_RSP) {
        ZAPI_iReadResponse(psObj, psItem);
    } else {
        ZAPI_iReport(psObj, psItem, 0);
    }
    // The item belongs to this function, so it is freed after either call.
    ZAPI_vPropertyItemFree(psItem);
}
