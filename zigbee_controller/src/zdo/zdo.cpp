// ZDO layer (see zdo.h).
#include "zdo/zdo.h"

#include <string.h>

#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

namespace {

// Builds ZDO requests, sends them through one entry and stores the table of port callbacks. Each
// builder fills a zeroed command on its own stack and ends in ZDO_iSendMessage, which passes it to
// the packet records first and the link second.
ZDO_tsPort s_sZdoPort;

void zdo_send_now(const ZDO_tsZdoCmd *psCmd)
{
    ZCL_iPortSendZdo(psCmd);
}

}  // namespace

const ZDO_tsPort *ZDO_psGetPort(void)
{
    // The caller gets the live table, so a later ZDO_vSetPort shows through a pointer it already
    // holds.
    return &s_sZdoPort;
}

void ZDO_vSetPort(const ZDO_tsPort *psPort)
{
    if (psPort) {
        // The table is copied, so the caller's struct may be a temporary.
        s_sZdoPort = *psPort;
    } else {
        memset(&s_sZdoPort, 0, sizeof(s_sZdoPort));
    }
}

// ---------------------------------------------------------------------------------------------
// Send

int ZDO_iSendMessage(const ZDO_tsZdoCmd *psCmd)
{
    // Only a missing command or address gives -1. The results of the two calls below are not
    // passed on, so 0 means handed over, not delivered.
    if (!psCmd || !psCmd->psAddress) {
        return -1;
    }
    // The senders are synchronous and the packet records keep their own copy, so the caller's
    // record and what it points to serve as they are.
    ZDO_tsZdoAddr sAddr = *psCmd->psAddress;
    // This copy is shallow: changes to the command or its address during the two calls stay out of
    // the caller's record, but payload pointers such as pu8InstallCode still lead to the caller's
    // memory.
    ZDO_tsZdoCmd sCmd = *psCmd;
    sCmd.psAddress = &sAddr;
    ZWLH_iInsertZdoCmd(&sCmd);
    zdo_send_now(&sCmd);
    return 0;
}

static void zdo_send_to(uint16_t u16Short, ZDO_tsZdoCmd *psCmd)
{
    // The address is a local, so psCmd->psAddress is valid only until this function returns and
    // the command must not be sent again afterwards.
    ZDO_tsZdoAddr sAddr = {0, 0, {ZCL_ADDR_MODE_SHORT, u16Short}};
    psCmd->psAddress = &sAddr;
    ZDO_iSendMessage(psCmd);
}

void ZDO_vIeeeAddrRequest(uint16_t u16DstShort, uint16_t u16ShortOfInterest, uint8_t u8RequestType,
                          uint8_t u8StartIndex)
{
    ZLOG_INFO("req:0x%04x, int:0x%04x, type:%d, index:%d", u16DstShort, u16ShortOfInterest, u8RequestType,
              u8StartIndex);
    ZDO_tsZdoCmd sCmd;
    // Clears the fields the builder does not set, here u64IeeeAddr.
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_IEEE_ADDR_REQ;
    // The device asked and the device asked about may differ, so the payload carries its own short
    // address.
    sCmd.uPayload.sAddrReq.u16ShortAddr = u16ShortOfInterest;
    sCmd.uPayload.sAddrReq.u8RequestType = u8RequestType;
    sCmd.uPayload.sAddrReq.u8StartIndex = u8StartIndex;
    zdo_send_to(u16DstShort, &sCmd);
}

void ZDO_vNodeDescriptorRequest(uint16_t u16Short)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_NODE_DESC_REQ;
    sCmd.uPayload.sNodeDescReq.u16ShortAddr = u16Short;
    zdo_send_to(u16Short, &sCmd);
}

void ZDO_vActiveEndPointRequest(uint16_t u16Short)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_ACTIVE_EP_REQ;
    // Shares the node descriptor's payload member, as both requests carry just a short address.
    sCmd.uPayload.sNodeDescReq.u16ShortAddr = u16Short;
    zdo_send_to(u16Short, &sCmd);
}

void ZDO_vSimpleDescriptorRequest(uint16_t u16Short, uint8_t u8Endpoint)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_SIMPLE_DESC_REQ;
    sCmd.uPayload.sSimpleDescReq.u8Endpoint = u8Endpoint;
    sCmd.uPayload.sSimpleDescReq.u16ShortAddr = u16Short;
    zdo_send_to(u16Short, &sCmd);
}

void ZDO_vBindRequest(ZCL_tsAddress sDevice, uint64_t u64SrcIeee, uint8_t u8SrcEndpoint, uint16_t u16ClusterId,
                      ZCL_tsAddress sDst, uint8_t u8DstEndpoint)
{
    ZLOG_DEBUG("ep.%d: %d, 0x%04x", 0, u8SrcEndpoint, u16ClusterId);
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_BIND_REQ;
    sCmd.uPayload.sBind.u64SrcIeee = u64SrcIeee;
    sCmd.uPayload.sBind.u8SrcEndpoint = u8SrcEndpoint;
    sCmd.uPayload.sBind.u16ClusterId = u16ClusterId;
    sCmd.uPayload.sBind.sDstAddress = sDst;
    sCmd.uPayload.sBind.u8DstEndpoint = u8DstEndpoint;
    // sDevice receives the request, while sDst in the payload is the target of the binding. The
    // address comes complete with its mode, so zdo_send_to, which builds short addresses only, is
    // not used.
    ZDO_tsZdoAddr sAddr = {0, 0, sDevice};
    sCmd.psAddress = &sAddr;
    ZDO_iSendMessage(&sCmd);
}

void ZDO_vManagementLeaveRequest(uint16_t u16Short, uint64_t u64Ieee, uint8_t u8RemoveChildren, uint8_t u8Rejoin)
{
    ZDO_tsZdoCmd sCmd;
    memset(&sCmd, 0, sizeof(sCmd));
    sCmd.u16Code = ZDO_MGMT_LEAVE_REQ;
    sCmd.uPayload.sLeave.u8RemoveChildren = u8RemoveChildren;
    sCmd.uPayload.sLeave.u8Rejoin = u8Rejoin;
    sCmd.uPayload.sLeave.u64IeeeAddr = u64Ieee;
    zdo_send_to(u16Short, &sCmd);
}
