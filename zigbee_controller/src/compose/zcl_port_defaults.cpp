// The ZCL port's defaults (zcl/zcl_port.h): the configured chip's link, and the device registry's
// status update, joining list, LQI time checks and lookups, and the unknown short-address query.
#include "devices/device.h"
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "devices/device_zdo.h"
#include "links/link.h"
#include "zcl/zcl_port.h"

namespace {

int device_joining(uint16_t u16ShortId)
{
    return ZNWKS_psJoinDeviceShortIdFromList({ZCL_ADDR_MODE_SHORT, u16ShortId}) >= 0;
}

int short_id_by_addr(ZCL_tsAddress sAddr)
{
    return ZDEV_u16GetShortIdByAddr(sAddr);
}

bool device_offline(ZCL_tsAddress sAddr)
{
    const ZDEV_tsDevObject *psDev = ZDEV_psDeviceFindByAddr(sAddr);
    return psDev && psDev->u8DevStatus == 1;
}

bool mac_by_short_id(uint16_t u16ShortId, uint64_t *pu64Mac)
{
    const ZDEV_tsDevObject *psDev = ZDEV_psDeviceFindByShortId(u16ShortId);
    if (!psDev) {
        return false;
    }
    *pu64Mac = psDev->u64MacAddr;
    return true;
}

}  // namespace

const ZCL_tsPortDefaults ZCL_sPortDefaults = {
    ZLINK_psGet,
    ZDEV_vDeviceStatusUpdata,
    device_joining,
    ZDEV_vDeviceLqiTimeCheckTimeout,
    ZDO_vNwkAddrQueryHandle,
    short_id_by_addr,
    device_offline,
    mac_by_short_id,
};
