// The Silicon Labs link's operations: a host process owns the chip and is reached over the broker.
#include "devices/device.h"
#include "links/link.h"
#include "links/silabs/silabs_link.h"
#include "links/silabs/silabs_transfer.h"
#include "zlog.h"

namespace {

// Only one model's cluster commands are sent again through the host.
constexpr uint32_t RESEND_MODEL_KEY = 441;

bool resends(const ZCL_tsClusterCmd *psCmd)
{
    const ZCL_tsZclHeader *h = psCmd->psHeader;
    if (h->sAddress.u32Mode != ZCL_ADDR_MODE_SHORT) {
        return false;
    }
    const ZDEV_tsDevObject *psDev = ZDEV_psDeviceFindByShortId((uint16_t)h->sAddress.u64Value);
    return psDev && psDev->u32ModelKey == RESEND_MODEL_KEY;
}

int silabs_link_start(void)
{
    // The host process owns the chip; the link is the broker client of the northbound API.
    ZLOG_INFO("silicon lab init: host link on the local broker");
    return ZSICL_iInit();
}

ZLINK_tsOps silabs_link(void)
{
    ZLINK_tsOps s = {};
    s.u8Platform = 1;
    s.pcManufacturer = "silicon labs";
    s.bHostProcess = true;
    s.pfnSendGeneral = ZSICL_iZclSendGeneralCmdInstance;
    s.pfnSendCluster = ZSICL_iZclSendClusterCmdInstance;
    s.pfnSendZdo = ZSICL_iZdoSendMessageInstance;
    s.pfnResends = resends;
    s.pfnStart = silabs_link_start;
    s.pfnBrokerConnected = ZSICL_vMqttSubscribe;
    s.pfnCoordinatorInfoReq = ZSICL_iGetCoordinatorInfo;
    s.pfnUpgradeEnd = ZSICL_vUpgradeProgressTimerStop;
    return s;
}

}  // namespace

const ZLINK_tsOps ZSICL_sLinkOps = silabs_link();
