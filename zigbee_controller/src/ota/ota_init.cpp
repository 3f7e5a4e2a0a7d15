// Start-up of the firmware modules: the device-upgrade property's calls, the device firmware
// server and the coordinator upgrade in the NXP link's table of calls (the entries of other
// modules there stay as they are), then the upgrades that a restart interrupted are reported.
#include <string.h>

#include "coordinator/coordinator_cmd.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "links/silabs/silabs_link.h"
#include "ota/coor_upgrade.h"
#include "ota/ota_report.h"
#include "ota/ota_server.h"
#include "protocol/bacnet/bacnet_report.h"
#include "protocol/bacnet/zapi_handlers.h"

static int read_block(uint16_t u16Short, uint32_t u32Offset, uint8_t *pu8Out, uint8_t u8Max)
{
    return ZdevOTa_iGetImageBloack(u16Short, pu8Out, u32Offset, u8Max);
}

static void end(uint16_t u16Short, int iResult)
{
    ZdevOta_vOtaEndHandle(u16Short, (uint8_t)iResult);
}

static void coordinator_upgrade(const char *pcVersion, const char *pcFile)
{
    ZCDEV_iCoorUpgrade(pcVersion, pcFile);
}

static void device_upgrade(ZDEV_tsDevListItem *psDev, const char *pcVersion, const char *pcFile)
{
    ZdevOta_vSubDeviceUpgrade(psDev, pcVersion, pcFile, 0);
}

// A device that leaves or is removed during its upgrade ends it as "removed".
static void ota_device_gone(const ZDEV_tsDevObject *psDevObject)
{
    ZdevOta_vOtaEndHandle(psDevObject->u16ShortId, ZDEVOTA_STATUS_REMOVED);
}

static int ota_policy(uint8_t u8Policy)
{
    return ZSICL_iZclSetOtaPolicy(u8Policy);
}

void ZdevOta_vInit(void)
{
    // The device-upgrade common property starts the upgrades through these.
    ZSDEV_tsCommonHooks sHooks = {};
    sHooks.pfnCoordinatorUpgrade = coordinator_upgrade;
    sHooks.pfnSubDeviceUpgrade = device_upgrade;
    sHooks.pfnUpgradeStatus = ZdevOta_vDevUpgradeStatusReport;
    sHooks.pfnOtaPolicy = ota_policy;
    ZSDEV_vSetCommonHooks(&sHooks);

    ZNXP_tsPort sPort = *ZNXP_psGetPort();
    sPort.pfnOtaImageHeader = ZdevOta_iImageHeader;
    sPort.pfnCoorUpgradeStart = NxpCoorUg_iStart;
    sPort.pfnOtaRequestBlock = ZdevOta_iZigbeeOtaRequestBlock;
    sPort.pfnOtaReadBlock = read_block;
    sPort.pfnOtaEnd = end;
    ZNXP_vSetPort(&sPort);
    NxpCoorUg_vInit();
    BACNET_vAddDeviceGoneHook(ota_device_gone);
    ZdevOta_vOtaDevPowerOn();
}
