// The coordinator module's services in the modules that call them (see
// coordinator/coordinator_net.h): composed here, above the handlers and the private cluster, so the
// coordinator module includes neither.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "coordinator/coordinator.h"
#include "coordinator/coordinator_backup.h"
#include "coordinator/coordinator_net.h"
#include "coordinator/coordinator_report_netstatus.h"
#include "coordinator/coordinator_tasks.h"
#include "handlers/device_services.h"
#include "links/nxp/zigbee_nxp_port.h"
#include "private/velk_cluster.h"

namespace {

// A router's neighbour table reported through the private cluster.
void router_neighbour(uint64_t u64Mac, uint16_t u16Short, const uint8_t *pu8Data, size_t len)
{
    ZCDEV_Router_Neighbor_to_cloud((uint32_t)(u64Mac >> 32), (uint32_t)u64Mac, u16Short, pu8Data, len);
}

// A device's write response to the cloud-link state: it has taken the state.
int network_notify_taken(ZDEV_tsDevListItem *psDev, uint8_t u8Flag)
{
    return ZDEV_iGwSetDevNetworkNotifyStatus(psDev ? psDev->psDevObject : NULL, u8Flag);
}

// A join, leave or removal changes the mesh: the network check and the neighbour collection start
// over from it.
void membership_changed(void)
{
    ZCDEV_vCheckNetworkTimerStart(ZCDEV_MEMBERSHIP_CHECK_MS);
    ZCDEV_vSetRouteUpdateEnable(ZCDEV_ROUTE_FIRST_MS);
}

// NXP message 0x9FFD: the coordinator's text value (its version text, 16 characters at most).
void (*s_pfnNxpNext)(uint16_t, const uint8_t *, uint16_t);

void nxp_text_value(uint16_t u16MsgType, const uint8_t *pu8Payload, uint16_t u16Len)
{
    if (u16MsgType != 0x9FFD) {
        if (s_pfnNxpNext) {
            s_pfnNxpNext(u16MsgType, pu8Payload, u16Len);
        }
        return;
    }
    ZCDEV_vCoordinatorTextValue(pu8Payload, u16Len);
}

}  // namespace

void ZCDEV_vServiceHooksInstall(void)
{
    ZclVelk_vSetNetworkHooks(network_notify_taken, router_neighbour);
    ZDEV_tsDeviceServices sServices;
    memset(&sServices, 0, sizeof(sServices));
    sServices.pfnNetworkNotifyStatus = ZCDEV_iGwSaveDevNetworkNotifyStatus;
    ZDEV_vSetDeviceServices(&sServices);
    ZDEV_vSetMembershipHook(membership_changed);
    ZNXP_tsPort sPort = *ZNXP_psGetPort();
    sPort.pfnLqiTimeCheckOnRead = ZCDEV_vLqiTimeCheckOnRead;
    if (sPort.pfnDataParse != nxp_text_value) {
        s_pfnNxpNext = sPort.pfnDataParse;
        sPort.pfnDataParse = nxp_text_value;
    }
    ZNXP_vSetPort(&sPort);
}
