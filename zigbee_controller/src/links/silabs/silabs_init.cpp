// Start-up of the Silicon Labs host link: the firmware server takes its place in the
// ZDO layer's tables (the other entries stay as they are), and with a Silicon Labs chip the link
// starts. The MQTT client itself is the northbound API's, created before this runs.
#include "links/link.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_transfer.h"
#include "zdo/zdo.h"
#include "zlog.h"

static void ota_block_reset(uint16_t u16Short)
{
    ZLINK_sUp.pfnOtaBlockReset(u16Short);
}

int ZSICL_iInit(void)
{
    ZSICL_vUpgradeInfoClear();
    return 0;
}

void ZSICL_vInstall(void)
{
    // The ZDO layer's table is set once, here, for the firmware server, whose transfer starts over
    // when the device announces itself again. Its other entries keep their defaults.
    ZDO_tsPort sZdo = {};
    sZdo.pfnOtaBlockReset = ota_block_reset;
    ZDO_vSetPort(&sZdo);
    if (ZLINK_sUp.pfnConfiguredLink()->bHostProcess) {
        ZLOG_INFO("silicon lab host link on the broker");
        ZSICL_iInit();
    }
}
