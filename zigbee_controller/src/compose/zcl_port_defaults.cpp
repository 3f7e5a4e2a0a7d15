// The ZCL port's defaults (zcl/zcl_port.h): the configured chip's link, and the device registry's
// status update, joining list and LQI time checks.
#include "devices/device_join.h"
#include "devices/device_status.h"
#include "links/link.h"
#include "zcl/zcl_port.h"

namespace {

int device_joining(uint16_t u16ShortId)
{
    return ZNWKS_psJoinDeviceShortIdFromList({ZCL_ADDR_MODE_SHORT, u16ShortId}) >= 0;
}

}  // namespace

const ZCL_tsPortDefaults ZCL_sPortDefaults = {
    ZLINK_psGet,
    ZDEV_vDeviceStatusUpdata,
    device_joining,
    ZDEV_vDeviceLqiTimeCheckTimeout,
};
