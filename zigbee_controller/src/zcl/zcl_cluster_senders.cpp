// The On/Off and Identify cluster command senders (see zcl_cluster_senders.h): each builds the
// header and the cluster payload and queues the command through the ZCL core's packet records.
#include "zcl/zcl_cluster_senders.h"

#include <string.h>

#include "tool/utility.h"

static int send_cmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Cluster, uint32_t u32CmdId,
                    const ZCL_tsRequestInfo *psRequest, const char *pcKeyName, uint16_t u16IdentifyTime)
{
    ZCL_tsZclHeader h;
    memset(&h, 0, sizeof h);
    h.sAddress = sAddr;
    h.u8SrcEndpoint = 1;
    h.u8DstEndpoint = u8EndPoint;
    h.u16ClusterId = u16Cluster;
    if (psRequest != nullptr) {
        h.u8Flags = (uint8_t)((psRequest->u8Origin & 3) << ZCL_HDR_ORIGIN_SHIFT);
        h.u32PacketId = psRequest->u32PacketId;
        h.u16RequestWord = psRequest->u16RequestWord;
    }
    // A newer command of the same name to the same endpoint replaces a queued older one.
    if (pcKeyName != nullptr) UTLT_iNameHashGet(pcKeyName, h.acCommandKey);
    ZCL_tuClusterPayload p;
    memset(&p, 0, sizeof p);
    p.u32CmdId = u32CmdId;
    if (u16Cluster == ZCL_CLUSTER_IDENTIFY) p.sIdentify.u16IdentifyTime = u16IdentifyTime;
    return ZCL_iInsertSendClusterCmd(&h, &p);
}

int ZclOnOff_vSendOffCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest)
{
    return send_cmd(sAddr, u8EndPoint, 0x0006, 0, psRequest, "100", 0);
}

int ZclOnOff_vSendOnCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest)
{
    return send_cmd(sAddr, u8EndPoint, 0x0006, 1, psRequest, "100", 0);
}

int ZclOnOff_vSendToggleCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, const ZCL_tsRequestInfo *psRequest)
{
    return send_cmd(sAddr, u8EndPoint, 0x0006, 2, psRequest, "100", 0);
}

int ZclIdentify_vSendIdentifyCmd(ZCL_tsAddress sAddr, uint8_t u8EndPoint, uint16_t u16Seconds)
{
    return send_cmd(sAddr, u8EndPoint, ZCL_CLUSTER_IDENTIFY, 0, nullptr, "0", u16Seconds);
}
