// Start-up of the private cluster's services (see velk_init.h).
#include "private/velk_init.h"

#include "automation/automate_agent.h"
#include "private/velk_history.h"
#include "private/velk_transport.h"
#include "protocol/bacnet/bacnet_action.h"
#include "storage.h"
#include "zcl/packet_record.h"
#include "zcl/zcl_port.h"
#include "zlog.h"

// Connects the private transport, history transfer and automation code through function hooks,
// then starts the automation timer. The port and action tables are copied, changed in one slot and
// set again, so the other slots keep what they held before the call.
void ZclVelk_vInit(void)
{
    ZCL_tsPort sPort = *ZCL_psGetPort();
    sPort.pfnVelkTransportV2Task = ZSDEV_vVelkTransportV2Task;
    ZCL_vSetPort(&sPort);
    ZWLH_vAddPendingCheck(ZSDEV_iVelkTransportV2Pending);
    ZSDEV_tsVelkTransportV2Hooks sHooks = {ZSDEV_vVelkTransportHistoryData, ZSDEV_vVelkDevAutomateReport,
                                           ZSDEV_vVelkDevObjectNameTimeOut};
    ZSDEV_vVelkTransportV2SetHooks(&sHooks);
    BACNET_tsActionHooks sActions = *BACNET_psGetActionHooks();
    sActions.pfnLinkage = Automate_vLinkage;
    BACNET_vSetActionHooks(&sActions);
    Automate_iUpdateTimerStart();
    ZLOG_INFO("private cluster services started");
}
