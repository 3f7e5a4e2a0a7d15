// Start-up of the Silicon Labs host link: its senders take their places in the ZCL core's and the
// ZDO layer's tables (the other entries stay as they are), and with a Silicon Labs chip the link
// starts. The MQTT client itself is the northbound API's, created before this runs.
#include "coordinator/coordinator.h"
#include "ota/ota_server.h"
#include "silabs/silabs_link.h"
#include "silabs/silabs_transfer.h"
#include "zcl/zcl_port.h"
#include "zdo/zdo.h"
#include "zlog.h"

static void ota_block_reset(uint16_t u16Short)
{
    ZdevOta_iZigbeeOtaBlockReset(u16Short);
}

static int send_general(const ZCL_tsGeneralCmd *psCmd)
{
    return ZSICL_iZclSendGeneralCmdInstance(psCmd);
}

int ZSICL_iInit(void)
{
    ZSICL_vUpgradeInfoClear();
    return 0;
}

void ZSICL_vInstall(void)
{
    ZCL_tsPort sZcl = *ZCL_psGetPort();
    sZcl.pfnSilabsSendGeneral = send_general;
    sZcl.pfnSilabsSendCluster = ZSICL_iZclSendClusterCmdInstance;
    ZCL_vSetPort(&sZcl);
    // The ZDO layer's table is set once, here, for the two modules beside it that use it: this
    // link's sender and the firmware server, whose transfer starts over when the device announces
    // itself again. Its other entries keep their defaults.
    ZDO_tsPort sZdo = {};
    sZdo.pfnSilabsSend = ZSICL_iZdoSendMessageInstance;
    sZdo.pfnOtaBlockReset = ota_block_reset;
    ZDO_vSetPort(&sZdo);
    if (ZCDEV_vGetChipPlatform() == 1) {
        ZLOG_INFO("silicon lab host link on the broker");
        ZSICL_iInit();
    }
}
