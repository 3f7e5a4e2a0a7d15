// The NXP link's operations: a coordinator on a serial line that speaks the NXP frame protocol.
#include "links/link.h"
#include "links/nxp/zigbee_nxp.h"
#include "links/nxp/zigbee_nxp_cmd.h"
#include "links/nxp/zigbee_nxp_msg.h"

namespace {

int network_params_req(void)
{
    return ZNXP_iUartSend(ZNXP_MSG_GET_NWK_PARAMS, 0, nullptr, 0);
}

int link_start(void)
{
    return ZNXP_iLinkStart();  // retries every second until the serial device opens
}

ZLINK_tsOps nxp_link(void)
{
    ZLINK_tsOps s = {};
    s.u8Platform = 2;
    s.pcManufacturer = "NXP";
    s.bVendorCommands = true;
    s.bHoldBack = true;
    s.pfnSendGeneral = ZNXP_iZclSendGeneralCmdInstance;
    s.pfnSendCluster = ZNXP_iZclSendClusterCmdInstance;
    s.pfnSendZdo = ZNXP_iZdoSendMessageInstance;
    s.pfnQueuedCount = ZNXP_iUartCommandBufCount;
    s.pfnStart = link_start;
    s.pfnStop = ZNXP_vClose;
    s.pfnVersionReq = ZNXP_iGetVersionReq;
    s.pfnNetworkParamsReq = network_params_req;
    s.pfnNetworkBackupReq = ZNXP_iNetworkBackupReq;
    s.pfnPermitJoin = ZNXP_vPermitJoinReq;
    s.pfnChangeChannel = ZNXP_vChangeChannelReq;
    s.pfnReset = ZNXP_vCoorReset;
    s.pfnAutoTest = ZNXP_iDevAutoTest;
    return s;
}

}  // namespace

const ZLINK_tsOps ZNXP_sLinkOps = nxp_link();
