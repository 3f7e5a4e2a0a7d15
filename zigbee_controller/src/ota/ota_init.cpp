// Start-up of the firmware modules: the device firmware server and the coordinator upgrade take
// their places in the NXP link's table of calls (the entries of other modules stay as they are),
// then the upgrades that a restart interrupted are reported.
#include <string.h>

#include "devices/nxp/zigbee_nxp_port.h"
#include "ota/coor_upgrade.h"
#include "ota/ota_server.h"

static int read_block(uint16_t u16Short, uint32_t u32Offset, uint8_t *pu8Out, uint8_t u8Max)
{
    return ZdevOTa_iGetImageBloack(u16Short, pu8Out, u32Offset, u8Max);
}

static void end(uint16_t u16Short, int iResult)
{
    ZdevOta_vOtaEndHandle(u16Short, (uint8_t)iResult);
}

void ZdevOta_vInit(void)
{
    ZNXP_tsPort sPort = *ZNXP_psGetPort();
    sPort.pfnOtaImageHeader = ZdevOta_iImageHeader;
    sPort.pfnCoorUpgradeStart = NxpCoorUg_iStart;
    sPort.pfnOtaRequestBlock = ZdevOta_iZigbeeOtaRequestBlock;
    sPort.pfnOtaReadBlock = read_block;
    sPort.pfnOtaEnd = end;
    ZNXP_vSetPort(&sPort);
    NxpCoorUg_vInit();
    ZdevOta_vOtaDevPowerOn();
}
