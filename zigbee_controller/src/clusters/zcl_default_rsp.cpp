// Default-response confirmation (see zcl_default_rsp.h).
#include "clusters/zcl_default_rsp.h"

#include <string.h>

#include "devices/device.h"
#include "protocol/bacnet/zapi.h"
#include "zcl/zcl.h"
#include "zcl/zcl_data_info.h"
#include "zlog.h"

namespace {

// The n-th 16-bit field after the 32-bit command id of a sent payload (host order).
uint16_t field16(const ZCL_tuClusterPayload *pu, int n)
{
    // The offset 4 steps over the command id: n = 0 reads bytes 4 and 5, n = 2 reads bytes 8 and
    // 9. memcpy keeps the read valid at any alignment.
    uint16_t v;
    memcpy(&v, (const uint8_t *)pu + 4 + 2 * n, sizeof(v));
    return v;
}

// Turns a default response into an acknowledgement in three steps: find the device, derive the
// confirmed value from the sent command, then report it on the property of the matching describe
// row. Failure at any step ends it without an acknowledgement.
void confirm(const ZCL_tsZclHeader *psHeader, const ZCL_tuClusterPayload *puPayload)
{
    if (!psHeader || !puPayload || psHeader->u8FrameKind != ZCL_FRAME_KIND_DEFAULT_RSP) {
        return;
    }
    ZDEV_tsDevListItem *psDev = ZDEV_psDeviceListFindByAddr(psHeader->sAddress);
    if (!psDev || !psDev->psDevObject) {
        ZLOG_DEBUG("This device was not found !");
        return;
    }
    // Stored before the match test, so unmatched responses also update the device's sequence
    // number.
    psDev->psDevObject->u8Zseq = psHeader->u8Seq;
    // Only an answer to a command found in the sent records carries that command.
    if (!(psHeader->u8Flags & ZCL_HDR_FLAG_SENT_MATCHED)) {
        return;
    }
    ZCL_tsConfirmedValue sValue;
    if (ZCL_iDefaultRspConfirmedValue(psHeader->u16ClusterId, puPayload, &sValue) != 0) {
        return;
    }
    // The row supplies the endpoint, cluster and property id under which the value is reported.
    const ZDEV_tsDevAttributeDescribe *psRow = ZSDEV_psDevAttributeDescribeFind(
        psHeader->sAddress, psHeader->u16ClusterId, sValue.u16AttributeId, psHeader->u8SrcEndpoint);
    if (!psRow) {
        ZLOG_DEBUG("device attribute describe is null,0x%04x", sValue.u16AttributeId);
        return;
    }
    uint8_t au8Raw[4];
    memcpy(au8Raw, &sValue.u32Value, sizeof(au8Raw));  // the value at the width of its type
    ZAPI_tsPropertyItem *psItem = NULL;
    if (ZAPI_iPropertyItemCreat(&psItem, sValue.u8DataType, psRow->u8EndPoint, psRow->u16Cluster,
                                sValue.u16AttributeId, psRow->u16DevPropertyId, au8Raw) != 0) {
        return;
    }
    // Carries the packet id from the header over to the acknowledgement.
    psItem->u32PacketId = psHeader->u32PacketId;
    ZSDEV_tsAckDescriptor sAck;
    memset(&sAck, 0, sizeof(sAck));
    sAck.sRow = *psRow;
    ZSDEV_iSubDevReportAck(psDev->psDevObject, psItem, 0, &sAck);
    // The item belongs to this function, which frees it once the report call has returned.
    ZAPI_vPropertyItemFree(psItem);
}

}  // namespace

// Use psOut only when the result is 0: some -1 paths have already written the attribute and value.
int ZCL_iDefaultRspConfirmedValue(uint16_t u16ClusterId, const ZCL_tuClusterPayload *puSent,
                                  ZCL_tsConfirmedValue *psOut)
{
    if (!puSent || !psOut) {
        return -1;
    }
    // The id is read through sMoveToLevel whatever the cluster, which relies on the payload
    // variants sharing the position of their command id.
    uint32_t u32Cmd = puSent->sMoveToLevel.u32CmdId;
    const ZCL_tsAttributeDataInfo *psInfo = NULL;
    switch (u16ClusterId) {
    case 0x0006:
        if (u32Cmd > 2) {
            return -1;
        }
        psInfo = ZclOnOff_psAttributeDataInfoFind(0x0000);
        psOut->u16AttributeId = 0x0000;
        psOut->u32Value = u32Cmd;
        break;
    case 0x0008: {
        if (u32Cmd > 7) {
            return -1;
        }
        uint32_t u32Level = puSent->sMoveToLevel.u8Level;
        psInfo = ZclLevelCtrl_psAttributeDataInfoFind(0x0000);
        psOut->u16AttributeId = 0x0000;
        // Integer division rounds down: level 128 gives 12900 / 255 = 50, 254 gives exactly 100,
        // and 0 and 1 both give 0.
        psOut->u32Value = u32Level == 255 ? 100 : (u32Level * 100 + 100) / 255;
        break;
    }
    case 0x0300:
        if (u32Cmd > 10) {
            ZLOG_DEBUG("No register attribute:0x%04x", (unsigned)u32Cmd);
            return -1;
        }
        if (u32Cmd >= 7 && u32Cmd <= 9) {
            psOut->u16AttributeId = 0x0003;
            psOut->u8DataType = 0x23;
            // x = 0x1234 and y = 0x5678 give 0x12345678. The cast comes before the shift because a
            // promoted 16-bit x could otherwise shift into the sign bit of int. The type is fixed
            // here, so this case returns without a data-info lookup.
            psOut->u32Value = (uint32_t)puSent->sMoveToColor.u16X << 16 | puSent->sMoveToColor.u16Y;
            return 0;
        }
        if (u32Cmd == 10) {
            psInfo = ZclColCtrl_psAttributeDataInfoFind(0x0007);
            psOut->u16AttributeId = 0x0007;
            psOut->u32Value = puSent->sMoveToColorTemp.u16Mireds;
            break;
        }
        psInfo = ZclColCtrl_psAttributeDataInfoFind(0x0003);
        psOut->u16AttributeId = 0x0003;
        // Commands 1, 2, 4 and 5 take field 2. Only the low byte is kept, so 0x01FE becomes 0xFE.
        psOut->u32Value = field16(puSent, (u32Cmd == 0 || u32Cmd == 3 || u32Cmd == 6) ? 0 : 2) & 0xFF;
        break;
    default:
        return -1;
    }
    if (!psInfo) {
        return -1;
    }
    psOut->u8DataType = psInfo->u8DataType;
    return 0;
}

// The three handlers share confirm, which picks the rules by the cluster id in the header.
void ZclOnOff_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    ZLOG_DEBUG("start");
    confirm(psHeader, puPayload);
}

void ZclLevelCtrl_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    ZLOG_DEBUG("start");
    confirm(psHeader, puPayload);
}

void ZclColCtrl_vClusterCmd(const ZCL_tsZclHeader *psHeader, ZCL_tuClusterPayload *puPayload)
{
    ZLOG_DEBUG("start");
    confirm(psHeader, puPayload);
}
